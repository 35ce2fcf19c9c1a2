#include "support/file_desk.h"

#include "support/run_task.h"

#include <QDateTime>
#include <QFileInfo>
#include <QTimer>

namespace quenlo::test {
namespace {
constexpr const char* kDeskAddress = "192.168.7.10";
constexpr const char* kPhoneAddress = "192.168.7.20";
constexpr const char* kWifiInterface = "windows:4:7";
constexpr int kWifiPrefix = 24;
} // namespace

QCoro::Task<std::optional<files::LocalWifiRoute>> SteadyWifiRoute::probe(std::string local, std::string peer)
{
    std::optional<files::LocalWifiRoute> found = files::LocalWifiRoute{local, peer, kWifiInterface, kWifiPrefix};
    co_return found;
}

std::optional<files::LocalWifiRoute> SteadyWifiRoute::current()
{
    return files::LocalWifiRoute{kDeskAddress, kPhoneAddress, kWifiInterface, kWifiPrefix};
}

FileDesk::FileDesk(LanHostHarness& h, QString folder, std::function<std::uint16_t()> phonePort)
    : ownerClock(QDateTime::currentMSecsSinceEpoch()), h_(h), folder_(std::move(folder)),
      phonePort_(std::move(phonePort))
{
}

FileDesk::~FileDesk()
{
    *alive_ = false;
}

bool FileDesk::prepare(const std::string& sessionId)
{
    session_ = sessionId;
    files::FileChannelCallbacks callbacks;
    auto alive = alive_;
    callbacks.onOffer = [this, alive](files::FileOfferExchange&) {
        auto t = std::make_shared<DeskTransfer>();
        t->incoming = true;
        t->exchange = channel->active();
        transfers.push_back(t);
        // The dialog answers on a later turn, never inside the line's handler.
        QTimer::singleShot(0, [this, alive, t] {
            if (!*alive)
                return;
            auto running = receiveFlow(t);
            (void)running;
        });
    };
    callbacks.onDecision = [this, alive](files::FileOfferExchange& exchange, bool accepted) {
        if (!*alive)
            return;
        auto t = find(exchange);
        if (!t)
            return;
        if (!accepted) {
            t->outcome = files::FileSendOutcome::declined;
            release(t);
            return;
        }
        QTimer::singleShot(0, [this, alive, t] {
            if (!*alive)
                return;
            auto running = sendFlow(t);
            (void)running;
        });
    };
    callbacks.onCancel = [this, alive](files::FileOfferExchange& exchange) {
        if (!*alive)
            return;
        if (auto t = find(exchange))
            release(t);
    };
    auto identity = h_.identity;
    lan::HostIdentityStore identities(h_.store, h_.api.persistenceKey(), h_.ownerUid, h_.clock,
                                      [identity]() -> QCoro::Task<lan::HostIdentity> { co_return identity; });
    files::FileStopCallback onStop = [this, alive](files::LocalFileStopReason reason) -> QCoro::Task<bool> {
        if (!*alive)
            co_return true;
        stops.push_back(reason);
        bool all = true;
        for (auto t : transfers) {
            SharedResult<bool> releasing = release(t);
            all = (co_await releasing) && all;
        }
        co_return all;
    };
    auto owned =
        runTask(h_.host->prepareFiles(callbacks, std::make_shared<SteadyWifiRoute>(), sessionId, onStop, identities));
    prepared = std::dynamic_pointer_cast<files::PreparedFileControl>(owned);
    if (prepared)
        channel = prepared->channel();
    return channel != nullptr;
}

std::shared_ptr<DeskTransfer> FileDesk::find(const files::FileOfferExchange& exchange) const
{
    for (const auto& t : transfers) {
        if (t->exchange.get() == &exchange)
            return t;
    }
    return nullptr;
}

QCoro::Task<std::shared_ptr<files::FileSocketWire>> FileDesk::openWire(std::shared_ptr<DeskTransfer> t)
{
    t->worker = std::make_shared<LoopbackFileWorker>(t->exchange->binding(), phonePort_, systemClock());
    t->worker->advertiseThrough = advertiseThrough;
    t->data = std::make_shared<files::WindowsFileDataOwner>(t->worker, ownerClock);
    const std::string pem = h_.host->filePeerCertificate(session_).value_or(std::string());
    auto opening =
        t->data->open(channel, t->exchange, prepared->pair()->hostIdentity(), kDeskAddress, kPhoneAddress, pem);
    co_return co_await std::move(opening);
}

QCoro::Task<void> FileDesk::receiveFlow(std::shared_ptr<DeskTransfer> t)
{
    auto alive = alive_;
    if (t->releasing) {
        t->saved = false;
        co_return;
    }
    std::shared_ptr<files::FileTransferTarget> target;
    if (realFiles) {
        try {
            auto creating = files::WindowsFileTarget::create(folder_, QString::fromStdString(t->exchange->offer().name));
            t->safeTarget = co_await std::move(creating);
        } catch (const QuenloError& error) {
            t->targetFailure = error.code();
        }
        if (!*alive)
            co_return;
        target = t->safeTarget;
    } else {
        t->target = std::make_shared<FolderFileTarget>(folder_, QString::fromStdString(t->exchange->offer().name));
        if (tuneTarget)
            tuneTarget(*t->target);
        target = t->target;
    }
    if (target)
        t->receiveOwner = files::FileReceiveOwner::make(t->exchange, target, [] {}, {}, ownerClock);
    if (t->receiveOwner && t->receiveOwner->approve(channel)) {
        auto opening = openWire(t);
        auto wire = co_await std::move(opening);
        if (!*alive)
            co_return;
        auto receiver = wire && !t->releasing ? t->receiveOwner->attach(wire) : nullptr;
        if (receiver) {
            t->wireOpened = true;
            SharedResult<bool> completion = receiver->completion();
            t->saved = co_await completion;
            if (!*alive)
                co_return;
        }
    }
    if (!t->saved)
        t->saved = false;
    SharedResult<bool> releasing = release(t);
    co_await releasing;
}

QCoro::Task<void> FileDesk::sendFlow(std::shared_ptr<DeskTransfer> t)
{
    auto alive = alive_;
    auto opening = openWire(t);
    auto wire = co_await std::move(opening);
    if (!*alive)
        co_return;
    if (wire && !t->releasing) {
        t->wireOpened = true;
        SharedResult<files::FileSendOutcome> outcome = t->sendOwner->send(wire);
        t->outcome = co_await outcome;
        if (!*alive)
            co_return;
    } else {
        t->outcome = files::FileSendOutcome::failed;
    }
    SharedResult<bool> releasing = release(t);
    co_await releasing;
}

SharedResult<bool> FileDesk::release(const std::shared_ptr<DeskTransfer>& t)
{
    if (t->releasing)
        return *t->releasing;
    SharedResult<bool> result;
    t->releasing = result;
    auto running = runRelease(t, result);
    (void)running;
    return result;
}

QCoro::Task<void> FileDesk::runRelease(std::shared_ptr<DeskTransfer> t, SharedResult<bool> result)
{
    if (t->exchange && channel)
        channel->finish(t->exchange);
    bool ok = true;
    if (t->receiveOwner) {
        SharedResult<bool> closing = t->receiveOwner->close();
        ok = (co_await closing) && ok;
    }
    if (t->sendOwner) {
        SharedResult<bool> closing = t->sendOwner->close();
        ok = (co_await closing) && ok;
    }
    if (t->data) {
        SharedResult<bool> closing = t->data->close();
        ok = (co_await closing) && ok;
    }
    t->released = ok;
    result.resolve(ok);
}

void FileDesk::releaseAll()
{
    for (auto& t : transfers) {
        if (!t->released)
            runTask(release(t).wait());
    }
}

std::shared_ptr<DeskTransfer> FileDesk::sendFile(const QString& path)
{
    const QFileInfo info(path);
    auto t = std::make_shared<DeskTransfer>();
    if (realFiles || realSource) {
        files::WindowsSelectedFile picked = runTask(files::WindowsSelectedFile::open(path));
        t->boundedSource = picked.source;
        t->sendOwner = std::make_shared<files::FileSendOwner>(channel, picked.name.toStdString(), [] {}, picked.size,
                                                              picked.source);
    } else {
        t->source = std::make_shared<FolderFileSource>(path);
        t->sendOwner = std::make_shared<files::FileSendOwner>(channel, info.fileName().toStdString(), [] {},
                                                              static_cast<std::uint64_t>(info.size()), t->source);
    }
    transfers.push_back(t);
    t->exchange = t->sendOwner->offer();
    return t;
}

} // namespace quenlo::test
