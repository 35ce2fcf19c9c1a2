#include "files/file_control_channel.h"

#include "core/errors.h"
#include "core/random_id.h"

namespace quenlo::files {
namespace {

Json exchangeHead(const std::string& kind, const LocalFileOffer& offer)
{
    Json m = Json::object();
    m["kind"] = kind;
    m["v"] = 1;
    m["session"] = offer.session;
    m["epoch"] = offer.epoch;
    m["id"] = offer.id;
    return m;
}

} // namespace

FileOfferExchange::FileOfferExchange(LocalFileOffer offer, std::shared_ptr<LocalFileBinding> binding,
                                     FileSocketRole role, Clock& clock)
    : offer_(std::move(offer)), binding_(std::move(binding)), role_(role), clock_(clock), issuedAt_(clock.nowMicros())
{
    if (!binding_ || offer_.session != binding_->session() || offer_.epoch != binding_->epoch())
        throw FormatError("file_offer_scope");
}

bool FileOfferExchange::live()
{
    if (closed_)
        return false;
    bool ok = false;
    try {
        if (wire_) {
            ok = binding_->eligible() && !wire_->closed();
        } else {
            const std::int64_t start = acceptedAt_ ? *acceptedAt_ : issuedAt_;
            const std::int64_t window = acceptedAt_ ? kSocketWindowMicros : kDecisionWindowMicros;
            const std::int64_t age = clock_.nowMicros() - start;
            ok = binding_->eligible() && age >= 0 && age < window;
        }
    } catch (...) {
        ok = false;
    }
    if (!ok)
        close();
    return ok;
}

std::optional<std::int64_t> FileOfferExchange::remainingDecisionLifetime()
{
    if (decided_ || !live())
        return std::nullopt;
    const std::int64_t age = clock_.nowMicros() - issuedAt_;
    if (age < 0 || age >= kDecisionWindowMicros) {
        close();
        return std::nullopt;
    }
    return kDecisionWindowMicros - age;
}

std::optional<Json> FileOfferExchange::decide(bool accepted)
{
    if (role_ != FileSocketRole::receive || decided_ || !live())
        return std::nullopt;
    decided_ = true;
    Json m = exchangeHead("file_decision", offer_);
    m["accepted"] = accepted;
    if (accepted) {
        nonce_ = randomId();
        acceptedAt_ = clock_.nowMicros();
        m["nonce"] = nonce_;
    } else {
        close();
    }
    return m;
}

bool FileOfferExchange::receiveDecision(const Json& message)
{
    if (role_ != FileSocketRole::send || decided_ || !live())
        return false;
    decided_ = true;
    bool ok = false;
    try {
        if (message.is_object() && message.contains("accepted") && message["accepted"].is_boolean()) {
            const bool accepted = message["accepted"].get<bool>();
            const std::size_t keys = accepted ? 7 : 6;
            const auto nonce = jsonString(message, "nonce");
            ok = accepted && message.size() == keys && jsonString(message, "kind") == "file_decision"
                && isJsonInteger(message["v"]) && jsonInt64(message["v"]) == 1
                && jsonString(message, "session") == offer_.session && jsonString(message, "epoch") == offer_.epoch
                && jsonString(message, "id") == offer_.id && nonce && isRandomId(*nonce);
            if (ok) {
                nonce_ = *nonce;
                acceptedAt_ = clock_.nowMicros();
            }
        }
    } catch (...) {
        ok = false;
    }
    if (!ok)
        close();
    return ok;
}

std::shared_ptr<FileSocketPermit> FileOfferExchange::permit()
{
    if (permit_)
        return live() ? permit_ : nullptr;
    if (nonce_.empty() || !live())
        return nullptr;
    std::weak_ptr<FileOfferExchange> weak = weak_from_this();
    permit_ = std::make_shared<FileSocketPermit>(
        offer_, binding_, nonce_,
        [weak] {
            auto self = weak.lock();
            return self && self->live();
        },
        clock_);
    return permit_;
}

std::optional<Json> FileOfferExchange::advertisePort(int port)
{
    if (!live() || nonce_.empty() || portAdvertised_ || port < 1 || port > 65535)
        return std::nullopt;
    portAdvertised_ = true;
    Json m = exchangeHead("file_port", offer_);
    m["nonce"] = nonce_;
    m["port"] = port;
    return m;
}

bool FileOfferExchange::activate(const std::shared_ptr<FileSocketWire>& wire)
{
    if (wire_ || !wire || !live() || wire->closed() || !wire->isOpen() || wire->role() != role_ || !permit_
        || wire->permit() != permit_)
        return false;
    wire_ = wire;
    return true;
}

void FileOfferExchange::close()
{
    closed_ = true;
    binding_->invalidate();
}

FileControlChannel::FileControlChannel(std::shared_ptr<LocalFileBinding> binding, OnCancel onCancel,
                                       OnDecision onDecision, OnOffer onOffer, Send send, Clock& clock)
    : binding_(std::move(binding)), onCancel_(std::move(onCancel)), onDecision_(std::move(onDecision)),
      onOffer_(std::move(onOffer)), send_(std::move(send)), clock_(clock)
{
}

bool FileControlChannel::available()
{
    if (closed_)
        return false;
    if (!binding_->eligible()) {
        close();
        return false;
    }
    return true;
}

std::shared_ptr<FileOfferExchange> FileControlChannel::active()
{
    if (!available())
        return nullptr;
    if (active_ && !active_->live())
        active_.reset();
    return active_;
}

std::shared_ptr<FileOfferExchange> FileControlChannel::reserve(const LocalFileOffer& offer, FileSocketRole role)
{
    if (active() || closed_ || !available())
        return nullptr;
    if (offer.session != binding_->session() || offer.epoch != binding_->epoch())
        return nullptr;
    if (offerIds_.count(offer.id) || offerIds_.size() >= kMaxOfferIds)
        return nullptr;
    offerIds_.insert(offer.id);
    decisionSeen_ = false;
    std::weak_ptr<FileControlChannel> weak = weak_from_this();
    std::shared_ptr<LocalFileBinding> channelBinding = binding_;
    auto exchangeBinding = std::make_shared<LocalFileBinding>(
        binding_->session(), binding_->epoch(), binding_->peerFingerprint(), [weak, channelBinding] {
            auto self = weak.lock();
            return self && !self->closed_ && channelBinding->eligible();
        });
    active_ = std::make_shared<FileOfferExchange>(offer, std::move(exchangeBinding), role, clock_);
    return active_;
}

bool FileControlChannel::receive(const Json& message)
{
    if (closed_ || !binding_->eligible()) {
        close();
        return false;
    }
    try {
        const auto kind = jsonString(message, "kind");
        if (kind == "file_offer") {
            const LocalFileOffer offer = LocalFileOffer::parse(message);
            auto exchange = reserve(offer, FileSocketRole::receive);
            if (!exchange)
                return false;
            if (onOffer_)
                onOffer_(exchange);
            return true;
        }
        auto exchange = active();
        if (!exchange || jsonString(message, "session") != binding_->session()
            || jsonString(message, "epoch") != binding_->epoch() || jsonString(message, "id") != exchange->offer().id)
            return false;
        if (kind == "file_decision") {
            if (exchange->role() != FileSocketRole::send || decisionSeen_)
                return false;
            decisionSeen_ = true;
            const bool accepted = exchange->receiveDecision(message);
            if (onDecision_)
                onDecision_(exchange, accepted);
            return accepted;
        }
        if (kind == "file_cancel") {
            if (!hasExactKeys(message, {"kind", "v", "session", "epoch", "id"}) || !isJsonInteger(message["v"])
                || jsonInt64(message["v"]) != 1)
                return false;
            exchange->close();
            active_.reset();
            if (onCancel_)
                onCancel_(exchange);
            return true;
        }
        return false; // "file_port" from the phone, or anything else
    } catch (...) {
        close();
        return false;
    }
}

bool FileControlChannel::sendMessage(const Json& message)
{
    if (!available())
        return false;
    try {
        send_(message);
    } catch (...) {
        close();
        return false;
    }
    return !closed_ && binding_->eligible();
}

std::shared_ptr<FileOfferExchange> FileControlChannel::offer(const LocalFileOffer& offer)
{
    auto exchange = reserve(offer, FileSocketRole::send);
    if (!exchange)
        return nullptr;
    if (!sendMessage(offer.toMessage()))
        return nullptr;
    return exchange;
}

bool FileControlChannel::decide(const std::shared_ptr<FileOfferExchange>& exchange, bool accepted)
{
    if (!exchange || active() != exchange)
        return false;
    auto message = exchange->decide(accepted);
    if (!message)
        return false;
    return sendMessage(*message);
}

bool FileControlChannel::advertisePort(const std::shared_ptr<FileOfferExchange>& exchange, int port)
{
    if (!exchange || active() != exchange)
        return false;
    auto message = exchange->advertisePort(port);
    if (!message)
        return false;
    return sendMessage(*message);
}

bool FileControlChannel::finish(const std::shared_ptr<FileOfferExchange>& exchange)
{
    if (!exchange || active_ != exchange)
        return false;
    active_.reset();
    exchange->close();
    return sendMessage(exchangeHead("file_cancel", exchange->offer()));
}

void FileControlChannel::close()
{
    closed_ = true;
    if (active_) {
        active_->close();
        active_.reset();
    }
}

IncomingFilePrompt::IncomingFilePrompt(std::shared_ptr<FileControlChannel> channel,
                                       std::shared_ptr<FileOfferExchange> exchange, std::function<void()> onExpired)
    : channel_(std::move(channel)), exchange_(std::move(exchange)), onExpired_(std::move(onExpired))
{
    if (!channel_ || !exchange_ || exchange_->role() != FileSocketRole::receive || channel_->active() != exchange_)
        throw IncomingFilePromptError("pending_recipient_offer_required");
    const auto remaining = exchange_->remainingDecisionLifetime();
    if (!remaining)
        throw IncomingFilePromptError("unanswered_offer_required");
    timer_ = channel_->clock().schedule(*remaining, [this] {
        if (closed_)
            return;
        closed_ = true;
        timer_.detach();
        channel_->finish(exchange_);
        if (auto expired = onExpired_) {
            try {
                expired();
            } catch (...) {
            }
        }
    });
}

void IncomingFilePrompt::close()
{
    closed_ = true;
    timer_.cancel();
}

} // namespace quenlo::files
