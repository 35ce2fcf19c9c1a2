#include "lan/bluetooth/host_bluetooth_session.h"

#include "core/errors.h"

namespace quenlo::lan {

std::shared_ptr<HostBluetoothSession> HostBluetoothSession::create(std::shared_ptr<BluetoothInvitationListener> listener,
                                                                   std::function<void()> changed,
                                                                   BluetoothPortFactory factory)
{
    return std::make_shared<HostBluetoothSession>(std::move(listener), std::move(changed), std::move(factory));
}

HostBluetoothSession::HostBluetoothSession(std::shared_ptr<BluetoothInvitationListener> listener,
                                           std::function<void()> changed, BluetoothPortFactory factory)
    : listener_(std::move(listener)), changed_(std::move(changed)), factory_(std::move(factory))
{
    if (!factory_)
        factory_ = [](int tlsPort) { return startWindowsBluetoothHost(tlsPort); };
}

bool HostBluetoothSession::current(int generation) const
{
    return !disposed_ && generation_ == generation && listener_->listening();
}

void HostBluetoothSession::notify()
{
    if (disposed_ || !changed_)
        return;
    try {
        auto changed = changed_;
        changed();
    } catch (...) {
        // The workspace's redraw failing changes nothing here.
    }
}

QCoro::Task<void> HostBluetoothSession::start(auth::AccountSession account)
{
    auto self = shared_from_this();
    if (disposed_ || starting_ || !listener_->listening())
        co_return;
    if (account.uid() != listener_->ownerUid() || (!account.verified() && !listener_->hasOfflineOwner())) {
        message_ = kBluetoothAccountMismatchText;
        notify();
        co_return;
    }
    starting_ = true;
    message_.reset();
    const int generation = ++generation_;
    notify();

    bool failed = false;
    try {
        auto bringUp = bringUpServer(generation);
        const bool renew = co_await std::move(bringUp);
        if (renew && !disposed_ && listener_->listening() && generation_ == generation)
            listener_->renewInvite();
    } catch (...) {
        failed = true;
    }
    starting_ = false;
    if (failed && !disposed_)
        message_ = kBluetoothOpenFailedText;
    notify();
}

QCoro::Task<bool> HostBluetoothSession::bringUpServer(int generation)
{
    auto self = shared_from_this();
    if (!current(generation))
        co_return false;
    // A server that runs stays; only the code is renewed.
    if (!stopFailed_ && server_ && server_->running())
        co_return true;
    const SharedResult<bool> stopping = stopServer();
    const bool stopped = co_await stopping;
    if (!stopped || !current(generation))
        co_return false;
    auto made = factory_(listener_->tlsPort());
    std::shared_ptr<BluetoothHostPort> server = co_await std::move(made);
    server_ = server;
    if (!current(generation)) {
        // Superseded or disposed while the server started: it goes again at once.
        const SharedResult<bool> again = stopServer();
        co_await again;
        co_return false;
    }
    watch(server);
    co_return true;
}

void HostBluetoothSession::watch(const std::shared_ptr<BluetoothHostPort>& server)
{
    std::weak_ptr<HostBluetoothSession> weakSelf = weak_from_this();
    std::weak_ptr<BluetoothHostPort> weakServer = server;
    server->setChangeCallback([weakSelf, weakServer]() {
        auto self = weakSelf.lock();
        auto server = weakServer.lock();
        if (!self || !server)
            return;
        if (!self->disposed_ && self->server_ == server && !self->stopFailed_ && !self->stopUnderWay_
            && server->lastTransportError())
            self->message_ = kBluetoothTransportFailedText;
        self->notify();
    });
}

SharedResult<bool> HostBluetoothSession::stopServer()
{
    if (stopUnderWay_)
        return *stopUnderWay_;
    if (!server_)
        return SharedResult<bool>::resolved(true);
    auto server = server_;
    server->setChangeCallback(nullptr);
    SharedResult<bool> result;
    stopUnderWay_ = result;
    auto run = stopOnce(shared_from_this(), server, result);
    (void)run;
    return result;
}

QCoro::Task<void> HostBluetoothSession::stopOnce(std::shared_ptr<HostBluetoothSession> self,
                                                 std::shared_ptr<BluetoothHostPort> server, SharedResult<bool> result)
{
    bool stopped = false;
    try {
        auto stopping = server->stop();
        co_await std::move(stopping);
        stopped = true;
    } catch (...) {
        stopped = false;
    }
    if (stopped) {
        if (self->server_ == server)
            self->server_.reset();
        if (self->stopFailed_)
            self->message_.reset();
        self->stopFailed_ = false;
    } else {
        self->stopFailed_ = true;
        self->message_ = kBluetoothCleanupFailedText;
    }
    if (self->stopUnderWay_ && self->stopUnderWay_->sameAs(result))
        self->stopUnderWay_.reset();
    result.resolve(stopped);
}

QCoro::Task<void> HostBluetoothSession::dispose()
{
    auto self = shared_from_this();
    if (!disposed_) {
        disposed_ = true;
        ++generation_;
    }
    const SharedResult<bool> stopping = stopServer();
    co_await stopping;
}

void HostBluetoothSession::sync()
{
    if (!listener_->listening() && !disposed_) {
        auto disposing = dispose();
        (void)disposing;
    }
}

std::optional<BluetoothPairing> HostBluetoothSession::ticket() const
{
    if (disposed_ || stopFailed_ || stopUnderWay_ || !listener_->listening() || !listener_->inviteAvailable()
        || !server_ || !server_->running())
        return std::nullopt;
    const auto address = server_->address();
    if (!address)
        return std::nullopt;
    try {
        return BluetoothPairing(*address, listener_->inviteCode(), listener_->hostFingerprint());
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

} // namespace quenlo::lan
