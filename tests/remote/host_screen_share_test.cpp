// The host screen share against a scripted capture, native input session and peer on a fake clock,
// with the real view guard, control lease, input gateway and session guard: the start sequence and
// its failures (with the support codes the workspace shows), close while opening and its honest
// result, frame receipts and the lapse of the view, and the grant, use, revoke and release of
// remote control.
#include "core/protocol/control_session.h"
#include "core/protocol/frame.h"
#include "core/random_id.h"
#include "core/protocol/session_guard.h"
#include "core/shared_result.h"
#include "core/method_channel.h"
#include "remote/capture_media.h"
#include "remote/host_screen_share.h"
#include "remote/host_share_capture.h"
#include "remote/host_share_parts.h"
#include "remote/screen_capture_controller.h"
#include "remote/windows_scoped_capture_backend.h"
#include "remote/remote_messages.h"
#include "remote/remote_signaling.h"
#include "fakes/fake_peer_connection.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenlo::test {
namespace {

using remote::HostScreenShare;
using remote::HostShareError;
using remote::HostShareState;
using remote::RemoteInputAdmission;
using remote::RemoteInputEvent;
using remote::RemotePeerError;
using remote::RemotePoint;
using remote::RemoteRect;
using remote::RemoteScreenGeometry;
using remote::ShareCapture;
using remote::ShareInputSession;
using remote::SharePeer;
using remote::SharePeerCallbacks;
using remote::VideoQuality;

constexpr std::int64_t kMs = 1000;

std::shared_ptr<const RemoteScreenGeometry> screenGeometry()
{
    return std::make_shared<const RemoteScreenGeometry>(RemoteRect{1920, 0, 1280, 720},
                                                         RemoteRect{0, 0, 3200, 1080});
}

// A native input session that answers as told and records what it was asked.
class ScriptedInputSession final : public ShareInputSession {
public:
    explicit ScriptedInputSession(std::shared_ptr<const RemoteScreenGeometry> geometry) : geometry_(std::move(geometry)) {}

    std::shared_ptr<const RemoteScreenGeometry> geometry() const override { return geometry_; }
    QCoro::Task<bool> grant() override
    {
        if (retired_ || requested_)
            co_return false;
        requested_ = true;
        bool answer = grantAnswer;
        if (grantGate) {
            SharedResult<bool> gate = *grantGate;
            answer = co_await gate;
        }
        if (!answer || retired_) {
            // Refused: the session revokes itself; the host had nothing to release.
            retired_ = true;
            released_ = true;
            co_return false;
        }
        granted_ = true;
        co_return true;
    }
    QCoro::Task<bool> revoke() override
    {
        ++revokeCalls;
        retired_ = true;
        granted_ = false;
        if (!requested_ || released_) {
            released_ = true;
            co_return true;
        }
        bool answer = revokeAnswer;
        if (revokeGate) {
            SharedResult<bool> gate = *revokeGate;
            answer = co_await gate;
        }
        released_ = answer;
        co_return answer;
    }
    bool active() override { return granted_ && !retired_ && live; }
    bool retired() const override { return retired_; }
    bool grantRequested() const override { return requested_; }
    bool released() const override { return released_; }

    QCoro::Task<bool> move(RemotePoint point, RemoteInputAdmission admit, std::int64_t sequence) override
    {
        moves.push_back(point);
        sequences.push_back(sequence);
        if (dispatchGate) {
            SharedResult<void> gate = *dispatchGate;
            co_await gate;
        }
        co_return admit().has_value() && inputAnswer;
    }
    QCoro::Task<bool> dispatch(RemoteInputEvent input, RemoteInputAdmission admit) override
    {
        commands.push_back(input.command());
        sequences.push_back(input.sequence());
        co_return admit().has_value() && inputAnswer;
    }

    bool grantAnswer = true;
    std::optional<SharedResult<bool>> grantGate;
    bool revokeAnswer = true;
    std::optional<SharedResult<bool>> revokeGate;
    std::optional<SharedResult<void>> dispatchGate;
    bool inputAnswer = true;
    bool live = true;
    int revokeCalls = 0;
    std::vector<RemotePoint> moves;
    std::vector<std::string> commands;
    std::vector<std::int64_t> sequences;

private:
    std::shared_ptr<const RemoteScreenGeometry> geometry_;
    bool requested_ = false;
    bool granted_ = false;
    bool retired_ = false;
    bool released_ = false;
};

// The capture controller as the share sees it: states, one stream, a geometry per capture.
class ScriptedCapture final : public ShareCapture {
public:
    enum class State { idle, starting, awaitingFrame, live, failed, closed };

    void setOnChanged(std::function<void()> onChanged) override { onChanged_ = std::move(onChanged); }
    QCoro::Task<bool> start(std::string source) override
    {
        ++startCalls;
        startSources.push_back(source);
        change(State::starting);
        bool answer = startAnswer;
        if (startGate) {
            SharedResult<bool> gate = *startGate;
            answer = co_await gate;
        }
        if (startThrows)
            throw std::runtime_error("capture channel gone");
        if (state == State::closed)
            co_return false; // superseded by close: what arrived is released
        if (!answer) {
            name = "captureFailed";
            change(State::failed);
            co_return false;
        }
        stream_ = giveStream;
        if (giveGeometry)
            geometry_ = screenGeometry();
        change(State::awaitingFrame);
        co_return true;
    }
    QCoro::Task<bool> close() override
    {
        ++closeCalls;
        onChanged_ = {};
        stream_ = false;
        geometry_.reset();
        state = State::closed;
        if (closeAnswers.empty())
            co_return true;
        const bool answer = closeAnswers.front();
        closeAnswers.pop_front();
        if (!answer)
            name = "cleanupFailed";
        co_return answer;
    }
    bool holdsStream() const override { return stream_; }
    bool firstFrame() override
    {
        ++firstFrameCalls;
        if (state != State::awaitingFrame || !stream_)
            return false;
        change(State::live);
        return true;
    }
    bool live() const override { return state == State::live; }
    bool ended() const override { return state == State::idle || state == State::failed || state == State::closed; }
    std::shared_ptr<const RemoteScreenGeometry> geometry() override { return geometry_; }
    std::shared_ptr<ShareInputSession> createInputSession(std::int64_t generation, const std::string& token) override
    {
        ++createCalls;
        generations.push_back(generation);
        tokens.push_back(token);
        if (createThrows)
            throw std::runtime_error("input_cleanup_pending");
        if (!geometry_)
            return nullptr;
        auto session = std::make_shared<ScriptedInputSession>(sessionGeometry ? sessionGeometry : geometry_);
        if (prepareSession)
            prepareSession(*session);
        sessions.push_back(session);
        return session;
    }
    std::optional<std::string> failureCode() const override { return code; }
    std::optional<std::string> failureName() const override { return name; }

    // The host program reports the captured source gone (or the first frame never came).
    void stopCapture(std::optional<std::string> reason = std::nullopt)
    {
        if (reason)
            name = reason;
        stream_ = false;
        geometry_.reset();
        change(State::idle);
    }
    // A new capture of the same screen: an equal geometry, but another object.
    void replaceGeometry() { geometry_ = screenGeometry(); }
    bool listening() const { return static_cast<bool>(onChanged_); }

    State state = State::idle;
    bool startAnswer = true;
    bool startThrows = false;
    bool giveStream = true;
    bool giveGeometry = true;
    bool createThrows = false;
    std::optional<SharedResult<bool>> startGate;
    std::deque<bool> closeAnswers;
    std::optional<std::string> code;
    std::optional<std::string> name;
    std::shared_ptr<const RemoteScreenGeometry> sessionGeometry;
    std::function<void(ScriptedInputSession&)> prepareSession;
    int startCalls = 0;
    int closeCalls = 0;
    int firstFrameCalls = 0;
    int createCalls = 0;
    std::vector<std::string> startSources;
    std::vector<std::int64_t> generations;
    std::vector<std::string> tokens;
    std::vector<std::shared_ptr<ScriptedInputSession>> sessions;

private:
    void change(State next)
    {
        state = next;
        if (onChanged_) {
            auto notify = onChanged_;
            notify();
        }
    }

    std::function<void()> onChanged_;
    bool stream_ = false;
    std::shared_ptr<const RemoteScreenGeometry> geometry_;
};

class ScriptedPeer final : public SharePeer {
public:
    ScriptedPeer(std::string epoch, SharePeerCallbacks callbacks) : epoch_(std::move(epoch)), callbacks(std::move(callbacks)) {}

    QCoro::Task<bool> start() override
    {
        ++startCalls;
        bool answer = startAnswer;
        if (startGate) {
            SharedResult<bool> gate = *startGate;
            answer = co_await gate;
        }
        if (answer)
            callbacks.send(Json{{"type", "offer"}, {"sdp", "v=0\r\n"}});
        co_return answer;
    }
    QCoro::Task<bool> receive(Json message) override
    {
        received.push_back(message);
        co_return receiveAnswer;
    }
    QCoro::Task<bool> close() override
    {
        ++closeCalls;
        connected_ = false;
        if (!stopDelivered) {
            stopDelivered = true;
            callbacks.stopped(epoch_);
        }
        if (!captureReleased) {
            try {
                auto release = callbacks.releaseCapture();
                co_await std::move(release);
                captureReleased = true;
            } catch (...) {
                co_return false;
            }
        }
        co_return true;
    }
    bool connected() const override { return connected_; }
    std::optional<RemotePeerError> failure() const override { return failure_; }

    void connect()
    {
        connected_ = true;
        callbacks.changed();
    }
    void encoded(std::int64_t frames) { callbacks.frames(epoch_, frames); }
    // The peer failed by itself and stops.
    void failWith(RemotePeerError error)
    {
        failure_ = error;
        connected_ = false;
        callbacks.changed();
        stopDelivered = true;
        callbacks.stopped(epoch_);
    }

    bool startAnswer = true;
    std::optional<SharedResult<bool>> startGate;
    bool receiveAnswer = true;
    int startCalls = 0;
    int closeCalls = 0;
    bool stopDelivered = false;
    bool captureReleased = false;
    std::vector<Json> received;

private:
    std::string epoch_;

public:
    SharePeerCallbacks callbacks;

private:
    bool connected_ = false;
    std::optional<RemotePeerError> failure_;
};

struct ShareRig {
    FakeClock clock;
    std::string session = "phone-1";
    std::string epoch = randomId();
    std::string source = "0123456789abcdef0123456789abcdef";
    std::shared_ptr<ScriptedCapture> capture = std::make_shared<ScriptedCapture>();
    std::shared_ptr<ScriptedPeer> peer;
    bool factoryThrows = false;
    int factoryCalls = 0;
    std::vector<Json> sent;
    // Answers a message by its type; a type missing here is sent.
    std::map<std::string, std::function<bool(const Json&)>> sendHooks;
    int stops = 0;
    int changes = 0;
    std::function<void()> onStopHook;
    std::function<void()> onChangedHook;
    std::unique_ptr<HostScreenShare> share = make();

    ~ShareRig()
    {
        share.reset();
        settle(); // lets a release that waits for its turn finish
    }

    // Runs what waits for the next turn of the loop (the release's second pass).
    void settle()
    {
        for (int i = 0; i < 4; ++i)
            clock.advance(0);
    }

    std::unique_ptr<HostScreenShare> make()
    {
        return std::make_unique<HostScreenShare>(
            capture,
            [this](const std::string&, const std::string& peerEpoch, VideoQuality, SharePeerCallbacks callbacks) {
                ++factoryCalls;
                if (factoryThrows)
                    throw std::runtime_error("no peer connection");
                peer = std::make_shared<ScriptedPeer>(peerEpoch, std::move(callbacks));
                return peer;
            },
            epoch,
            [this] {
                ++changes;
                if (onChangedHook)
                    onChangedHook();
            },
            [this](const std::string& stoppedEpoch) {
                EXPECT_EQ(stoppedEpoch, epoch);
                ++stops;
                if (onStopHook)
                    onStopHook();
            },
            VideoQuality::balanced,
            [this](const Json& message) {
                const std::string type = message.at("type").get<std::string>();
                if (auto hook = sendHooks.find(type); hook != sendHooks.end()) {
                    if (!hook->second(message))
                        return false;
                }
                sent.push_back(message);
                return true;
            },
            session, source, clock);
    }

    std::vector<std::string> sentTypes() const
    {
        std::vector<std::string> types;
        for (const auto& message : sent)
            types.push_back(message.at("type").get<std::string>());
        return types;
    }
    std::vector<Json> sentOf(const std::string& type) const
    {
        std::vector<Json> found;
        for (const auto& message : sent) {
            if (message.at("type") == type)
                found.push_back(message);
        }
        return found;
    }
    std::string lastNonce() const { return sentOf("frame_probe").back().at("nonce").get<std::string>(); }
    bool receive(Json message) { return runTask(share->receive(std::move(message))); }
    // The phone's receipt for the newest probe.
    bool answerProbe(std::int64_t decoded)
    {
        return receive(Json{{"type", "frame_receipt"}, {"nonce", lastNonce()}, {"decodedCount", decoded}});
    }

    // Started, connected, first frame encoded, the phone watching.
    void startSending()
    {
        auto started = share->start();
        ASSERT_TRUE(started.isDone());
        ASSERT_TRUE(started.get());
        peer->connect();
        peer->encoded(3);
        ASSERT_EQ(share->state(), HostShareState::sending);
        ASSERT_TRUE(answerProbe(1));
        ASSERT_TRUE(share->viewerCurrent());
    }
    bool close()
    {
        auto closing = share->close();
        settle();
        EXPECT_TRUE(closing.isDone());
        return closing.isDone() && closing.get();
    }
};

// A phone session that may use the keyboard, keeping up its heartbeats on demand.
struct PhoneControl {
    explicit PhoneControl(ShareRig& rig)
        : guard(rig.clock, [](ControlSession&) {}, [](ControlSession&) {},
                std::set<ControlMode>{ControlMode::mouse, ControlMode::keyboard})
    {
        phone = guard.approve({ControlMode::mouse, ControlMode::keyboard}, "device-1", randomId(), rig.session,
                              "account-1", true);
    }
    void heartbeat() { guard.accept(Frame(phone->id(), phone->epoch(), ++sequence, Command::heartbeat, Json::object()), false); }

    SessionGuard guard;
    std::shared_ptr<ControlSession> phone;
    std::int64_t sequence = 0;
};

// The same over any clock and session name.
struct PhoneControlOn {
    PhoneControlOn(Clock& clock, const std::string& session)
        : guard(clock, [](ControlSession&) {}, [](ControlSession&) {},
                std::set<ControlMode>{ControlMode::mouse, ControlMode::keyboard})
    {
        guard.approve({ControlMode::mouse, ControlMode::keyboard}, "device-1", randomId(), session, "account-1", true);
    }
    SessionGuard guard;
};

std::optional<std::string> grantOwned(ShareRig& rig, PhoneControl& control)
{
    return runTask(rig.share->grantOwnedControl(control.guard));
}

Json remoteInput(const ShareRig& rig, const std::string& token, std::int64_t sequence, std::string command, Json payload)
{
    return Json{{"type", "remote_input"}, {"epoch", rig.epoch},   {"source", rig.source},
                {"revision", 1},         {"token", token},       {"sequence", sequence},
                {"command", command},    {"payload", payload}};
}

Json controlRelease(const ShareRig& rig, const std::string& token, std::int64_t generation)
{
    return Json{{"type", "control_release"}, {"epoch", rig.epoch}, {"source", rig.source},
                {"revision", 1},            {"token", token},     {"generation", generation}};
}

// --- scope -----------------------------------------------------------------------------------

TEST(HostScreenShareTest, RefusesAScopeOutOfRange)
{
    struct Case {
        const char* name;
        std::string session;
        std::string epoch;
        std::string source;
    };
    const std::string epoch = randomId();
    const std::string upper = "ABCDEF" + epoch.substr(6);
    // 128 UTF-16 units (each "ç" is one unit in two bytes) pass; 129 do not.
    std::string longest;
    for (int i = 0; i < 128; ++i)
        longest += "ç";
    const Case cases[] = {
        {"empty session", "", epoch, "s"},
        {"session of 129 units", longest + "a", epoch, "s"},
        {"session with a tab", "phone\t1", epoch, "s"},
        {"session with DEL", "phone\x7f", epoch, "s"},
        {"upper-case epoch", "p", upper, "s"},
        {"short epoch", "p", epoch.substr(1), "s"},
        {"empty source", "p", epoch, ""},
        {"source of 257", "p", epoch, std::string(257, 's')},
        {"source with a newline", "p", epoch, "screen\n"},
    };
    for (const auto& c : cases) {
        ShareRig rig;
        rig.session = c.session;
        rig.epoch = c.epoch;
        rig.source = c.source;
        try {
            rig.make();
            ADD_FAILURE() << c.name << " was taken";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Invalid screen share scope") << c.name;
        }
    }
    ShareRig rig;
    rig.session = longest;
    rig.source = std::string(256, 's');
    EXPECT_NO_THROW(rig.make());
}

// --- start -----------------------------------------------------------------------------------

TEST(HostScreenShareTest, StartsCaptureThenPeerAndSendsWhenTheFirstFrameIsEncoded)
{
    ShareRig rig;
    std::vector<HostShareState> seen;
    rig.onChangedHook = [&] { seen.push_back(rig.share->state()); };
    auto started = rig.share->start();
    ASSERT_TRUE(started.isDone());
    EXPECT_TRUE(started.get());
    EXPECT_EQ(rig.capture->startSources, (std::vector<std::string>{rig.source}));
    EXPECT_EQ(rig.share->state(), HostShareState::negotiating);
    EXPECT_FALSE(rig.share->released());

    // "screen_info" first, with the captured geometry, and it passes the wire rules; then the offer.
    ASSERT_EQ(rig.sentTypes(), (std::vector<std::string>{"screen_info", "offer"}));
    const Json& info = rig.sent[0];
    EXPECT_EQ(info, (Json{{"type", "screen_info"},
                          {"epoch", rig.epoch},
                          {"source", rig.source},
                          {"revision", 1},
                          {"geometry", screenGeometry()->toMap()}}));
    EXPECT_NO_THROW(remote::RemoteSignaling::validateMessage(info));

    // Frames for another epoch, or none yet, change nothing.
    rig.peer->encoded(0);
    rig.peer->callbacks.frames(randomId(), 5);
    EXPECT_EQ(rig.capture->firstFrameCalls, 0);
    rig.peer->connect();
    EXPECT_EQ(rig.share->state(), HostShareState::negotiating) << "connected is not sending";
    rig.peer->encoded(1);
    EXPECT_EQ(rig.capture->state, ScriptedCapture::State::live);
    EXPECT_EQ(rig.share->state(), HostShareState::sending);
    EXPECT_EQ(seen, (std::vector<HostShareState>{HostShareState::capturing, HostShareState::negotiating,
                                                 HostShareState::sending}));

    auto again = rig.share->start();
    EXPECT_FALSE(again.get());
    EXPECT_EQ(rig.capture->startCalls, 1);
    EXPECT_EQ(rig.factoryCalls, 1);
    EXPECT_EQ(rig.share->state(), HostShareState::sending);
}

TEST(HostScreenShareTest, SendsNoScreenInfoWithoutAGeometryButStillOffers)
{
    ShareRig rig;
    rig.capture->giveGeometry = false;
    EXPECT_TRUE(rig.share->start().get());
    EXPECT_EQ(rig.sentTypes(), (std::vector<std::string>{"offer"}));
    EXPECT_EQ(rig.share->state(), HostShareState::negotiating);
}

TEST(HostScreenShareTest, FramesBeforeTheCaptureIsLiveDoNotMeanSending)
{
    ShareRig rig;
    EXPECT_TRUE(rig.share->start().get());
    // The capture controller does not take the first frame (e.g. it already left awaitingFrame).
    rig.capture->state = ScriptedCapture::State::starting;
    rig.peer->encoded(2);
    EXPECT_EQ(rig.capture->firstFrameCalls, 1);
    EXPECT_EQ(rig.share->state(), HostShareState::negotiating);
}

// Every way a share fails ends it the same way: failed, closed once, the capture and the peer
// released, and the support code the workspace shows.
TEST(HostScreenShareTest, FailuresEndTheShareWithTheirSupportCode)
{
    struct Case {
        const char* name;
        std::function<void(ShareRig&)> before;
        std::function<void(ShareRig&)> after; // once started
        HostShareError failure;
        std::string code;
        bool startResult;
    };
    const auto refuseType = [](const char* type) {
        return [type](ShareRig& rig) { rig.sendHooks[type] = [](const Json&) { return false; }; };
    };
    const auto throwOnType = [](const char* type) {
        return [type](ShareRig& rig) {
            rig.sendHooks[type] = [](const Json&) -> bool { throw FormatError("media_message_limit"); };
        };
    };
    const Case cases[] = {
        {"capture refused by the host", [](ShareRig& rig) {
             rig.capture->startAnswer = false;
             rig.capture->code = "capture_busy";
         }, {}, HostShareError::capture, "RD-HOST-CAPTURE:capture_busy", false},
        {"capture start throws", [](ShareRig& rig) { rig.capture->startThrows = true; }, {},
         HostShareError::capture, "RD-HOST-CAPTURE", false},
        {"capture without a stream", [](ShareRig& rig) { rig.capture->giveStream = false; }, {},
         HostShareError::capture, "RD-HOST-CAPTURE", false},
        {"peer cannot be made", [](ShareRig& rig) { rig.factoryThrows = true; }, {}, HostShareError::capture,
         "RD-HOST-CAPTURE", false},
        {"screen_info refused by the line", refuseType("screen_info"), {}, HostShareError::media, "RD-HOST-MEDIA",
         false},
        {"screen_info send throws", throwOnType("screen_info"), {}, HostShareError::media, "RD-HOST-MEDIA", false},
        {"no first frame in time", {}, [](ShareRig& rig) {
             rig.peer->connect();
             rig.capture->stopCapture("frameTimeout");
         }, HostShareError::capture, "RD-HOST-CAPTURE:frameTimeout", true},
        {"source removed while sending", {}, [](ShareRig& rig) {
             rig.peer->connect();
             rig.peer->encoded(1);
             ASSERT_EQ(rig.share->state(), HostShareState::sending);
             rig.capture->stopCapture();
         }, HostShareError::capture, "RD-HOST-CAPTURE", true},
        {"peer stops by itself", {}, [](ShareRig& rig) { rig.peer->failWith(RemotePeerError::transport); },
         HostShareError::media, "RD-HOST-MEDIA", true},
        {"frame probe refused by the line", refuseType("frame_probe"), [](ShareRig& rig) { rig.peer->connect(); },
         HostShareError::media, "RD-HOST-MEDIA", true},
        {"malformed frame receipt", {}, [](ShareRig& rig) {
             rig.peer->connect();
             EXPECT_FALSE(rig.receive(Json{{"type", "frame_receipt"}, {"nonce", rig.lastNonce()}, {"decodedCount", 0}}));
         }, HostShareError::media, "RD-HOST-MEDIA", true},
        {"frame receipt with a key too many", {}, [](ShareRig& rig) {
             rig.peer->connect();
             EXPECT_FALSE(rig.receive(Json{{"type", "frame_receipt"}, {"nonce", rig.lastNonce()}, {"decodedCount", 1},
                                           {"extra", 1}}));
         }, HostShareError::media, "RD-HOST-MEDIA", true},
        {"unreadable remote input", {}, [](ShareRig& rig) {
             EXPECT_FALSE(rig.receive(Json{{"type", "remote_input"}, {"epoch", rig.epoch}}));
         }, HostShareError::media, "RD-HOST-MEDIA", true},
        {"unreadable control release", {}, [](ShareRig& rig) {
             EXPECT_FALSE(rig.receive(Json{{"type", "control_release"}, {"epoch", rig.epoch}, {"generation", 1}}));
         }, HostShareError::media, "RD-HOST-MEDIA", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShareRig rig;
        if (c.before)
            c.before(rig);
        auto started = rig.share->start();
        if (c.after) {
            ASSERT_TRUE(started.get());
            c.after(rig);
        }
        rig.settle();
        ASSERT_TRUE(started.isDone());
        EXPECT_EQ(started.get(), c.startResult);
        EXPECT_EQ(rig.share->state(), HostShareState::failed);
        EXPECT_EQ(rig.share->failure(), c.failure);
        EXPECT_EQ(rig.share->supportCode(), c.code);
        EXPECT_TRUE(rig.share->closing());
        EXPECT_EQ(rig.stops, 1);
        EXPECT_TRUE(rig.share->released()) << "a failure still releases everything";
        EXPECT_GE(rig.capture->closeCalls, 2) << "two release passes";
        if (rig.peer) {
            EXPECT_GE(rig.peer->closeCalls, 1);
        }
        EXPECT_FALSE(rig.share->probing());
    }
}

// No first frame because the phone never connected is the peer's failure to connect: the share
// waits for the peer's own start wait (which began after the capture's) and ends with its timeout,
// so the workspace gives the network advice. A capture that found no frame although the phone was
// connected, or a phone that connects only after the capture gave up, stays a capture failure.
TEST(HostScreenShareTest, NoFirstFrameBeforeThePhoneConnectedEndsWithThePeersVerdict)
{
    struct Case {
        const char* name;
        const char* captureEnd; // the capture's failure name when it stopped, or null
        std::function<void(ShareRig&)> then; // after the capture stopped
        HostShareError failure;
        std::optional<RemotePeerError> peerFailure;
        std::string code;
    };
    const Case cases[] = {
        {"the peer's start wait ends", "frameTimeout", [](ShareRig& rig) { rig.peer->failWith(RemotePeerError::timeout); },
         HostShareError::media, RemotePeerError::timeout, "RD-HOST-MEDIA"},
        {"the peer's connection fails first", "frameTimeout",
         [](ShareRig& rig) { rig.peer->failWith(RemotePeerError::transport); }, HostShareError::media,
         RemotePeerError::transport, "RD-HOST-MEDIA"},
        {"the phone connects after the capture gave up", "frameTimeout", [](ShareRig& rig) { rig.peer->connect(); },
         HostShareError::capture, std::nullopt, "RD-HOST-CAPTURE:frameTimeout"},
        {"the peer never says", "frameTimeout",
         [](ShareRig& rig) { rig.clock.advance(HostScreenShare::kPeerVerdictMicros); }, HostShareError::capture,
         std::nullopt, "RD-HOST-CAPTURE:frameTimeout"},
        {"the source goes before the phone connected", nullptr, {}, HostShareError::capture, std::nullopt,
         "RD-HOST-CAPTURE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShareRig rig;
        auto started = rig.share->start();
        ASSERT_TRUE(started.isDone());
        ASSERT_TRUE(started.get());
        if (c.captureEnd)
            rig.capture->stopCapture(std::string(c.captureEnd));
        else
            rig.capture->stopCapture();
        if (c.then) {
            EXPECT_FALSE(rig.share->closing()) << "the peer's verdict decides";
            EXPECT_EQ(rig.share->failure(), std::nullopt);
            EXPECT_EQ(rig.stops, 0);
            rig.clock.advance(HostScreenShare::kPeerVerdictMicros - 1);
            EXPECT_FALSE(rig.share->closing()) << "the share waits the peer's whole start wait";
            c.then(rig);
        }
        rig.settle();
        EXPECT_TRUE(rig.share->closing());
        EXPECT_EQ(rig.share->state(), HostShareState::failed);
        EXPECT_EQ(rig.share->failure(), c.failure);
        EXPECT_EQ(rig.share->peerFailure(), c.peerFailure);
        EXPECT_EQ(rig.share->supportCode(), c.code);
        EXPECT_EQ(rig.stops, 1);
        EXPECT_TRUE(rig.share->released());
        EXPECT_FALSE(rig.share->probing());
    }
}

TEST(HostScreenShareTest, APeerThatRefusesToStartFailsTheShareWithMedia)
{
    ShareRig refusing;
    auto share = std::make_unique<HostScreenShare>(
        refusing.capture,
        [&](const std::string&, const std::string& peerEpoch, VideoQuality, SharePeerCallbacks callbacks) {
            refusing.peer = std::make_shared<ScriptedPeer>(peerEpoch, std::move(callbacks));
            refusing.peer->startAnswer = false;
            return refusing.peer;
        },
        refusing.epoch, [] {}, [&](const std::string&) { ++refusing.stops; }, VideoQuality::detail,
        [](const Json&) { return true; }, refusing.session, refusing.source, refusing.clock);
    auto result = share->start();
    ASSERT_TRUE(result.isDone());
    EXPECT_FALSE(result.get());
    EXPECT_EQ(share->failure(), HostShareError::media);
    EXPECT_EQ(share->supportCode(), "RD-HOST-MEDIA");
    EXPECT_EQ(refusing.stops, 1);
    EXPECT_EQ(refusing.peer->closeCalls, 1);
    auto closing = share->close();
    refusing.settle();
    ASSERT_TRUE(closing.isDone());
    EXPECT_TRUE(closing.get());
    EXPECT_EQ(share->state(), HostShareState::failed);
}

// --- close -----------------------------------------------------------------------------------

TEST(HostScreenShareTest, CloseWhileTheCaptureStartsReleasesWhatArrivesLater)
{
    ShareRig rig;
    rig.capture->startGate = SharedResult<bool>();
    auto started = rig.share->start();
    EXPECT_EQ(rig.share->state(), HostShareState::capturing);
    auto closing = rig.share->close();
    EXPECT_FALSE(closing.isDone()) << "the release waits for the start sequence";
    EXPECT_EQ(rig.share->state(), HostShareState::closed);
    EXPECT_EQ(rig.stops, 1);
    EXPECT_TRUE(rig.share->close().sameAs(closing)) << "a second close gets the same release";
    EXPECT_EQ(rig.stops, 1);

    rig.capture->startGate->resolve(true);
    ASSERT_TRUE(started.isDone());
    EXPECT_FALSE(started.get());
    rig.settle();
    ASSERT_TRUE(closing.isDone());
    EXPECT_TRUE(closing.get());
    EXPECT_EQ(rig.factoryCalls, 0) << "no peer after close";
    EXPECT_EQ(rig.capture->closeCalls, 2);
    EXPECT_TRUE(rig.sent.empty());
    EXPECT_EQ(rig.share->state(), HostShareState::closed);
    EXPECT_FALSE(rig.share->failure());
    EXPECT_FALSE(rig.share->supportCode());
    EXPECT_FALSE(rig.capture->listening());
}

TEST(HostScreenShareTest, CloseWhileThePeerStartsClosesThePeerAndWaits)
{
    SharedResult<bool> peerGate;
    // A share whose peer start hangs until the close.
    ShareRig slow;
    auto share = std::make_unique<HostScreenShare>(
        slow.capture,
        [&](const std::string&, const std::string& peerEpoch, VideoQuality, SharePeerCallbacks callbacks) {
            slow.peer = std::make_shared<ScriptedPeer>(peerEpoch, std::move(callbacks));
            slow.peer->startGate = peerGate;
            return slow.peer;
        },
        slow.epoch, [] {}, [&](const std::string&) { ++slow.stops; }, VideoQuality::economy,
        [&](const Json& message) {
            slow.sent.push_back(message);
            return true;
        },
        slow.session, slow.source, slow.clock);
    auto opening = share->start();
    EXPECT_EQ(share->state(), HostShareState::negotiating);
    auto closing = share->close();
    EXPECT_EQ(slow.peer->closeCalls, 1);
    EXPECT_FALSE(closing.isDone());
    peerGate.resolve(true);
    EXPECT_FALSE(opening.get()) << "closed while the offer was made";
    slow.settle();
    ASSERT_TRUE(closing.isDone());
    EXPECT_TRUE(closing.get());
    EXPECT_EQ(slow.peer->closeCalls, 2);
    EXPECT_EQ(slow.stops, 1);
    EXPECT_EQ(share->state(), HostShareState::closed);
}

TEST(HostScreenShareTest, CloseBeforeStartReleasesTheIdleCapture)
{
    ShareRig rig;
    EXPECT_TRUE(rig.close());
    EXPECT_EQ(rig.share->state(), HostShareState::closed);
    EXPECT_EQ(rig.stops, 1);
    EXPECT_EQ(rig.capture->closeCalls, 2);
    EXPECT_FALSE(rig.share->start().get());
    EXPECT_EQ(rig.capture->startCalls, 0);
    EXPECT_EQ(rig.share->state(), HostShareState::closed);
    // A later close runs a new pass but notifies nobody again.
    EXPECT_TRUE(rig.close());
    EXPECT_EQ(rig.stops, 1);

    // A stop callback that closes the share itself gets the same release and is not run twice.
    ShareRig nested;
    std::optional<SharedResult<bool>> inner;
    nested.onStopHook = [&] { inner = nested.share->close(); };
    nested.startSending();
    auto outer = nested.share->close();
    ASSERT_TRUE(inner);
    EXPECT_TRUE(inner->sameAs(outer));
    nested.settle();
    EXPECT_TRUE(outer.get());
    EXPECT_EQ(nested.stops, 1);
}

TEST(HostScreenShareTest, ReleaseIsHonestAboutWhatIsStillHeld)
{
    // The stop callback throws once: the release is not complete until it has run normally.
    {
        ShareRig rig;
        int calls = 0;
        rig.onStopHook = [&] {
            if (++calls == 1)
                throw std::runtime_error("workspace busy");
        };
        rig.startSending();
        EXPECT_FALSE(rig.close());
        EXPECT_EQ(rig.share->state(), HostShareState::failed);
        EXPECT_EQ(rig.share->failure(), HostShareError::cleanup);
        EXPECT_EQ(rig.share->supportCode(), "RD-HOST-CLEANUP");
        EXPECT_TRUE(rig.close());
        EXPECT_EQ(calls, 2);
        EXPECT_TRUE(rig.share->released());
        EXPECT_EQ(rig.share->state(), HostShareState::failed) << "stays failed";
        EXPECT_EQ(rig.share->failure(), HostShareError::cleanup);
        EXPECT_TRUE(rig.close());
        EXPECT_EQ(calls, 2) << "once it returned, never again";
    }
    // The capture is not released by either pass; the next close retries and succeeds.
    {
        ShareRig rig;
        rig.startSending();
        rig.capture->closeAnswers = {false, false, false, false};
        EXPECT_FALSE(rig.close());
        EXPECT_FALSE(rig.share->released());
        EXPECT_EQ(rig.share->supportCode(), "RD-HOST-CLEANUP:cleanupFailed");
        rig.capture->closeAnswers.clear();
        EXPECT_TRUE(rig.close());
        EXPECT_EQ(rig.share->state(), HostShareState::failed);
    }
    // A capture failure keeps its own error until the release fails, which overrides it.
    {
        ShareRig rig;
        rig.capture->closeAnswers = {false, false, false, false};
        EXPECT_TRUE(rig.share->start().get());
        rig.peer->connect();
        rig.capture->stopCapture("frameTimeout");
        EXPECT_EQ(rig.share->failure(), HostShareError::capture) << "until the release has failed";
        rig.settle();
        EXPECT_EQ(rig.share->failure(), HostShareError::cleanup);
        EXPECT_FALSE(rig.share->released());
    }
}

TEST(HostScreenShareTest, NothingIsReceivedOrSentWhileClosing)
{
    ShareRig rig;
    rig.startSending();
    const std::string nonce = rig.lastNonce();
    bool inside = false;
    rig.onStopHook = [&] {
        inside = true;
        // The workspace's stop callback may be told things on the way; all are refused.
        EXPECT_FALSE(rig.receive(Json{{"type", "frame_receipt"}, {"nonce", nonce}, {"decodedCount", 9}}));
        EXPECT_FALSE(rig.receive(Json{{"type", "answer"}, {"sdp", "v=0\r\n"}}));
    };
    const auto before = rig.sent.size();
    const auto peerReceived = rig.peer->received.size();
    EXPECT_TRUE(rig.close());
    EXPECT_TRUE(inside);
    EXPECT_FALSE(rig.receive(remoteInput(rig, randomId(), 1, "text", Json{{"text", "a"}})));
    EXPECT_EQ(rig.sent.size(), before);
    EXPECT_EQ(rig.peer->received.size(), peerReceived);
    EXPECT_FALSE(rig.share->viewerCurrent());
}

// --- frame probes and receipts ----------------------------------------------------------------

TEST(HostScreenShareTest, ProbesRunOnlyWhileConnectedAndReceiptsKeepTheViewCurrent)
{
    ShareRig rig;
    EXPECT_TRUE(rig.share->start().get());
    EXPECT_FALSE(rig.share->probing());
    EXPECT_TRUE(rig.sentOf("frame_probe").empty());
    EXPECT_FALSE(rig.receive(Json{{"type", "frame_receipt"}, {"nonce", randomId()}, {"decodedCount", 1}}))
        << "a receipt for no challenge is only refused";
    EXPECT_EQ(rig.share->state(), HostShareState::negotiating);

    rig.peer->connect();
    rig.peer->encoded(1);
    ASSERT_EQ(rig.sentOf("frame_probe").size(), 1u) << "one probe at once";
    const std::string first = rig.lastNonce();
    // The same challenge for 500 ms: probes at 200 and 400 ms repeat it, the one at 600 ms is new.
    rig.clock.advance(400 * kMs);
    ASSERT_EQ(rig.sentOf("frame_probe").size(), 3u);
    EXPECT_EQ(rig.sentOf("frame_probe")[2].at("nonce"), first);
    rig.clock.advance(200 * kMs);
    EXPECT_NE(rig.lastNonce(), first);

    struct Receipt {
        const char* name;
        std::function<std::string()> nonce;
        std::int64_t count;
        bool accepted;
    };
    int changesBefore = rig.changes;
    const Receipt receipts[] = {
        {"stale challenge", [&] { return first; }, 5, false},
        {"current challenge", [&] { return rig.lastNonce(); }, 5, true},
        {"answered challenge again", [&] { return rig.lastNonce(); }, 6, false},
    };
    for (const auto& r : receipts)
        EXPECT_EQ(rig.receive(Json{{"type", "frame_receipt"}, {"nonce", r.nonce()}, {"decodedCount", r.count}}),
                  r.accepted)
            << r.name;
    EXPECT_TRUE(rig.share->viewerConfirmed());
    EXPECT_TRUE(rig.share->viewerCurrent());
    EXPECT_EQ(rig.changes, changesBefore + 1) << "the first accepted receipt is shown once";
    rig.clock.advance(200 * kMs);
    EXPECT_FALSE(rig.receive(Json{{"type", "frame_receipt"}, {"nonce", rig.lastNonce()}, {"decodedCount", 5}}))
        << "a count that did not rise";
    EXPECT_TRUE(rig.answerProbe(6));
    // A refused receipt is not a failure.
    EXPECT_EQ(rig.share->state(), HostShareState::sending);
    EXPECT_FALSE(rig.share->failure());
}

TEST(HostScreenShareTest, AViewerThatStopsAnsweringLosesTheViewForGoodButTheVideoGoesOn)
{
    ShareRig rig;
    PhoneControl control(rig);
    rig.startSending();
    const auto token = grantOwned(rig, control);
    ASSERT_TRUE(token);

    // 1 s after the last answered challenge was issued: no receipt since.
    const auto probesBefore = rig.sentOf("frame_probe").size();
    rig.clock.advance(200 * kMs);
    control.heartbeat();
    rig.clock.advance(200 * kMs);
    control.heartbeat();
    rig.clock.advance(200 * kMs);
    control.heartbeat();
    rig.clock.advance(200 * kMs);
    control.heartbeat();
    rig.clock.advance(200 * kMs);
    EXPECT_FALSE(rig.share->viewerCurrent());
    EXPECT_FALSE(rig.share->viewerConfirmed());
    EXPECT_FALSE(rig.share->probing());
    ASSERT_EQ(rig.sentOf("control_revoke").size(), 1u) << "control ends with the view";
    EXPECT_EQ(rig.share->controlEndReason(), remote::ControlEndReason::viewLapsed);
    EXPECT_FALSE(rig.share->remainingInputLifetime());
    const auto probesAfter = rig.sentOf("frame_probe").size();
    EXPECT_GT(probesAfter, probesBefore);
    rig.clock.advance(2000 * kMs);
    EXPECT_EQ(rig.sentOf("frame_probe").size(), probesAfter) << "no probe after the view ended";
    rig.clock.fireNext();
    EXPECT_EQ(rig.share->state(), HostShareState::sending);
    EXPECT_FALSE(rig.share->failure());
    // A later "connected" report does not bring the view back, and control cannot be granted.
    rig.peer->connect();
    EXPECT_EQ(rig.sentOf("frame_probe").size(), probesAfter);
    EXPECT_FALSE(rig.share->canGrantControl());
    EXPECT_FALSE(grantOwned(rig, control));
    EXPECT_EQ(rig.share->controlGeneration(), 1);
}

// --- the phone's messages never act for the desktop user ----------------------------------------

TEST(HostScreenShareTest, NoPhoneMessageCapturesOrGrantsAnything)
{
    const std::string token = randomId();
    const auto messages = [&](const ShareRig& rig) {
        return std::vector<Json>{
            {{"type", "offer"}, {"sdp", "v=0\r\n"}},
            {{"type", "answer"}, {"sdp", "v=0\r\n"}},
            {{"type", "ice"}, {"candidate", ""}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}},
            {{"type", "frame_probe"}, {"nonce", randomId()}},
            {{"type", "frame_receipt"}, {"nonce", randomId()}, {"decodedCount", 1}},
            {{"type", "screen_info"}, {"epoch", rig.epoch}, {"source", rig.source}, {"revision", 1},
             {"geometry", screenGeometry()->toMap()}},
            {{"type", "control_grant"}, {"epoch", rig.epoch}, {"source", rig.source}, {"revision", 1},
             {"token", token}, {"generation", 1}},
            {{"type", "control_revoke"}, {"epoch", rig.epoch}, {"generation", 1}},
            remoteInput(rig, token, 1, "point", Json{{"x", 10}, {"y", 10}}),
            {{"type", "input_result"}, {"epoch", rig.epoch}, {"source", rig.source}, {"revision", 1},
             {"token", token}, {"sequence", 1}, {"accepted", true}},
            controlRelease(rig, token, 1),
            {{"type", "control_release_result"}, {"epoch", rig.epoch}, {"source", rig.source}, {"revision", 1},
             {"token", token}, {"generation", 1}, {"cleaned", true}},
        };
    };
    // Before the start: nothing is captured and nothing reaches a peer.
    {
        ShareRig rig;
        PhoneControl control(rig);
        for (const auto& message : messages(rig)) {
            SCOPED_TRACE(message.dump());
            EXPECT_FALSE(rig.receive(message));
        }
        EXPECT_EQ(rig.capture->startCalls, 0);
        EXPECT_EQ(rig.factoryCalls, 0);
        EXPECT_EQ(rig.capture->createCalls, 0);
        EXPECT_FALSE(control.guard.externalLease());
        EXPECT_EQ(rig.share->controlGeneration(), 0);
        for (const auto& type : rig.sentTypes())
            EXPECT_EQ(type, "input_result") << "only answers to the phone";
    }
    // While the phone watches: still no grant, no input session, no borrowed input.
    {
        ShareRig rig;
        PhoneControl control(rig);
        rig.startSending();
        for (const auto& message : messages(rig)) {
            SCOPED_TRACE(message.dump());
            rig.receive(message);
            control.heartbeat();
        }
        EXPECT_EQ(rig.capture->startCalls, 1);
        EXPECT_EQ(rig.capture->createCalls, 0);
        EXPECT_FALSE(control.guard.externalLease());
        EXPECT_EQ(rig.share->controlGeneration(), 0);
        EXPECT_TRUE(rig.sentOf("control_grant").empty());
        const auto results = rig.sentOf("input_result");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].at("accepted"), false);
        EXPECT_TRUE(rig.sentOf("control_release_result").empty()) << "an unknown release gets no answer";
        // The media messages the share does not handle went to the peer, which judges them.
        EXPECT_EQ(rig.peer->received.size(), 9u);
        EXPECT_EQ(rig.share->state(), HostShareState::sending);
        EXPECT_FALSE(rig.share->failure());
    }
}

// --- control ---------------------------------------------------------------------------------

TEST(HostScreenShareTest, TheDesktopUserGrantsControlAndThePhoneUsesIt)
{
    ShareRig rig;
    PhoneControl control(rig);
    rig.startSending();
    EXPECT_TRUE(rig.share->canGrantControl());
    const auto token = grantOwned(rig, control);
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, rig.share->controlToken());
    EXPECT_FALSE(rig.share->canGrantControl()) << "control is held";
    EXPECT_EQ(rig.capture->generations, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(rig.capture->tokens, (std::vector<std::string>{*token}));
    ASSERT_EQ(rig.sentOf("control_grant").size(), 1u);
    const Json grant = rig.sentOf("control_grant")[0];
    EXPECT_EQ(grant, (Json{{"type", "control_grant"},
                           {"epoch", rig.epoch},
                           {"source", rig.source},
                           {"revision", 1},
                           {"token", *token},
                           {"generation", 1}}));
    EXPECT_NO_THROW(remote::RemoteSignaling::validateMessage(grant));
    ASSERT_TRUE(control.guard.externalLease()) << "desktop input is borrowed";

    const auto remaining = rig.share->remainingInputLifetime();
    ASSERT_TRUE(remaining);
    EXPECT_LE(*remaining, remote::RemoteViewGuard::kViewCurrentMicros);

    // A point and a key go to the native session and are answered.
    EXPECT_TRUE(rig.receive(remoteInput(rig, *token, 1, "point", Json{{"x", 2000}, {"y", 100}})));
    EXPECT_TRUE(rig.receive(remoteInput(rig, *token, 2, "text", Json{{"text", "ğ"}})));
    auto& session = *rig.capture->sessions.at(0);
    EXPECT_EQ(session.moves, (std::vector<RemotePoint>{{2000, 100}}));
    EXPECT_EQ(session.commands, (std::vector<std::string>{"text"}));
    // A point off the captured screen is refused, and control stays.
    EXPECT_FALSE(rig.receive(remoteInput(rig, *token, 3, "point", Json{{"x", 100}, {"y", 100}})));
    const auto results = rig.sentOf("input_result");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], (Json{{"type", "input_result"}, {"epoch", rig.epoch}, {"source", rig.source},
                                {"revision", 1}, {"token", *token}, {"sequence", 1}, {"accepted", true}}));
    EXPECT_EQ(results[2].at("accepted"), false);
    EXPECT_TRUE(rig.share->remainingInputLifetime());

    // The desktop user revokes: the phone hears of it once, the native grant is revoked, the
    // borrowed input goes back to the guard.
    EXPECT_TRUE(rig.share->revokeControl());
    ASSERT_EQ(rig.sentOf("control_revoke").size(), 1u);
    EXPECT_EQ(rig.sentOf("control_revoke")[0],
              (Json{{"type", "control_revoke"}, {"epoch", rig.epoch}, {"generation", 1}}));
    EXPECT_EQ(rig.share->controlEndReason(), remote::ControlEndReason::stopped);
    EXPECT_EQ(session.revokeCalls, 1);
    EXPECT_FALSE(rig.share->controlCleanupPending());
    EXPECT_FALSE(rig.share->remainingInputLifetime());
    EXPECT_FALSE(rig.receive(remoteInput(rig, *token, 4, "text", Json{{"text", "a"}})));
    EXPECT_FALSE(control.guard.externalLease()) << "given back";
    EXPECT_TRUE(rig.share->revokeControl());
    EXPECT_EQ(rig.sentOf("control_revoke").size(), 1u) << "told once";

    // A new grant takes the next generation.
    control.heartbeat();
    const auto second = grantOwned(rig, control);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *token);
    EXPECT_EQ(rig.share->controlGeneration(), 2);
    EXPECT_FALSE(rig.share->controlEndReason()) << "control holds again";
    EXPECT_TRUE(rig.close());
    EXPECT_EQ(rig.sentOf("control_revoke").size(), 1u) << "no revoke message while closing";
    EXPECT_FALSE(control.guard.externalLease());
}

TEST(HostScreenShareTest, GrantRefusalsSendNothingOrRevokeTheUnseenGeneration)
{
    struct Case {
        const char* name;
        std::function<void(ShareRig&, PhoneControl&)> arrange;
        bool revokeSent; // "control_revoke" for a generation the phone never saw
    };
    const Case cases[] = {
        {"phone silent for 400 ms", [](ShareRig& rig, PhoneControl&) {
             rig.clock.advance(400 * kMs);
             // The view stays current; only the phone's frames stopped.
             ASSERT_TRUE(rig.answerProbe(2));
         }, false},
        {"input paused", [](ShareRig&, PhoneControl& control) { control.guard.setInputPaused(true); }, false},
        {"native grant refused", [](ShareRig& rig, PhoneControl&) {
             rig.capture->prepareSession = [](ScriptedInputSession& s) { s.grantAnswer = false; };
         }, true},
        {"input session cannot be made", [](ShareRig& rig, PhoneControl&) { rig.capture->createThrows = true; }, true},
        {"session on another geometry", [](ShareRig& rig, PhoneControl&) { rig.capture->sessionGeometry = screenGeometry(); },
         true},
        {"session not active after its grant", [](ShareRig& rig, PhoneControl&) {
             rig.capture->prepareSession = [](ScriptedInputSession& s) { s.live = false; };
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShareRig rig;
        PhoneControl control(rig);
        rig.startSending();
        control.heartbeat();
        c.arrange(rig, control);
        EXPECT_FALSE(grantOwned(rig, control));
        EXPECT_TRUE(rig.sentOf("control_grant").empty());
        EXPECT_EQ(rig.sentOf("control_revoke").size(), c.revokeSent ? 1u : 0u);
        if (c.revokeSent) {
            EXPECT_EQ(rig.sentOf("control_revoke")[0].at("generation"), 1);
        }
        EXPECT_FALSE(control.guard.externalLease()) << "the borrowed input went back";
        EXPECT_FALSE(rig.share->controlCleanupPending());
        EXPECT_EQ(rig.share->state(), HostShareState::sending) << "a refused grant leaves the video alone";

        if (c.revokeSent) {
            // The next grant uses the following generation.
            rig.capture->prepareSession = {};
            rig.capture->createThrows = false;
            rig.capture->sessionGeometry.reset();
            control.heartbeat();
            ASSERT_TRUE(grantOwned(rig, control));
            EXPECT_EQ(rig.sentOf("control_grant").back().at("generation"), 2);
        }
    }
}

TEST(HostScreenShareTest, OneGrantAtATime)
{
    ShareRig rig;
    PhoneControl control(rig);
    rig.startSending();
    SharedResult<bool> nativeGrant;
    rig.capture->prepareSession = [&](ScriptedInputSession& s) { s.grantGate = nativeGrant; };
    auto first = rig.share->grantOwnedControl(control.guard);
    EXPECT_FALSE(rig.share->canGrantControl());
    EXPECT_FALSE(runTask(rig.share->grantOwnedControl(control.guard))) << "a desktop grant is running";
    EXPECT_FALSE(runTask(rig.share->grantControl([] { return true; }, [] { return true; })))
        << "a grant is pending";
    nativeGrant.resolve(true);
    const auto token = runTask(std::move(first));
    ASSERT_TRUE(token);
    EXPECT_EQ(rig.capture->createCalls, 1);
    EXPECT_EQ(rig.share->controlGeneration(), 1);
}

TEST(HostScreenShareTest, CleanupPendingBlocksTheNextGrantUntilTheHostConfirms)
{
    ShareRig rig;
    PhoneControl control(rig);
    rig.startSending();
    SharedResult<bool> nativeRevoke;
    rig.capture->prepareSession = [&](ScriptedInputSession& s) { s.revokeGate = nativeRevoke; };
    ASSERT_TRUE(grantOwned(rig, control));
    const int changesBefore = rig.changes;

    EXPECT_FALSE(rig.share->revokeControl()) << "the host has not confirmed";
    EXPECT_TRUE(rig.share->controlCleanupPending());
    EXPECT_TRUE(control.guard.externalLease()) << "borrowed input is held while cleanup is pending";
    control.heartbeat();
    EXPECT_FALSE(rig.share->canGrantControl());
    EXPECT_FALSE(grantOwned(rig, control));
    EXPECT_FALSE(runTask(rig.share->grantControl([] { return true; }, [] { return true; })));
    // Probes retry the lease's release without sending the revoke again.
    rig.clock.advance(200 * kMs);
    EXPECT_EQ(rig.sentOf("control_revoke").size(), 1u);
    EXPECT_EQ(rig.capture->sessions[0]->revokeCalls, 1) << "one native revoke in flight";

    nativeRevoke.resolve(true);
    EXPECT_FALSE(rig.share->controlCleanupPending());
    EXPECT_GT(rig.changes, changesBefore) << "the end of the cleanup is shown";
    EXPECT_FALSE(control.guard.externalLease()) << "given back once cleaned";
    ASSERT_TRUE(rig.answerProbe(2));
    control.heartbeat();
    EXPECT_TRUE(grantOwned(rig, control));
    EXPECT_EQ(rig.share->controlGeneration(), 2);
}

TEST(HostScreenShareTest, CloseWithUnconfirmedNativeRevokeReportsCleanupAndRetries)
{
    ShareRig rig;
    PhoneControl control(rig);
    rig.startSending();
    rig.capture->prepareSession = [](ScriptedInputSession& s) { s.revokeAnswer = false; };
    ASSERT_TRUE(grantOwned(rig, control));
    EXPECT_FALSE(rig.close());
    EXPECT_EQ(rig.share->failure(), HostShareError::cleanup);
    EXPECT_TRUE(rig.share->controlCleanupPending());
    EXPECT_TRUE(control.guard.externalLease()) << "still held for the retry";
    rig.capture->sessions[0]->revokeAnswer = true;
    EXPECT_TRUE(rig.close());
    EXPECT_FALSE(rig.share->controlCleanupPending());
    EXPECT_FALSE(control.guard.externalLease());
    EXPECT_EQ(rig.stops, 1);
}

// The workspace goes while a phone has control: the share's close starts, the session host stops
// (its guard cannot take the loan back while the host program's revoke is out) and is freed, and
// only then does the host program answer. Nothing may reach the freed guard (the sanitized build
// reports any use), and the share still ends released with nothing left lent.
TEST(HostScreenShareTest, TheSessionGuardMayGoWhileControlIsStillBeingRevoked)
{
    struct Case {
        const char* name;
        bool closeBeforeGuardGoes; // the workspace's order on dispose; else the host goes first
        std::size_t revokesSent;   // a share already closing tells the phone nothing more
    };
    const Case cases[] = {
        {"share closing, then the session host freed", true, 0},
        {"session host freed, then the share closed", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShareRig rig;
        auto control = std::make_unique<PhoneControl>(rig);
        rig.startSending();
        SharedResult<bool> nativeRevoke;
        rig.capture->prepareSession = [&](ScriptedInputSession& s) { s.revokeGate = nativeRevoke; };
        ASSERT_TRUE(grantOwned(rig, *control));

        std::optional<SharedResult<bool>> closing;
        if (c.closeBeforeGuardGoes)
            closing = rig.share->close();
        // The session host's stop: the loan cannot be taken back yet, so it stays installed.
        control->guard.close();
        EXPECT_TRUE(control->guard.externalLease()) << "held while the host program has not answered";
        control.reset();
        if (!c.closeBeforeGuardGoes)
            closing = rig.share->close();
        rig.settle();
        ASSERT_TRUE(closing->isDone());
        EXPECT_FALSE(closing->get()) << "the host program has not answered yet";
        EXPECT_TRUE(rig.share->controlCleanupPending());

        nativeRevoke.resolve(true);
        rig.settle();
        EXPECT_FALSE(rig.share->controlCleanupPending());
        // The guard took its loan with it; the retried close finds nothing lent.
        EXPECT_TRUE(rig.close());
        EXPECT_TRUE(rig.share->released());
        EXPECT_EQ(rig.stops, 1);
        EXPECT_EQ(rig.sentOf("control_revoke").size(), c.revokesSent);
    }
}

TEST(HostScreenShareTest, ControlEndsWhenTheLoanOrTheScreenChanges)
{
    using remote::ControlEndReason;
    struct Case {
        const char* name;
        std::function<void(ShareRig&, PhoneControl&)> change;
        ControlEndReason reason; // what the control card is told
    };
    const Case cases[] = {
        {"phone sends no frame for 400 ms", [](ShareRig& rig, PhoneControl&) {
             rig.clock.advance(200 * kMs);
             ASSERT_TRUE(rig.answerProbe(2));
             rig.clock.advance(200 * kMs);
         }, ControlEndReason::inputLost},
        {"guard takes the input back", [](ShareRig&, PhoneControl& control) { control.guard.setInputPaused(true); },
         ControlEndReason::inputLost},
        {"phone disconnects", [](ShareRig&, PhoneControl& control) { control.guard.disconnect(control.phone->id()); },
         ControlEndReason::inputLost},
        {"capture restarted on the same screen", [](ShareRig& rig, PhoneControl&) {
             rig.capture->replaceGeometry();
             rig.clock.advance(200 * kMs);
         }, ControlEndReason::screenChanged},
        {"lease reaches 120 s", [](ShareRig& rig, PhoneControl& control) {
             for (int i = 0; i < 600; ++i) {
                 control.heartbeat();
                 rig.clock.advance(200 * kMs);
                 if (!rig.sentOf("control_revoke").empty())
                     break;
                 rig.answerProbe(i + 2);
             }
         }, ControlEndReason::expired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShareRig rig;
        PhoneControl control(rig);
        rig.startSending();
        const auto token = grantOwned(rig, control);
        ASSERT_TRUE(token);
        EXPECT_FALSE(rig.share->controlEndReason());
        c.change(rig, control);
        ASSERT_EQ(rig.sentOf("control_revoke").size(), 1u);
        EXPECT_EQ(rig.share->controlEndReason(), c.reason);
        EXPECT_FALSE(rig.share->remainingInputLifetime());
        EXPECT_FALSE(rig.receive(remoteInput(rig, *token, 1, "text", Json{{"text", "a"}})));
        EXPECT_EQ(rig.share->state(), HostShareState::sending) << "the video goes on";
        EXPECT_FALSE(rig.share->controlCleanupPending());
    }
}

TEST(HostScreenShareTest, ThePhoneReleasesControl)
{
    ShareRig rig;
    PhoneControl control(rig);
    rig.startSending();
    SharedResult<bool> nativeRevoke;
    rig.capture->prepareSession = [&](ScriptedInputSession& s) { s.revokeGate = nativeRevoke; };
    const auto token = grantOwned(rig, control);
    ASSERT_TRUE(token);

    // Wrong token or generation: no answer at all.
    EXPECT_FALSE(rig.receive(controlRelease(rig, randomId(), 1)));
    EXPECT_FALSE(rig.receive(controlRelease(rig, *token, 2)));
    EXPECT_TRUE(rig.sentOf("control_release_result").empty());
    EXPECT_TRUE(rig.share->remainingInputLifetime()) << "a wrong release changes nothing";

    // The right one: answered once the host confirmed and the borrowed input went back.
    auto release = rig.share->receive(controlRelease(rig, *token, 1));
    EXPECT_TRUE(rig.sentOf("control_release_result").empty());
    EXPECT_FALSE(rig.share->canGrantControl()) << "no grant while the phone's release runs";
    EXPECT_FALSE(grantOwned(rig, control));
    nativeRevoke.resolve(true);
    EXPECT_TRUE(runTask(std::move(release)));
    ASSERT_EQ(rig.sentOf("control_release_result").size(), 1u);
    EXPECT_EQ(rig.sentOf("control_release_result")[0],
              (Json{{"type", "control_release_result"}, {"epoch", rig.epoch}, {"source", rig.source},
                    {"revision", 1}, {"token", *token}, {"generation", 1}, {"cleaned", true}}));
    EXPECT_EQ(rig.share->controlEndReason(), remote::ControlEndReason::phoneReleased);
    EXPECT_FALSE(control.guard.externalLease());
    // Repeated: carried out and answered again.
    EXPECT_TRUE(rig.receive(controlRelease(rig, *token, 1)));
    EXPECT_EQ(rig.sentOf("control_release_result").size(), 2u);
}

TEST(HostScreenShareTest, AReleaseThatCannotCleanUpIsAnsweredFalse)
{
    ShareRig rig;
    PhoneControl control(rig);
    rig.startSending();
    rig.capture->prepareSession = [](ScriptedInputSession& s) { s.revokeAnswer = false; };
    const auto token = grantOwned(rig, control);
    ASSERT_TRUE(token);
    EXPECT_FALSE(rig.receive(controlRelease(rig, *token, 1)));
    ASSERT_EQ(rig.sentOf("control_release_result").size(), 1u);
    EXPECT_EQ(rig.sentOf("control_release_result")[0].at("cleaned"), false);
    EXPECT_TRUE(control.guard.externalLease()) << "kept while the host holds input";
    EXPECT_EQ(rig.share->state(), HostShareState::sending);
}

TEST(HostScreenShareTest, LateReleasesOfTheLast32GenerationsAreAnswered)
{
    ShareRig rig;
    PhoneControl control(rig);
    rig.startSending();
    std::vector<std::string> tokens;
    for (int i = 0; i < 35; ++i) {
        control.heartbeat();
        const auto token = grantOwned(rig, control);
        ASSERT_TRUE(token) << "grant " << i + 1;
        tokens.push_back(*token);
        ASSERT_TRUE(rig.share->revokeControl());
        rig.clock.advance(200 * kMs);
        ASSERT_TRUE(rig.answerProbe(i + 2));
    }
    // Generation 35 is current; 2..34 were remembered as later grants began, only the newest 32 (3..34) stay.
    EXPECT_EQ(rig.share->controlGeneration(), 35);
    EXPECT_FALSE(rig.receive(controlRelease(rig, tokens[1], 2))) << "forgotten";
    EXPECT_TRUE(rig.sentOf("control_release_result").empty());
    EXPECT_TRUE(rig.receive(controlRelease(rig, tokens[2], 3)));
    EXPECT_TRUE(rig.receive(controlRelease(rig, tokens[33], 34)));
    EXPECT_FALSE(rig.receive(controlRelease(rig, tokens[3], 3))) << "another generation's token";
    EXPECT_EQ(rig.sentOf("control_release_result").size(), 2u);
    for (const auto& result : rig.sentOf("control_release_result"))
        EXPECT_EQ(result.at("cleaned"), true);
}

TEST(HostScreenShareTest, ARevokeDuringADispatchRefusesThatInput)
{
    ShareRig rig;
    PhoneControl control(rig);
    rig.startSending();
    SharedResult<void> dispatch;
    rig.capture->prepareSession = [&](ScriptedInputSession& s) { s.dispatchGate = dispatch; };
    const auto token = grantOwned(rig, control);
    ASSERT_TRUE(token);
    auto input = rig.share->receive(remoteInput(rig, *token, 1, "point", Json{{"x", 2000}, {"y", 10}}));
    EXPECT_TRUE(rig.share->revokeControl());
    dispatch.resolve();
    EXPECT_FALSE(runTask(std::move(input)));
    const auto results = rig.sentOf("input_result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].at("accepted"), false);
    EXPECT_TRUE(rig.close());
}

TEST(HostScreenShareTest, AControlGrantThatCannotBeSentFailsTheShare)
{
    ShareRig rig;
    PhoneControl control(rig);
    rig.startSending();
    rig.sendHooks["control_grant"] = [](const Json&) { return false; };
    EXPECT_FALSE(grantOwned(rig, control));
    rig.settle();
    EXPECT_EQ(rig.share->failure(), HostShareError::media);
    EXPECT_EQ(rig.share->state(), HostShareState::failed);
    EXPECT_TRUE(rig.share->released());
    EXPECT_FALSE(control.guard.externalLease());
    EXPECT_EQ(rig.capture->sessions.at(0)->revokeCalls, 1);
}

TEST(HostScreenShareTest, AControlRevokeThatCannotBeSentFailsTheShare)
{
    ShareRig rig;
    PhoneControl control(rig);
    rig.startSending();
    ASSERT_TRUE(grantOwned(rig, control));
    rig.sendHooks["control_revoke"] = [](const Json&) { return false; };
    rig.share->revokeControl();
    rig.settle();
    EXPECT_EQ(rig.share->failure(), HostShareError::media);
    EXPECT_TRUE(rig.share->released());
    EXPECT_FALSE(control.guard.externalLease());
}

// The phone's line ends while the phone holds control: the session host ends the phone's
// signalling, then takes back the desktop input the phone held, and that take-back revokes the
// grant, whose "control_revoke" has no line left to go out on. Told of the end first (as the
// workspace tells it), the share writes nothing more and ends as a stop; not told, the notice that
// cannot go out is the share's own media failure, as for a line that still runs.
TEST(HostScreenShareTest, ThePhonesLineEndingWhileItControlsEndsTheShareWithoutAFailure)
{
    struct Case {
        const char* name;
        bool toldFirst;
        std::optional<HostShareError> failure;
        int attempts; // sends tried on the gone line
    } cases[] = {
        {"told the signalling ended before the take-back", true, std::nullopt, 0},
        {"not told", false, HostShareError::media, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShareRig rig;
        PhoneControl control(rig);
        rig.startSending();
        const auto token = grantOwned(rig, control);
        ASSERT_TRUE(token);
        int attempts = 0;
        for (const char* type : {"control_revoke", "frame_probe", "input_result", "control_grant"})
            rig.sendHooks[type] = [&attempts](const Json&) {
                ++attempts;
                return false;
            };
        if (c.toldFirst)
            rig.share->signalsEnded();
        control.guard.disconnect(rig.session);
        rig.settle();
        // The probe timer runs on too, before the owner's close comes.
        rig.clock.advance(HostScreenShare::kProbeIntervalMicros);
        EXPECT_EQ(rig.share->failure(), c.failure);
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(rig.share->controlEndReason(), remote::ControlEndReason::inputLost);
        EXPECT_FALSE(control.guard.externalLease());
        EXPECT_TRUE(rig.close());
        EXPECT_EQ(rig.share->failure(), c.failure) << "the close leaves it as it was";
        EXPECT_TRUE(rig.share->released());
        EXPECT_EQ(rig.stops, 1);
    }
}

// What the share does by itself after its line ended is still its own: a capture that fails is a
// capture failure, a peer that stops or a send that fails is not.
TEST(HostScreenShareTest, AfterTheLineEndedOnlyTheCaptureOrTheCleanupCanStillFail)
{
    struct Case {
        const char* name;
        std::function<void(ShareRig&)> act;
        std::optional<HostShareError> failure;
    } cases[] = {
        {"capture lost", [](ShareRig& rig) { rig.capture->stopCapture("sourceUnavailable"); }, HostShareError::capture},
        {"peer stopped", [](ShareRig& rig) { rig.peer->failWith(RemotePeerError::transport); }, std::nullopt},
        {"probe not sent", [](ShareRig& rig) { rig.clock.advance(HostScreenShare::kProbeIntervalMicros); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShareRig rig;
        rig.startSending();
        rig.share->signalsEnded();
        c.act(rig);
        rig.settle();
        EXPECT_TRUE(rig.share->closing());
        EXPECT_EQ(rig.share->failure(), c.failure);
        EXPECT_EQ(rig.stops, 1);
        EXPECT_TRUE(rig.close());
    }
}

TEST(HostScreenShareTest, ACallersFailingReleaseStepKeepsCleanupPendingUntilItSucceeds)
{
    ShareRig rig;
    rig.startSending();
    bool releaseOk = false;
    int releaseCalls = 0;
    const auto token = runTask(rig.share->grantControl([] { return true; }, [&]() -> bool {
        ++releaseCalls;
        if (releaseCalls == 1)
            throw std::runtime_error("input still held");
        return releaseOk;
    }));
    ASSERT_TRUE(token);
    EXPECT_FALSE(rig.share->revokeControl());
    // The gateway's close and the revoke each ran the release (the first threw).
    EXPECT_EQ(releaseCalls, 2);
    EXPECT_TRUE(rig.share->controlCleanupPending());
    EXPECT_FALSE(runTask(rig.share->grantControl([] { return true; }, [] { return true; })));
    // The probe's tick retries the release; the phone was told once.
    rig.clock.advance(200 * kMs);
    EXPECT_EQ(releaseCalls, 3);
    EXPECT_TRUE(rig.share->controlCleanupPending());
    ASSERT_TRUE(rig.answerProbe(2));
    releaseOk = true;
    rig.clock.advance(200 * kMs);
    EXPECT_EQ(releaseCalls, 4);
    EXPECT_FALSE(rig.share->controlCleanupPending());
    EXPECT_EQ(rig.sentOf("control_revoke").size(), 1u);
    ASSERT_TRUE(rig.answerProbe(3));
    EXPECT_TRUE(runTask(rig.share->grantControl([] { return true; }, [] { return true; })));
    EXPECT_EQ(rig.share->controlGeneration(), 2);
}


// --- with the real capture controller and capture client ----------------------------------------

using core::EncodableList;
using core::EncodableMap;
using core::EncodableValue;

// The host program's end of the capture channel: one 1280×720 screen at (1920, 0) on a
// 3200×1080 desktop; every call is recorded with its arguments and answered as the host would.
class CaptureHostOnChannel {
public:
    CaptureHostOnChannel()
    {
        channel.setMethodCallHandler([this](const core::MethodCall& call, std::unique_ptr<core::MethodResult> result) {
            calls.push_back({call.method, call.arguments.as<EncodableMap>() ? *call.arguments.as<EncodableMap>()
                                                                             : EncodableMap{}});
            const EncodableMap& args = calls.back().second;
            const auto text = [&](const char* key) {
                const auto it = args.find(EncodableValue(key));
                return it != args.end() && it->second.as<std::string>() ? *it->second.as<std::string>() : std::string();
            };
            if (call.method == "quenloPrepareScreens") {
                EncodableMap screen{{"id", sourceId}, {"name", "Display 2"}, {"width", 1280}, {"height", 720}};
                result->success(EncodableMap{{"scope", text("scope")}, {"sources", EncodableList{screen}}});
            } else if (call.method == "quenloCaptureScreen") {
                EncodableMap settings{{"width", 1280}, {"height", 720}};
                EncodableMap track{{"id", "screen-track"}, {"label", "Display 2"}, {"kind", "video"},
                                   {"enabled", true},      {"settings", settings}};
                EncodableMap stream{{"streamId", "screen-stream"}, {"ownerTag", "local"},
                                    {"audioTracks", EncodableList{}}, {"videoTracks", EncodableList{track}}};
                EncodableMap screenRect{{"left", 1920}, {"top", 0}, {"width", 1280}, {"height", 720}};
                EncodableMap desktopRect{{"left", 0}, {"top", 0}, {"width", 3200}, {"height", 1080}};
                result->success(EncodableMap{{"scope", text("scope")},
                                             {"sourceId", text("sourceId")},
                                             {"stream", stream},
                                             {"geometry", EncodableMap{{"screen", screenRect}, {"desktop", desktopRect}}}});
            } else if (call.method == "quenloScreenStatus") {
                result->success(EncodableMap{{"scope", text("scope")}, {"sourceId", text("sourceId")}, {"alive", true}});
            } else if (call.method == "quenloInputClock") {
                result->success(EncodableValue(std::int64_t{5'000'000}));
            } else {
                result->success(EncodableValue(true));
            }
        });
    }
    ~CaptureHostOnChannel() { channel.setMethodCallHandler({}); }

    int count(const std::string& method) const
    {
        return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == method; }));
    }
    const EncodableMap& last(const std::string& method) const
    {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (it->first == method)
                return it->second;
        }
        throw std::runtime_error("no such call");
    }
    static EncodableValue entry(const EncodableMap& map, const char* key)
    {
        const auto it = map.find(EncodableValue(key));
        return it == map.end() ? EncodableValue() : it->second;
    }

    core::BinaryMessenger messenger;
    core::MethodChannel channel{messenger, remote::kCaptureChannelName};
    std::string sourceId = std::string(32, 'c');
    std::vector<std::pair<std::string, EncodableMap>> calls;
};

class PublishedScreenStream final : public remote::CaptureMediaStream {
public:
    explicit PublishedScreenStream(std::shared_ptr<rtc::MediaStream> plugin = nullptr) : plugin_(std::move(plugin)) {}
    std::string streamId() const override { return "screen-stream"; }
    std::size_t videoTrackCount() const override { return 1; }
    std::size_t audioTrackCount() const override { return 0; }
    QCoro::Task<void> stopTrack(std::size_t) override { co_return; }
    QCoro::Task<void> dispose() override { co_return; }
    std::shared_ptr<rtc::MediaStream> plugin() const override { return plugin_; }

private:
    std::shared_ptr<rtc::MediaStream> plugin_;
};

QCoro::Task<bool> awaitResult(SharedResult<bool> result)
{
    co_return co_await result;
}

TEST(HostScreenShareOnCaptureChannelTest, OnlyTheDesktopUsersActsReachTheHostProgram)
{
    FakeClock clock;
    CaptureHostOnChannel host;
    remote::CaptureWebRtc webrtc;
    webrtc.initialize = []() -> QCoro::Task<void> { co_return; };
    webrtc.nativeStream = [](const EncodableMap&) -> remote::CaptureStream {
        return std::make_shared<PublishedScreenStream>();
    };
    auto backend = remote::WindowsScopedCaptureBackend::create(host.messenger, clock, webrtc);

    // The picker lists the screens: the one prepare, on the desktop user's opening of it.
    const auto screens = runTask(backend->screens());
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(CaptureHostOnChannel::entry(host.last("quenloPrepareScreens"), "ownerOpenedPicker"), EncodableValue(true));

    const std::string session = "phone-1";
    const std::string epoch = randomId();
    std::shared_ptr<ScriptedPeer> peer;
    std::vector<Json> sent;
    int stops = 0;
    auto capture = std::make_shared<remote::ControllerShareCapture>(
        remote::ScreenCaptureController::create(backend, VideoQuality::detail, clock));
    auto share = std::make_unique<HostScreenShare>(
        capture,
        [&](const std::string&, const std::string& peerEpoch, VideoQuality, SharePeerCallbacks callbacks) {
            peer = std::make_shared<ScriptedPeer>(peerEpoch, std::move(callbacks));
            return peer;
        },
        epoch, [] {}, [&](const std::string&) { ++stops; }, VideoQuality::detail,
        [&](const Json& message) {
            sent.push_back(message);
            return true;
        },
        session, host.sourceId, clock);
    const std::string token = randomId();
    const auto phoneMessages = [&] {
        return std::vector<Json>{
            {{"type", "offer"}, {"sdp", "v=0\r\n"}},
            {{"type", "answer"}, {"sdp", "v=0\r\n"}},
            {{"type", "ice"}, {"candidate", ""}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}},
            {{"type", "frame_probe"}, {"nonce", randomId()}},
            {{"type", "frame_receipt"}, {"nonce", randomId()}, {"decodedCount", 1}},
            {{"type", "screen_info"}, {"epoch", epoch}, {"source", host.sourceId}, {"revision", 1},
             {"geometry", screenGeometry()->toMap()}},
            {{"type", "control_grant"}, {"epoch", epoch}, {"source", host.sourceId}, {"revision", 1},
             {"token", token}, {"generation", 1}},
            {{"type", "control_revoke"}, {"epoch", epoch}, {"generation", 1}},
            {{"type", "remote_input"}, {"epoch", epoch}, {"source", host.sourceId}, {"revision", 1}, {"token", token},
             {"sequence", 1}, {"command", "point"}, {"payload", {{"x", 2000}, {"y", 10}}}},
            {{"type", "input_result"}, {"epoch", epoch}, {"source", host.sourceId}, {"revision", 1},
             {"token", token}, {"sequence", 1}, {"accepted", true}},
            {{"type", "control_release"}, {"epoch", epoch}, {"source", host.sourceId}, {"revision", 1},
             {"token", token}, {"generation", 1}},
            {{"type", "control_release_result"}, {"epoch", epoch}, {"source", host.sourceId}, {"revision", 1},
             {"token", token}, {"generation", 1}, {"cleaned", true}},
        };
    };
    const auto deliverAll = [&] {
        for (const auto& message : phoneMessages())
            runTask(share->receive(message));
        for (int i = 0; i < 8; ++i)
            QCoreApplication::processEvents();
    };

    // Before the desktop user chose: no capture.
    deliverAll();
    EXPECT_EQ(host.count("quenloPrepareScreens"), 1);
    EXPECT_EQ(host.count("quenloCaptureScreen"), 0);

    // The choice starts the capture, with the owner's confirmation and the preset.
    sent.clear();
    ASSERT_TRUE(runTask(awaitResult(share->start())));
    ASSERT_EQ(host.count("quenloCaptureScreen"), 1);
    const EncodableMap& captureCall = host.last("quenloCaptureScreen");
    EXPECT_EQ(CaptureHostOnChannel::entry(captureCall, "ownerConfirmed"), EncodableValue(true));
    EXPECT_EQ(CaptureHostOnChannel::entry(captureCall, "quality"), EncodableValue("detail"));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].at("type"), "screen_info");
    EXPECT_EQ(sent[0].at("geometry").at("screen").at("left"), 1920);
    peer->connect();
    peer->encoded(1);
    EXPECT_EQ(share->state(), HostShareState::sending);
    EXPECT_EQ(capture->controller()->state(), remote::ScreenCaptureState::live);

    // The phone watches and sends everything it can: still nothing prepared, captured or granted.
    const auto probe = [&] {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
            if (it->at("type") == "frame_probe")
                return it->at("nonce").get<std::string>();
        }
        return std::string();
    };
    ASSERT_TRUE(runTask(share->receive(Json{{"type", "frame_receipt"}, {"nonce", probe()}, {"decodedCount", 1}})));
    deliverAll();
    EXPECT_EQ(host.count("quenloPrepareScreens"), 1);
    EXPECT_EQ(host.count("quenloCaptureScreen"), 1);
    EXPECT_EQ(host.count("quenloGrantInput"), 0);
    EXPECT_EQ(host.count("quenloMoveInput") + host.count("quenloDispatchInput"), 0);
    EXPECT_EQ(share->state(), HostShareState::sending);

    // The desktop user's grant: one input grant with the owner's confirmation, for this token.
    PhoneControlOn control(clock, session);
    const auto granted = runTask(share->grantOwnedControl(control.guard));
    ASSERT_TRUE(granted);
    ASSERT_EQ(host.count("quenloGrantInput"), 1);
    const EncodableMap& grantCall = host.last("quenloGrantInput");
    EXPECT_EQ(CaptureHostOnChannel::entry(grantCall, "ownerConfirmed"), EncodableValue(true));
    EXPECT_EQ(CaptureHostOnChannel::entry(grantCall, "controlToken"), EncodableValue(*granted));
    const auto generation = CaptureHostOnChannel::entry(grantCall, "generation");
    EXPECT_TRUE(generation == EncodableValue(std::int32_t{1}) || generation == EncodableValue(std::int64_t{1}));

    // The phone's point lands on the host as a desktop pixel with a deadline.
    const Json point = {{"type", "remote_input"}, {"epoch", epoch}, {"source", host.sourceId}, {"revision", 1},
                        {"token", *granted}, {"sequence", 1}, {"command", "point"}, {"payload", {{"x", 2000}, {"y", 10}}}};
    EXPECT_TRUE(runTask(share->receive(point)));
    ASSERT_EQ(host.count("quenloMoveInput"), 1);
    const auto x = CaptureHostOnChannel::entry(host.last("quenloMoveInput"), "x");
    EXPECT_TRUE(x == EncodableValue(std::int32_t{2000}) || x == EncodableValue(std::int64_t{2000}));

    // Revoked: the host is asked to release input, and the borrowed input goes back once it did.
    share->revokeControl();
    pumpUntil([&] { return !share->controlCleanupPending() && !control.guard.externalLease(); });
    EXPECT_EQ(host.count("quenloRevokeInput"), 1);
    EXPECT_FALSE(control.guard.externalLease());

    // Close frees the scope on the host.
    auto closing = share->close();
    EXPECT_TRUE(runTask(awaitResult(closing), clock));
    EXPECT_EQ(host.count("quenloCancelScreens"), 1);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(share->state(), HostShareState::closed);
    EXPECT_EQ(host.count("quenloPrepareScreens"), 1);
    EXPECT_EQ(host.count("quenloCaptureScreen"), 1);
    EXPECT_EQ(host.count("quenloGrantInput"), 1);
}


// The share over the real capture controller and the real screen peer (on a scripted peer
// connection): offer, answer, connection, encoded frames, failure and release.
struct RealPartsRig {
    FakeClock clock;
    CaptureHostOnChannel host;
    FakeConnectionFactory connections;
    std::shared_ptr<remote::WindowsScopedCaptureBackend> backend;
    std::shared_ptr<remote::ControllerShareCapture> capture;
    std::unique_ptr<HostScreenShare> share;
    std::string epoch = randomId();
    std::vector<Json> sent;
    int stops = 0;

    RealPartsRig()
    {
        remote::CaptureWebRtc webrtc;
        webrtc.initialize = []() -> QCoro::Task<void> { co_return; };
        webrtc.nativeStream = [](const EncodableMap&) -> remote::CaptureStream {
            return std::make_shared<PublishedScreenStream>(
                FakeStream::video("screen-track", Json{{"width", 1280}, {"height", 720}}));
        };
        backend = remote::WindowsScopedCaptureBackend::create(host.messenger, clock, webrtc);
        runTask(backend->screens());
        capture = std::make_shared<remote::ControllerShareCapture>(
            remote::ScreenCaptureController::create(backend, VideoQuality::balanced, clock));
        share = std::make_unique<HostScreenShare>(
            capture, remote::remotePeerFactory(capture, clock, [this] { return connections.create(); }), epoch,
            [] {}, [this](const std::string&) { ++stops; }, VideoQuality::balanced,
            [this](const Json& message) {
                sent.push_back(message);
                return true;
            },
            "phone-1", host.sourceId, clock);
    }
    ~RealPartsRig()
    {
        share.reset();
        for (int i = 0; i < 4; ++i)
            clock.advance(0);
    }
    std::vector<std::string> types() const
    {
        std::vector<std::string> found;
        for (const auto& message : sent)
            found.push_back(message.at("type").get<std::string>());
        return found;
    }
    void encoded(std::int64_t frames)
    {
        connections.last().stats = {rtc::StatsReport{
            "RTCOutboundRTPVideoStream_1", "outbound-rtp",
            Json{{"kind", "video"}, {"framesEncoded", frames}, {"frameWidth", 1280}, {"frameHeight", 720}}}};
    }
};

TEST(HostScreenShareOnCaptureChannelTest, TheRealPeerCarriesTheVideoUntilTheShareCloses)
{
    RealPartsRig rig;
    ASSERT_TRUE(runTask(awaitResult(rig.share->start())));
    EXPECT_EQ(rig.types(), (std::vector<std::string>{"screen_info", "offer"}));
    EXPECT_EQ(rig.sent[1].at("sdp"), fakeVideoOffer());
    EXPECT_EQ(rig.share->state(), HostShareState::negotiating);

    EXPECT_TRUE(runTask(rig.share->receive(Json{{"type", "answer"}, {"sdp", fakeVideoAnswer()}})));
    rig.connections.last().fireState(rtc::PeerConnectionState::connected);
    ASSERT_TRUE(rig.share->peer()->connected());
    EXPECT_EQ(rig.types().back(), "frame_probe") << "probes start once the peer is connected";
    EXPECT_EQ(rig.share->state(), HostShareState::negotiating);

    rig.encoded(2);
    rig.clock.advance(250 * kMs);
    EXPECT_EQ(rig.capture->controller()->state(), remote::ScreenCaptureState::live);
    EXPECT_EQ(rig.share->state(), HostShareState::sending);

    auto closing = rig.share->close();
    EXPECT_TRUE(runTask(awaitResult(closing), rig.clock));
    EXPECT_EQ(rig.stops, 1);
    EXPECT_EQ(rig.connections.journal->count("close"), 1u);
    EXPECT_EQ(rig.connections.journal->count("dispose"), 1u);
    EXPECT_EQ(rig.host.count("quenloCancelScreens"), 1);
    EXPECT_FALSE(rig.share->failure());
}

TEST(HostScreenShareOnCaptureChannelTest, APeerFailureEndsTheShareWithTheHelpItNeeds)
{
    struct Case {
        const char* name;
        std::function<void(RealPartsRig&)> act;
        RemotePeerError peer;
    };
    const Case cases[] = {
        {"a second answer", [](RealPartsRig& rig) {
             rig.share->receive(Json{{"type", "answer"}, {"sdp", fakeVideoAnswer()}});
             rig.share->receive(Json{{"type", "answer"}, {"sdp", fakeVideoAnswer()}});
         }, RemotePeerError::protocol},
        {"the transport fails", [](RealPartsRig& rig) {
             rig.share->receive(Json{{"type", "answer"}, {"sdp", fakeVideoAnswer()}});
             rig.connections.last().fireState(rtc::PeerConnectionState::failed);
         }, RemotePeerError::transport},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RealPartsRig rig;
        ASSERT_TRUE(runTask(awaitResult(rig.share->start())));
        c.act(rig);
        pumpUntil([&] {
            rig.clock.advance(0);
            return rig.share->released();
        }, std::chrono::seconds(5));
        EXPECT_EQ(rig.share->state(), HostShareState::failed);
        EXPECT_EQ(rig.share->failure(), HostShareError::media);
        EXPECT_EQ(rig.share->peerFailure(), c.peer);
        EXPECT_EQ(rig.share->supportCode(), "RD-HOST-MEDIA");
        EXPECT_TRUE(rig.share->released());
        EXPECT_EQ(rig.stops, 1);
        EXPECT_EQ(rig.host.count("quenloCancelScreens"), 1);
    }
}

} // namespace
} // namespace quenlo::test
