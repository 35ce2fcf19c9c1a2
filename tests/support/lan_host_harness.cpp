#include "support/lan_host_harness.h"

#include "input/native_vjoy_api.h"
#include "input/vjoy_port.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QDateTime>

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

std::int32_t feedbackInitialize(const char16_t*)
{
    return 1;
}
std::int32_t feedbackSupports(std::int32_t)
{
    return HarnessFeedback::supported ? 1 : 0;
}
std::uint32_t feedbackAttach(std::int32_t slot)
{
    return static_cast<std::uint32_t>(slot + 11);
}
std::int32_t feedbackAllow(std::int32_t, std::uint32_t, std::int32_t)
{
    return HarnessFeedback::allowAnswer ? 1 : 0;
}
double feedbackPoll(std::int32_t, std::uint32_t)
{
    return HarnessFeedback::level;
}
void feedbackDetach(std::int32_t, std::uint32_t) {}

QCoro::Task<void> watchDialog(SharedResult<void> closed, SharedResult<bool> answer)
{
    co_await closed;
    answer.resolve(false);
}

} // namespace

double HarnessFeedback::level = 0.0;
bool HarnessFeedback::supported = true;
bool HarnessFeedback::allowAnswer = true;

input::NativeVJoyFeedback::ExportResolver HarnessFeedback::resolver()
{
    return [](const char* name) -> void* {
        const std::string n = name;
        if (n == "QuenloFeedbackInitialize")
            return reinterpret_cast<void*>(&feedbackInitialize);
        if (n == "QuenloFeedbackSupports")
            return reinterpret_cast<void*>(&feedbackSupports);
        if (n == "QuenloFeedbackAttach")
            return reinterpret_cast<void*>(&feedbackAttach);
        if (n == "QuenloFeedbackAllow")
            return reinterpret_cast<void*>(&feedbackAllow);
        if (n == "QuenloFeedbackPoll")
            return reinterpret_cast<void*>(&feedbackPoll);
        if (n == "QuenloFeedbackDetach")
            return reinterpret_cast<void*>(&feedbackDetach);
        return nullptr;
    };
}

const lan::HostIdentity& sharedHostIdentity()
{
    static const lan::HostIdentity identity = lan::HostIdentity::generateAt(QDateTime::currentMSecsSinceEpoch());
    return identity;
}

LanHostHarness::LanHostHarness()
    : clock(QDateTime::currentMSecsSinceEpoch()),
      api(accounts.settings(), systemClock()),
      identity(sharedHostIdentity()),
      vault(store),
      lookup(api)
{
    HarnessFeedback::level = 0.0;
    HarnessFeedback::supported = true;
    HarnessFeedback::allowAnswer = true;
    ownerEmail = "owner@example.com";
    ownerUid = accounts.addAccount(ownerEmail, ownerPassword, true);
    owner.emplace(ownerUid, ownerEmail, accounts.issueIdToken(ownerUid), true, std::nullopt,
                  std::vector<std::string>{"password"});
    trust.emplace(vault, lookup, identity, lan::DeviceTrustRole::host, ownerUid, clock);
    sink = std::make_unique<WindowsInputSink>(
        [this](std::uint32_t count, const platform::NativeInput* inputs, std::int32_t size) {
            return port.sendInput(count, inputs, size);
        },
        [this](std::int32_t key) { return port.asyncKeyState(key); });
}

LanHostHarness::~LanHostHarness()
{
    if (host && host->listening())
        stop();
    host.reset();
    // Let sockets and deferred deletions finish before the fakes go.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

void LanHostHarness::makeHost(Options options)
{
    if (options.gamepad) {
        driver = std::make_shared<FakeVJoyDriver>();
        gamepad = std::make_unique<input::GamepadOutput>(
            input::VJoyPort(input::NativeVJoyApi(driver, HarnessFeedback::resolver())));
    }
    lan::LanHostCallbacks callbacks;
    callbacks.connectionAccount = [this]() { return ownerAccount(); };
    callbacks.approve = [this](lan::PairRequest request) { return approve(std::move(request)); };
    callbacks.rememberDevice = [this](lan::VerifiedDevicePeer peer, ControlModes modes,
                                      std::function<bool()> stillCurrent) {
        return remember(std::move(peer), std::move(modes), std::move(stillCurrent));
    };
    callbacks.resolveGrant = [this](lan::VerifiedDevicePeer peer) { return resolve(std::move(peer)); };
    callbacks.changed = [this]() { ++changedCalls; };
    callbacks.deliverSignal = [this](const std::string& session, const Json& message) {
        deliveredSignals.emplace_back(session, message);
        if (onSignal)
            onSignal(session, message);
    };
    callbacks.stopVideo = [this](const std::string& session) {
        stoppedVideo.push_back(session);
        if (onStopVideo)
            onStopVideo(session);
        if (failStopVideo)
            throw StateError("video_stop_failed");
    };
    callbacks.files = fileSessions;
    lan::LanHostOptions hostOptions;
    hostOptions.listenPort = 0;
    hostOptions.listenAddress = QHostAddress::LocalHost;
    hostOptions.clock = options.hostClock ? options.hostClock : &clock;
    if (options.wifiAddresses) {
        hostOptions.addressMap = [](const QHostAddress& address, bool peer) {
            if (!address.isLoopback())
                return address;
            return QHostAddress(peer ? QStringLiteral("192.168.7.20") : QStringLiteral("192.168.7.10"));
        };
    }
    if (options.addressMap)
        hostOptions.addressMap = options.addressMap;
    host = std::make_unique<lan::LanHost>(api, *owner, identity, *trust, *sink, gamepad.get(), options.allowGuests,
                                          options.hostName, options.hostId, options.discoveryPort, diagnostics,
                                          std::move(callbacks), hostOptions);
}

void LanHostHarness::start(std::optional<auth::OfflineAccountIdentity> offlineOwner)
{
    try {
        runTask(host->start(std::move(offlineOwner)));
    } catch (const std::exception& error) {
        ADD_FAILURE() << "start failed: " << error.what();
    }
}

std::string LanHostHarness::stop()
{
    try {
        runTask(host->stop());
        return "";
    } catch (const QuenloError& error) {
        return error.code();
    } catch (const std::exception& error) {
        return error.what();
    }
}

LanHostHarness::PhoneAccount LanHostHarness::ownerPhone()
{
    return PhoneAccount{ownerUid, accounts.issueIdToken(ownerUid), ownerEmail};
}

LanHostHarness::PhoneAccount LanHostHarness::addAccount(const std::string& email, bool verified)
{
    const std::string uid = accounts.addAccount(email, "guest-password-123", verified);
    return PhoneAccount{uid, accounts.issueIdToken(uid), email};
}

bool LanHostHarness::waitFor(const std::function<bool()>& condition, int millis)
{
    return pumpUntil(condition, std::chrono::milliseconds(millis));
}

void LanHostHarness::advance(std::int64_t micros, std::int64_t step)
{
    while (micros > 0) {
        const std::int64_t now = std::min(micros, step);
        clock.advance(now);
        micros -= now;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void LanHostHarness::answerApproval(bool allow, bool rememberIt)
{
    if (pendingApprovals.empty()) {
        ADD_FAILURE() << "no approval is pending";
        return;
    }
    PendingApproval pending = pendingApprovals.front();
    pendingApprovals.pop_front();
    if (allow && rememberIt && pending.request.remember)
        pending.request.remember();
    pending.answer.resolve(allow);
}

QCoro::Task<bool> LanHostHarness::approve(lan::PairRequest request)
{
    approvalRequests.push_back(request);
    switch (approval) {
    case Approval::allow:
        co_return true;
    case Approval::allowAndRemember:
        if (request.remember)
            request.remember();
        co_return true;
    case Approval::refuse:
        co_return false;
    case Approval::manual:
        break;
    }
    SharedResult<bool> answer;
    pendingApprovals.push_back(PendingApproval{request, answer});
    auto watch = watchDialog(request.closed, answer);
    (void)watch;
    const bool allowed = co_await answer;
    co_return allowed;
}

QCoro::Task<void> LanHostHarness::remember(lan::VerifiedDevicePeer peer, ControlModes modes,
                                           std::function<bool()> stillCurrent)
{
    ++rememberCalls;
    if (failRemember)
        throw lan::DeviceTrustUnavailable();
    auto approving = trust->approve(accounts.issueIdToken(ownerUid), std::move(modes), std::move(peer),
                                    std::move(stillCurrent));
    co_await std::move(approving);
}

QCoro::Task<std::optional<lan::TrustedDeviceGrant>> LanHostHarness::resolve(lan::VerifiedDevicePeer peer)
{
    if (peer.context.uid() != ownerUid)
        co_return std::nullopt;
    auto resolving = trust->resolve(std::move(peer));
    auto grant = co_await std::move(resolving);
    co_return grant;
}

QCoro::Task<auth::AccountSession> LanHostHarness::ownerAccount()
{
    if (connectionAccount) {
        auto custom = connectionAccount();
        auto session = co_await std::move(custom);
        co_return session;
    }
    co_return auth::AccountSession(ownerUid, ownerEmail, accounts.issueIdToken(ownerUid), true, std::nullopt,
                                   std::vector<std::string>{"password"});
}

} // namespace quenlo::test
