#include "files/file_worker.h"

#include "core/errors.h"
#include "core/random_id.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSslSocket>
#include <QThread>

namespace quenlo::files {

namespace {

bool isInteger(const QVariant& value)
{
    const int type = value.typeId();
    return type == QMetaType::Int || type == QMetaType::LongLong;
}

std::optional<std::string> text(const lan::PortMessage& message, int index)
{
    auto value = lan::portText(message, index);
    if (!value)
        return std::nullopt;
    return value->toStdString();
}

std::vector<std::string> splitColons(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (true) {
        const auto at = text.find(':', from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return parts;
        from = at + 1;
    }
}

std::optional<std::uint64_t> decimal(const std::string& text, std::uint64_t max)
{
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

QVariantList endpointValue(const FileTlsEndpoint& endpoint)
{
    return {QString::fromStdString(endpoint.session), QString::fromStdString(endpoint.epoch),
            QString::fromStdString(endpoint.fingerprint), static_cast<int>(endpoint.localPort),
            static_cast<int>(endpoint.remotePort)};
}

std::optional<FileTlsEndpoint> endpointFrom(const QVariant& value)
{
    if (value.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    const QVariantList list = value.toList();
    if (list.size() != 5)
        return std::nullopt;
    auto session = text(list, 0);
    auto epoch = text(list, 1);
    auto fingerprint = text(list, 2);
    if (!session || !epoch || !fingerprint || !isInteger(list[3]) || !isInteger(list[4]))
        return std::nullopt;
    const qint64 local = list[3].toLongLong();
    const qint64 remote = list[4].toLongLong();
    if (local < 1 || local > 65535 || remote < 1 || remote > 65535)
        return std::nullopt;
    return FileTlsEndpoint{*session, *epoch, *fingerprint, static_cast<std::uint16_t>(local),
                           static_cast<std::uint16_t>(remote)};
}

} // namespace

// ---- the worker's side ----

FileWorkerCore::FileWorkerCore(FileWorkerEnvironment environment, std::function<void()> ended)
    : environment_(std::move(environment)),
      clock_(environment_.clock ? *environment_.clock : systemClock()),
      endedCallback_(std::move(ended))
{
}

FileWorkerCore::~FileWorkerCore() = default;

std::shared_ptr<FileWorkerCore> FileWorkerCore::start(lan::PortMessage start, FileWorkerEnvironment environment,
                                                      std::function<void()> ended)
{
    std::shared_ptr<FileWorkerCore> core(new FileWorkerCore(std::move(environment), std::move(ended)));
    if (!core->accept(start)) {
        // Without a UI port nobody can be told or stop it.
        core->ended_ = true;
        core->maybeNotifyEnded();
        return core;
    }
    std::weak_ptr<FileWorkerCore> weak = core;
    core->port_ = std::make_unique<lan::ReceivePort>([weak](const lan::PortMessage& message) {
        if (auto self = weak.lock())
            self->onMessage(message);
    });
    auto running = core->run();
    (void)running;
    return core;
}

bool FileWorkerCore::accept(const lan::PortMessage& start)
{
    if (start.size() != 8 || start[0].typeId() != qMetaTypeId<lan::SendPort>())
        return false;
    ui_ = start[0].value<lan::SendPort>();
    auto token = lan::portText(start, 1);
    auto session = text(start, 2);
    auto epoch = text(start, 3);
    auto fingerprint = text(start, 4);
    auto local = text(start, 5);
    auto peer = text(start, 6);
    if (!ui_.valid() || !token || !session || !epoch || !fingerprint || !local || !peer || !isInteger(start[7]))
        return false;
    token_ = *token;
    session_ = *session;
    epoch_ = *epoch;
    fingerprint_ = *fingerprint;
    local_ = *local;
    peer_ = *peer;
    const qint64 port = start[7].toLongLong();
    tlsPort_ = port < 0 || port > 65536 ? 0 : static_cast<int>(port);
    return true;
}

bool FileWorkerCore::live()
{
    if (stopped_)
        return false;
    bool ok = false;
    try {
        const std::int64_t since = clock_.nowMicros() - startedAt_ - lastRenewal_;
        ok = since >= 0 && since < kWorkerLivenessMicros && route_ && probe_ && probe_->current() == route_;
    } catch (...) {
        ok = false;
    }
    if (!ok)
        stopped_ = true;
    return ok;
}

QCoro::Task<void> FileWorkerCore::run()
{
    auto self = shared_from_this();
    ui_.send({QVariant::fromValue(port_->sendPort())});
    startedAt_ = clock_.nowMicros();
    std::weak_ptr<FileWorkerCore> weak = self;
    auto liveTest = [weak] {
        auto core = weak.lock();
        return core && core->live();
    };
    bool ready = false;
    try {
        // The worker's own probe asks the export on the worker's thread: the thread is this
        // transfer's alone, and on Linux it is the thread whose network namespace the sockets use.
        probe_ = environment_.probe ? environment_.probe(clock_)
                                    : std::make_shared<LocalWifiRouteProbe>(
                                          clock_, [](std::string local, std::string peer)
                                                      -> QCoro::Task<std::optional<WifiRouteAnswer>> {
                                              co_return callWifiRouteExport(local, peer);
                                          });
        probeInFlight_ = true;
        auto probing = probe_->probe(local_, peer_);
        route_ = co_await std::move(probing);
        probeInFlight_ = false;
        if (!route_ || !live())
            throw StateError("file_route_unavailable");
        const auto parts = splitColons(route_->interfaceId);
        if (parts.size() != 3)
            throw StateError("file_route_invalid");
        const auto luid = decimal(parts[1], UINT64_MAX);
        const auto index = decimal(parts[2], UINT32_MAX);
        if (!luid || !index)
            throw StateError("file_route_invalid");
        sockets_ = std::make_unique<lan::WindowsSocketApi>(
            environment_.sockets ? environment_.sockets() : platform::openSocketApi(), kWorkerSocketBuffer);
        auto [port, listener] = sockets_->listenFileWifi(liveTest, static_cast<std::uint32_t>(*index), local_, *luid,
                                                         peer_);
        auto binding = std::make_shared<LocalFileBinding>(session_, epoch_, fingerprint_, liveTest);
        tunnel_ = WindowsFileTunnel::create(*sockets_, std::move(binding), listener, tlsPort_, clock_);
        checkTimer_ = clock_.every(kWorkerCheckMicros, [weak] {
            if (auto core = weak.lock()) {
                auto checking = core->check();
                (void)checking;
            }
        });
        ui_.send({QStringLiteral("ready"), static_cast<int>(port)});
        ready = true;
    } catch (...) {
        probeInFlight_ = false;
    }
    if (!ready) {
        SharedResult<bool> cleaning = cleanupOnce();
        co_await cleaning;
        ui_.send({QStringLiteral("ready"), QVariant()});
    }
    startDone_ = true;
    orphanTimer_ = clock_.every(kWorkerOrphanCheckMicros, [weak] {
        if (auto core = weak.lock()) {
            auto checking = core->checkOrphan();
            (void)checking;
        }
    });
    auto serving = serve();
    (void)serving;
}

void FileWorkerCore::onMessage(const lan::PortMessage& message)
{
    if (ended_)
        return;
    queue_.push_back(message);
    auto serving = serve();
    (void)serving;
}

void FileWorkerCore::reply(qint64 sequence, bool result)
{
    ui_.send({sequence, result});
}

QCoro::Task<void> FileWorkerCore::serve()
{
    if (serving_ || !startDone_)
        co_return;
    auto self = shared_from_this();
    serving_ = true;
    while (!queue_.empty() && !ended_) {
        const lan::PortMessage message = queue_.front();
        queue_.pop_front();
        if (message.size() != 4 || lan::portText(message, 0) != token_ || !isInteger(message[1]))
            continue;
        const qint64 sequence = message[1].toLongLong();
        if (sequence <= lastSequence_)
            continue;
        lastSequence_ = sequence;
        const auto command = lan::portText(message, 2).value_or(QString());
        if (command == QLatin1String("stop")) {
            auto cleaning = cleanup();
            const bool ok = co_await std::move(cleaning);
            reply(sequence, ok);
            if (ok)
                end();
            continue;
        }
        if (!live()) {
            reply(sequence, false);
        } else if (command == QLatin1String("renew")) {
            lastRenewal_ = clock_.nowMicros() - startedAt_;
            reply(sequence, true);
        } else if (command == QLatin1String("claim")) {
            const auto endpoint = endpointFrom(message[3]);
            reply(sequence, tunnel_ && endpoint && tunnel_->claimEndpoint(*endpoint));
        } else {
            reply(sequence, false);
        }
    }
    serving_ = false;
}

QCoro::Task<void> FileWorkerCore::check()
{
    auto self = shared_from_this();
    if (ended_)
        co_return;
    if (!live()) {
        auto cleaning = cleanupOnce();
        (void)cleaning;
        co_return;
    }
    if (probeInFlight_)
        co_return;
    probeInFlight_ = true;
    try {
        auto probing = probe_->probe(local_, peer_);
        co_await std::move(probing);
    } catch (...) {
    }
    probeInFlight_ = false;
    if (ended_) {
        maybeNotifyEnded();
        co_return;
    }
    if (!live()) {
        auto cleaning = cleanupOnce();
        (void)cleaning;
    }
}

QCoro::Task<void> FileWorkerCore::checkOrphan()
{
    if (ended_ || serving_ || !startDone_ || ui_.open())
        co_return;
    // The UI side is gone without a "stop": nobody will end this worker but itself.
    auto self = shared_from_this();
    serving_ = true;
    auto cleaning = cleanup();
    const bool ok = co_await std::move(cleaning);
    serving_ = false;
    if (ok)
        end();
}

SharedResult<bool> FileWorkerCore::cleanupOnce()
{
    if (remembered_)
        return *remembered_;
    SharedResult<bool> result;
    remembered_ = result;
    auto run = [](std::shared_ptr<FileWorkerCore> self, SharedResult<bool> result) -> QCoro::Task<void> {
        auto cleaning = self->cleanup();
        result.resolve(co_await std::move(cleaning));
    };
    auto running = run(shared_from_this(), result);
    (void)running;
    return result;
}

QCoro::Task<bool> FileWorkerCore::cleanup()
{
    auto self = shared_from_this();
    stopped_ = true;
    checkTimer_.cancel();
    try {
        if (probe_)
            probe_->invalidate();
        if (tunnel_) {
            SharedResult<bool> closing = tunnel_->close();
            if (!co_await closing)
                co_return false;
            tunnel_.reset();
        }
        if (sockets_) {
            sockets_->close();
            sockets_.reset();
        }
        co_return true;
    } catch (...) {
        co_return false;
    }
}

void FileWorkerCore::end()
{
    ended_ = true;
    checkTimer_.cancel();
    orphanTimer_.cancel();
    queue_.clear();
    if (port_)
        port_->close();
    maybeNotifyEnded();
}

void FileWorkerCore::maybeNotifyEnded()
{
    if (!ended_ || probeInFlight_ || endNotified_)
        return;
    endNotified_ = true;
    if (endedCallback_)
        endedCallback_();
}

FileWorkerSpawn threadFileWorkerSpawn(FileWorkerEnvironment environment)
{
    return [environment](lan::PortMessage start) -> bool {
        QThread* thread = QThread::create([start, environment] {
            QEventLoop loop;
            bool ended = false;
            auto core = FileWorkerCore::start(start, environment, [&loop, &ended] {
                ended = true;
                QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
            });
            if (!ended)
                loop.exec();
            core.reset();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        });
        if (thread == nullptr)
            return false;
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        thread->start();
        return true;
    };
}

// ---- the UI side ----

WindowsFileWorker::WindowsFileWorker(std::shared_ptr<LocalFileBinding> binding, Clock& clock, FileWorkerSpawn spawn)
    : binding_(std::move(binding)), clock_(clock), spawn_(spawn ? std::move(spawn) : threadFileWorkerSpawn()),
      token_(QString::fromStdString(randomId()))
{
}

WindowsFileWorker::~WindowsFileWorker()
{
    // Settle every waiter so that no suspended caller is left behind; a worker thread still
    // running sees its UI port closed and ends itself.
    ready_.resolve(std::nullopt);
    for (auto& waiter : portWaiters_)
        waiter.resolve(false);
    for (auto& [sequence, reply] : pending_)
        reply.resolve(false);
}

QCoro::Task<std::optional<std::uint16_t>> WindowsFileWorker::open(std::string localAddress, std::string peerAddress,
                                                                  int tlsPort)
{
    if (opened_ || !binding_ || !binding_->eligible() || tlsPort < 1 || tlsPort > 65535)
        throw StateError("file_worker_start_invalid");
    opened_ = true;
    auto self = shared_from_this();
    std::weak_ptr<WindowsFileWorker> weak = self;
    receive_ = std::make_unique<lan::ReceivePort>([weak](const lan::PortMessage& message) {
        if (auto worker = weak.lock())
            worker->onMessage(message);
    });
    const lan::PortMessage start{QVariant::fromValue(receive_->sendPort()),
                                 token_,
                                 QString::fromStdString(binding_->session()),
                                 QString::fromStdString(binding_->epoch()),
                                 QString::fromStdString(binding_->peerFingerprint()),
                                 QString::fromStdString(localAddress),
                                 QString::fromStdString(peerAddress),
                                 tlsPort};
    bool spawned = false;
    try {
        spawned = spawn_(start);
    } catch (...) {
        spawned = false;
    }
    if (!spawned) {
        started_.resolve();
        closeLater();
        co_return std::nullopt;
    }
    spawned_ = true;
    started_.resolve();
    if (closingFlag_) {
        closeLater();
        co_return std::nullopt;
    }
    renewTimer_ = clock_.every(kWorkerRenewMicros, [weak] {
        if (auto worker = weak.lock())
            worker->renewTick();
    });
    SharedResult<std::optional<std::uint16_t>> ready = ready_;
    TimerHandle limit = clock_.schedule(kWorkerReadyMicros, [ready]() mutable { ready.resolve(std::nullopt); });
    const std::optional<std::uint16_t> port = co_await ready;
    limit.cancel();
    if (port && !closingFlag_ && binding_->eligible())
        co_return port;
    closeLater();
    co_return std::nullopt;
}

void WindowsFileWorker::onMessage(const lan::PortMessage& message)
{
    if (message.size() == 1 && message[0].typeId() == qMetaTypeId<lan::SendPort>()) {
        if (!workerPort_) {
            workerPort_ = message[0].value<lan::SendPort>();
            auto waiters = std::move(portWaiters_);
            portWaiters_.clear();
            for (auto& waiter : waiters)
                waiter.resolve(true);
        }
        return;
    }
    if (message.size() != 2)
        return;
    if (lan::portText(message, 0) == QLatin1String("ready")) {
        std::optional<std::uint16_t> port;
        if (isInteger(message[1])) {
            const qint64 value = message[1].toLongLong();
            if (value >= 1 && value <= 65535)
                port = static_cast<std::uint16_t>(value);
        }
        ready_.resolve(port);
        return;
    }
    if (isInteger(message[0]) && message[1].typeId() == QMetaType::Bool) {
        auto found = pending_.find(message[0].toLongLong());
        if (found == pending_.end())
            return;
        SharedResult<bool> reply = found->second;
        pending_.erase(found);
        reply.resolve(message[1].toBool());
    }
}

QCoro::Task<bool> WindowsFileWorker::command(QString name, QVariant argument)
{
    auto self = shared_from_this();
    const qint64 sequence = ++sequence_;
    SharedResult<bool> reply;
    pending_[sequence] = reply;
    if (!workerPort_) {
        SharedResult<bool> gate;
        portWaiters_.push_back(gate);
        TimerHandle limit = clock_.schedule(kWorkerPortWaitMicros, [gate]() mutable { gate.resolve(false); });
        co_await gate;
    }
    if (!workerPort_ || closed_) {
        pending_.erase(sequence);
        co_return false;
    }
    workerPort_->send({token_, sequence, name, argument});
    TimerHandle limit = clock_.schedule(kWorkerReplyMicros, [reply]() mutable { reply.resolve(false); });
    const bool result = co_await reply;
    pending_.erase(sequence);
    co_return result;
}

void WindowsFileWorker::renewTick()
{
    if (closingFlag_ || !binding_->eligible()) {
        closeLater();
        return;
    }
    if (!workerPort_ || renewInFlight_)
        return;
    renewInFlight_ = true;
    auto renewing = runRenew();
    (void)renewing;
}

QCoro::Task<void> WindowsFileWorker::runRenew()
{
    auto self = shared_from_this();
    auto sending = command(QStringLiteral("renew"), QVariant());
    const bool ok = co_await std::move(sending);
    renewInFlight_ = false;
    if (!ok)
        closeLater();
}

QCoro::Task<bool> WindowsFileWorker::claim(QSslSocket* socket)
{
    if (closingFlag_ || !opened_ || socket == nullptr)
        co_return false;
    auto self = shared_from_this();
    const auto endpoint = FileTlsEndpoint::verify(*socket, *binding_, clock_);
    if (!endpoint)
        co_return false;
    auto sending = command(QStringLiteral("claim"), endpointValue(*endpoint));
    const bool ok = co_await std::move(sending);
    if (ok && !closingFlag_ && binding_->eligible())
        co_return true;
    closeLater();
    co_return false;
}

QCoro::Task<bool> WindowsFileWorker::openAndAdvertise(std::shared_ptr<FileControlChannel> channel,
                                                      std::shared_ptr<FileOfferExchange> exchange,
                                                      std::string localAddress, std::string peerAddress,
                                                      std::uint16_t listenerPort)
{
    if (!channel || !exchange || channel->active() != exchange || exchange->binding() != binding_
        || !exchange->permit())
        co_return false;
    auto self = shared_from_this();
    auto opening = open(std::move(localAddress), std::move(peerAddress), listenerPort);
    const auto port = co_await std::move(opening);
    bool advertised = false;
    try {
        advertised = port && exchange->live() && binding_->eligible() && channel->advertisePort(exchange, *port);
    } catch (...) {
        advertised = false;
    }
    if (advertised)
        co_return true;
    closeLater();
    co_return false;
}

void WindowsFileWorker::closeLater()
{
    auto closing = close();
    (void)closing;
}

QCoro::Task<bool> WindowsFileWorker::close()
{
    if (closed_)
        co_return true;
    auto self = shared_from_this();
    if (!closing_) {
        SharedResult<bool> result;
        closing_ = result;
        auto running = runClose(result);
        (void)running;
    }
    SharedResult<bool> closing = *closing_;
    co_return co_await closing;
}

QCoro::Task<void> WindowsFileWorker::runClose(SharedResult<bool> result)
{
    auto self = shared_from_this();
    closingFlag_ = true;
    if (binding_)
        binding_->invalidate();
    renewTimer_.cancel();
    ready_.resolve(std::nullopt);
    bool ok = true;
    if (opened_) {
        SharedResult<void> started = started_;
        co_await started;
        if (spawned_) {
            auto stopping = command(QStringLiteral("stop"), QVariant());
            ok = co_await std::move(stopping);
        }
    }
    if (ok) {
        closed_ = true;
        if (receive_)
            receive_->close();
        auto pending = std::move(pending_);
        pending_.clear();
        for (auto& [sequence, reply] : pending)
            reply.resolve(false);
        auto waiters = std::move(portWaiters_);
        portWaiters_.clear();
        for (auto& waiter : waiters)
            waiter.resolve(false);
    }
    closing_.reset();
    result.resolve(ok);
}

} // namespace quenlo::files
