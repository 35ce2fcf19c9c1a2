#include "remote/share_chain_rig.h"

#include "core/random_id.h"
#include "core/shared_result.h"
#include "remote/host_share_parts.h"
#include "remote/remote_messages.h"

#include "quenlo/rtc/webrtc_runtime.h"
#include "support/run_task.h"
#include "support/udp_sockets.h"
#include "support/xvfb.h"

#include <QCoreApplication>
#include <QProcess>

#include <stdexcept>

namespace quenlo::test {

using namespace std::chrono_literals;

namespace {

constexpr const char* kChildModeVariable = "QUENLO_TEST_CHILD";

QCoro::Task<bool> awaitShared(SharedResult<bool> result)
{
    co_return co_await result;
}

std::int64_t stopwatch()
{
    return systemClock().nowMicros();
}

} // namespace

// ---- The phone ------------------------------------------------------------------------------------

SignalingPhone::SignalingPhone(const std::string& epoch, PhoneAnswer answering)
    : answering_(answering), desk_(epoch, stopwatch, kChainSession), phone_(epoch, stopwatch, kChainSession)
{
    receiver.onCandidate = [this](const std::string& candidate, int mline) {
        Json message = Json::object();
        message["type"] = "ice";
        message["candidate"] = candidate;
        message["sdpMid"] = nullptr;
        message["sdpMLineIndex"] = mline;
        send(message);
    };
}

bool SignalingPhone::fromComputer(const Json& message)
{
    std::vector<Json> lines;
    try {
        lines = desk_.encode(message);
    } catch (...) {
        return false;
    }
    for (auto& line : lines)
        post([this, line] {
            std::optional<Json> whole;
            try {
                whole = phone_.accept(line);
            } catch (...) {
                ++brokenLines;
            }
            if (whole)
                handle(*whole);
        });
    return true;
}

void SignalingPhone::send(const Json& message)
{
    std::vector<Json> lines;
    try {
        lines = phone_.encode(message);
    } catch (...) {
        ++refusedByPhoneBinding;
        return;
    }
    for (auto& line : lines)
        post([this, line] {
            std::optional<Json> whole;
            try {
                whole = desk_.accept(line);
            } catch (...) {
                ++brokenLines;
            }
            if (whole && share) {
                auto task = share->receive(std::move(*whole));
                (void)task;
            }
        });
}

void SignalingPhone::input(std::int64_t sequence, const std::string& command, Json payload)
{
    Json message = Json::object();
    message["type"] = "remote_input";
    message["epoch"] = phone_.epoch();
    message["source"] = source;
    message["revision"] = 1;
    message["token"] = token;
    message["sequence"] = sequence;
    message["command"] = command;
    message["payload"] = std::move(payload);
    send(message);
}

bool SignalingPhone::answerAgain()
{
    if (!answerSdp)
        return false;
    Json message = Json::object();
    message["type"] = "answer";
    message["sdp"] = *answerSdp;
    send(message);
    return true;
}

int SignalingPhone::count(const std::string& type) const
{
    const auto it = received.find(type);
    return it == received.end() ? 0 : it->second;
}

void SignalingPhone::post(std::function<void()> work)
{
    QMetaObject::invokeMethod(&context_, std::move(work), Qt::QueuedConnection);
}

void SignalingPhone::handle(const Json& message)
{
    const auto type = message.at("type").get<std::string>();
    ++received[type];
    if (type == "offer") {
        if (answering_ == PhoneAnswer::never)
            return;
        auto task = answer(message.at("sdp").get<std::string>());
        (void)task;
    } else if (type == "ice") {
        const auto& index = message.at("sdpMLineIndex");
        receiver.addCandidate(message.at("candidate").get<std::string>(), index.is_null() ? 0 : index.get<int>());
    } else if (type == "frame_probe") {
        // A receipt proves a frame decoded since the last one; with none new the phone stays quiet.
        const std::int64_t decoded = receiver.framesDecoded();
        if (!answerProbes || decoded <= lastReceipt_)
            return;
        lastReceipt_ = decoded;
        Json receipt = Json::object();
        receipt["type"] = "frame_receipt";
        receipt["nonce"] = message.at("nonce");
        receipt["decodedCount"] = decoded;
        ++receiptsSent;
        send(receipt);
    } else if (type == "screen_info") {
        screenInfo = message;
        source = message.at("source").get<std::string>();
    } else if (type == "control_grant") {
        token = message.at("token").get<std::string>();
        generation = message.at("generation").get<std::int64_t>();
    } else if (type == "control_revoke") {
        revokedGenerations.push_back(message.at("generation").get<std::int64_t>());
    } else if (type == "input_result") {
        inputResults[message.at("sequence").get<std::int64_t>()] = message.at("accepted").get<bool>();
    }
}

QCoro::Task<void> SignalingPhone::answer(std::string offer)
{
    auto answering = receiver.answer(std::move(offer));
    std::string sdp = co_await std::move(answering);
    if (answering_ == PhoneAnswer::tamperedFingerprint)
        sdp = tamperFingerprint(std::move(sdp));
    answerSdp = sdp;
    Json message = Json::object();
    message["type"] = "answer";
    message["sdp"] = sdp;
    send(message);
}

std::string tamperFingerprint(std::string sdp)
{
    const std::string key = "a=fingerprint:sha-256 ";
    const auto at = sdp.find(key);
    if (at == std::string::npos)
        throw std::invalid_argument("no SHA-256 fingerprint to tamper with");
    const auto hex = at + key.size();
    sdp[hex] = sdp[hex] == '0' ? '1' : '0';
    return sdp;
}

// ---- The host's side --------------------------------------------------------------------------

int runChildTest(const QString& test, const char* mode, const QProcessEnvironment& extra, QByteArray* output)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kChildModeVariable, mode);
    for (const auto& key : extra.keys())
        env.insert(key, extra.value(key));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_also_run_disabled_tests", "--gtest_filter=" + test});
    if (!child.waitForFinished(240'000)) {
        child.kill();
        child.waitForFinished();
        return -1;
    }
    if (output)
        *output = child.readAll();
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

bool isChildTest(const char* mode)
{
    return qEnvironmentVariable(kChildModeVariable) == QLatin1String(mode);
}

// ---- The chain ------------------------------------------------------------------------------------

bool ShareChainTest::bringUpX(std::string* why)
{
    // The process's own X server (1280×800), shared with the other X tests of this program: the
    // system input port is opened once per process on the display it first finds.
    return sharedXvfbDisplay(why).has_value();
}

void ShareChainTest::SetUp()
{
    std::string why;
    if (!WebRtcReceiver::available(&why))
        GTEST_SKIP() << why;
    if (!bringUpX(&why))
        GTEST_SKIP() << "no X server for this test: " << why;
    rtc::setIceAddresses({"127.0.0.1"});
    udpBefore_ = openUdpSockets();
    instance_ = std::make_unique<GatedSharedInstance>();
    instance = instance_.get();
    coordinator_ = std::make_unique<host::WindowsCaptureCoordinator>(&messenger_, instance_.get(),
                                                                     instance_->GetTaskPoster(), true);
}

void ShareChainTest::TearDown()
{
    if (phone)
        phone->share = nullptr;
    if (share) {
        runTask(awaitShared(share->close()), 10s);
        share.reset();
    }
    phone.reset();
    if (coordinator_)
        coordinator_->Shutdown();
    coordinator_.reset();
    instance = nullptr;
    instance_.reset();
}

std::shared_ptr<remote::WindowsScopedCaptureBackend> ShareChainTest::backend()
{
    return remote::WindowsScopedCaptureBackend::create(messenger_, systemClock());
}

bool ShareChainTest::startShare(remote::VideoQuality quality, PhoneAnswer answering, const std::string& screenName)
{
    auto prepared = backend();
    listed = runTask(prepared->screens());
    std::optional<remote::ScreenSource> chosen;
    for (const auto& screen : listed)
        if (screenName.empty() ? !chosen : screen.name == screenName)
            chosen = screen;
    std::string names;
    for (const auto& screen : listed)
        names += " \"" + screen.name + "\"";
    EXPECT_TRUE(chosen) << "screen " << (screenName.empty() ? "any" : screenName) << " among" << names;
    if (!chosen) {
        runTask(prepared->discardPreparation().wait());
        return false;
    }
    const std::string epoch = randomId();
    stops = 0;
    phone = std::make_unique<SignalingPhone>(epoch, answering);
    share = remote::makeHostScreenShare(
        prepared, epoch, [] {}, [this](const std::string&) { ++stops; }, quality,
        [this](const Json& message) { return phone->fromComputer(message); }, kChainSession, chosen->id,
        systemClock());
    phone->share = share.get();
    return runTask(awaitShared(share->start()), 20s);
}

void ShareChainTest::closeAndExpectAllFreed(std::size_t screensAfter)
{
    phone->share = nullptr;
    EXPECT_TRUE(runTask(awaitShared(share->close()), 10s));
    EXPECT_TRUE(share->released());
    // A share that failed stays failed; any other ends closed.
    EXPECT_EQ(share->state(), share->failure() ? remote::HostShareState::failed : remote::HostShareState::closed);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(rtc::livePeerConnectionCount(), 0);
    share.reset();
    // The phone's own pipeline goes with it; then no ICE socket of any pipeline is left open.
    phone.reset();
    EXPECT_TRUE(pumpUntil([this] { return openUdpSockets() == udpBefore_; }, 5s))
        << openUdpSockets() << " UDP sockets open, " << udpBefore_ << " before the chain";
    auto next = backend();
    EXPECT_EQ(runTask(next->screens()).size(), screensAfter) << "the host's scope was freed";
    runTask(next->discardPreparation().wait());
}

std::string ShareChainTest::outcome() const
{
    if (!share)
        return "no share";
    const auto peerFailure = share->peerFailure();
    return "state " + std::string(remote::hostShareStateName(share->state())) + ", support code "
           + share->supportCode().value_or("none") + ", peer failure "
           + (peerFailure ? std::string(remote::remotePeerErrorName(*peerFailure)) : std::string("none"));
}

bool ShareChainTest::videoRuns()
{
    return share->state() == remote::HostShareState::sending && phone->receiver.framesDecoded() >= 5;
}

bool ShareChainTest::watching()
{
    return share->state() == remote::HostShareState::sending && share->viewerCurrent() && phone->receiptsSent >= 3
           && phone->receiver.framesDecoded() >= 10;
}

} // namespace quenlo::test
