#include "files/file_owners.h"

#include "core/random_id.h"
#include "core/single_flight.h"

namespace quenlo::files {

FileSendOwner::FileSendOwner(std::shared_ptr<FileControlChannel> channel, std::string name,
                             std::function<void()> onExpired, std::uint64_t size,
                             std::shared_ptr<FileTransferSource> source)
    : channel_(std::move(channel)), name_(std::move(name)), onExpired_(std::move(onExpired)), size_(size),
      source_(std::move(source))
{
}

std::shared_ptr<FileOfferExchange> FileSendOwner::offer()
{
    if (closed_ || offered_ || !channel_)
        return nullptr;
    offered_ = true;
    Json message = Json::object();
    message["kind"] = "file_offer";
    message["v"] = 1;
    message["session"] = channel_->binding()->session();
    message["epoch"] = channel_->binding()->epoch();
    message["id"] = randomId();
    message["name"] = name_;
    message["size"] = size_;
    LocalFileOffer offer;
    try {
        offer = LocalFileOffer::parse(message);
    } catch (...) {
        return nullptr;
    }
    exchange_ = channel_->offer(offer);
    if (exchange_ && exchange_->live()) {
        std::weak_ptr<FileSendOwner> weak = weak_from_this();
        offerTimer_ = channel_->clock().schedule(kSendOfferMicros, [weak] {
            auto self = weak.lock();
            if (!self || self->closed_)
                return;
            auto closing = self->close();
            auto expired = self->onExpired_;
            auto after = [](SharedResult<bool> c, std::function<void()> e) -> QCoro::Task<void> {
                try {
                    co_await c;
                } catch (...) {
                }
                if (e) {
                    try {
                        e();
                    } catch (...) {
                    }
                }
            };
            auto running = after(closing, expired);
            (void)running;
        });
    }
    return exchange_;
}

SharedResult<FileSendOutcome> FileSendOwner::send(std::shared_ptr<FileSocketWire> wire)
{
    if (closed_ || sender_ || !exchange_ || channel_->active() != exchange_ || !exchange_->live() || !wire
        || wire->binding() != exchange_->binding() || wire->role() != FileSocketRole::send)
        return SharedResult<FileSendOutcome>::resolved(FileSendOutcome::failed);
    offerTimer_.cancel();
    std::shared_ptr<FileSocketSendTransport> transport;
    try {
        transport = FileSocketSendTransport::make(wire);
    } catch (...) {
        return SharedResult<FileSendOutcome>::resolved(FileSendOutcome::failed);
    }
    sender_ = std::make_shared<LocalFileSender>(exchange_->offer(), exchange_->binding(), source_, transport);
    return sender_->send();
}

SharedResult<bool> FileSendOwner::close()
{
    if (closing_)
        return *closing_;
    return startSingleFlight(closing_, [this](SharedResult<bool> result) { return runClose(result); });
}

QCoro::Task<void> FileSendOwner::runClose(SharedResult<bool> result)
{
    auto self = shared_from_this();
    closed_ = true;
    offerTimer_.cancel();
    bool ok = true;
    try {
        if (exchange_)
            channel_->finish(exchange_);
        if (sender_) {
            SharedResult<bool> closing = sender_->close();
            ok = co_await closing;
        } else if (!sourceClosed_ && source_) {
            auto closing = source_->close();
            co_await std::move(closing);
            sourceClosed_ = true;
        }
    } catch (...) {
        ok = false;
    }
    closing_.reset();
    result.resolve(ok);
}

FileReceiveOwner::FileReceiveOwner(std::shared_ptr<FileOfferExchange> exchange,
                                   std::shared_ptr<FileTransferTarget> target, std::function<void()> onExpired,
                                   Clock& clock)
    : exchange_(std::move(exchange)), target_(std::move(target)), onExpired_(std::move(onExpired)), clock_(clock)
{
}

std::shared_ptr<FileReceiveOwner> FileReceiveOwner::make(std::shared_ptr<FileOfferExchange> exchange,
                                                         std::shared_ptr<FileTransferTarget> target,
                                                         std::function<void()> onExpired,
                                                         LocalFileReceiver::Progress onProgress, Clock& clock)
{
    std::shared_ptr<FileReceiveOwner> owner(
        new FileReceiveOwner(std::move(exchange), std::move(target), std::move(onExpired), clock));
    if (!owner->exchange_)
        return owner;
    const std::int64_t start = clock.nowMicros();
    Clock* c = &clock;
    owner->admission_ = std::make_shared<LocalFileAdmission>(owner->exchange_->binding(),
                                                             [c, start] { return c->nowMicros() - start; });
    try {
        if (owner->exchange_->role() == FileSocketRole::receive && owner->exchange_->live()) {
            if (auto offer = owner->admission_->receive(owner->exchange_->offer().toMessage()))
                owner->receiver_ = owner->admission_->accept(*offer, owner->target_, std::move(onProgress));
        }
    } catch (...) {
        owner->receiver_ = nullptr;
    }
    return owner;
}

bool FileReceiveOwner::approve(const std::shared_ptr<FileControlChannel>& channel)
{
    if (closed_ || approved_ || !receiver_ || !channel || channel->active() != exchange_)
        return false;
    approved_ = channel->decide(exchange_, true);
    if (approved_) {
        channel_ = channel;
        std::weak_ptr<FileReceiveOwner> weak = weak_from_this();
        socketTimer_ = clock_.schedule(kReceiveSocketMicros, [weak] {
            auto self = weak.lock();
            if (!self || self->closed_)
                return;
            if (auto ch = self->channel_.lock())
                ch->finish(self->exchange_);
            auto closing = self->close();
            auto after = [](SharedResult<bool> c, std::function<void()> e) -> QCoro::Task<void> {
                try {
                    co_await c;
                } catch (...) {
                }
                if (e) {
                    try {
                        e();
                    } catch (...) {
                    }
                }
            };
            auto running = after(closing, self->onExpired_);
            (void)running;
        });
    }
    return approved_;
}

std::shared_ptr<FileSocketReceiver> FileReceiveOwner::attach(std::shared_ptr<FileSocketWire> wire)
{
    if (closed_ || !approved_ || socketReceiver_ || !receiver_ || !wire || wire->binding() != exchange_->binding()
        || !exchange_->live())
        return nullptr;
    try {
        socketReceiver_ = FileSocketReceiver::make(admission_, receiver_, std::move(wire));
    } catch (...) {
        return nullptr;
    }
    socketTimer_.cancel();
    return socketReceiver_;
}

SharedResult<bool> FileReceiveOwner::close()
{
    if (closing_)
        return *closing_;
    return startSingleFlight(closing_, [this](SharedResult<bool> result) { return runClose(result); });
}

QCoro::Task<void> FileReceiveOwner::runClose(SharedResult<bool> result)
{
    auto self = shared_from_this();
    closed_ = true;
    socketTimer_.cancel();
    bool ok = true;
    if (socketReceiver_) {
        try {
            SharedResult<bool> closing = socketReceiver_->close();
            ok = (co_await closing) && ok;
        } catch (...) {
            ok = false;
        }
    }
    if (admission_) {
        try {
            auto closing = admission_->close();
            ok = (co_await std::move(closing)) && ok;
        } catch (...) {
            ok = false;
        }
    }
    if (!receiver_ && target_ && !targetAborted_) {
        try {
            auto aborting = target_->abort();
            co_await std::move(aborting);
            targetAborted_ = true;
        } catch (...) {
            ok = false;
        }
    }
    closing_.reset();
    result.resolve(ok);
}

} // namespace quenlo::files
