// Remote input on the captured screen, end to end on a real X server: grants, the host clock,
// absolute moves that land on the exact pixel, keys, text and wheel reaching an X client window,
// held keys released once the last deadline passed, and the authority rules.
#include "capture/capture_test_support.h"
#include "remote_capture/windows_capture_coordinator.h"
#include "support/run_task.h"
#include "support/x_client_window.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace quenlo::test {
namespace {

using core::EncodableMap;
using core::EncodableValue;
using core::MethodReply;

const std::string kInputToken = std::string(48, '7');
const std::string kToken2 = std::string(40, '7') + "abcdef01";

class RemoteInputXvfb : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        if (!sharedXvfbDisplay(&error))
            GTEST_SKIP() << "no X server for this test: " << error;
        coordinator = std::make_unique<host::WindowsCaptureCoordinator>(&messenger, &instance, instance.GetTaskPoster(), true);
        channel = std::make_unique<core::MethodChannel>(messenger, host::kCaptureChannelName);
        window = std::make_unique<XClientWindow>(nullptr, 100, 100, 400, 300);
        auto prepared = call("quenloPrepareScreens", {{"scope", kScope}, {"ownerOpenedPicker", true}});
        ASSERT_TRUE(prepared.isSuccess()) << prepared.errorCode;
        source = valueAs<std::string>(valueAs<core::EncodableList>(prepared.value, "sources").at(0), "id");
        auto captured = call("quenloCaptureScreen", {{"scope", kScope}, {"sourceId", source}, {"ownerConfirmed", true}, {"quality", "detail"}});
        ASSERT_TRUE(captured.isSuccess()) << captured.errorCode;
        ASSERT_TRUE(pumpUntil([&] { return instance.sink->count() > 0; }));
    }

    void TearDown() override
    {
        if (channel)
            call("quenloCancelScreens", {{"scope", kScope}});
    }

    MethodReply call(const std::string& method, EncodableMap arguments)
    {
        auto reply = callChannel(*channel, method, EncodableValue(std::move(arguments)));
        if (!reply)
            throw std::runtime_error("no reply to " + method);
        return *reply;
    }
    bool yes(const MethodReply& r) { return r.isSuccess() && r.value == EncodableValue(true); }

    // Looks at the server's keyboard until no key is down. A key seen up while the host clock,
    // read after the look, is still before `deadline` was let go too early; a look read at or
    // after it decides nothing, so a busy machine lets the test see less, never fail.
    void expectKeysHeldUntil(std::int64_t deadline)
    {
        std::int64_t earlyAt = -1;
        const bool released = pumpUntil(
            [&] {
                const bool up = !window->anyKeyDown();
                const std::int64_t at = clock(1);
                if (up && at < deadline && earlyAt < 0)
                    earlyAt = at;
                return up;
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(released) << "a held key was never let go";
        EXPECT_LT(earlyAt, 0) << "a key was let go " << deadline - earlyAt << " us before its deadline";
    }

    MethodReply grant(std::int64_t generation, const std::string& token = kInputToken)
    {
        return call("quenloGrantInput", {{"scope", kScope}, {"sourceId", source}, {"generation", generation},
                                         {"controlToken", token}, {"ownerConfirmed", true}});
    }
    MethodReply revoke(std::int64_t generation)
    {
        return call("quenloRevokeInput", {{"scope", kScope}, {"sourceId", source}, {"generation", generation}});
    }
    // A revoke answers false while the capture thread still holds input work (jobs refused by
    // the end of the authority are drained between frames); the application asks again.
    bool revokeSettled(std::int64_t generation)
    {
        return pumpUntil([&] { return yes(revoke(generation)); }, std::chrono::seconds(5));
    }
    std::int64_t clock(std::int64_t generation, const std::string& token = kInputToken)
    {
        auto r = call("quenloInputClock", {{"scope", kScope}, {"sourceId", source}, {"generation", generation}, {"controlToken", token}});
        const auto* value = r.value.as<std::int64_t>();
        return value ? *value : -1;
    }
    // An action carries a deadline on the host's input clock, read just before it, and the host
    // refuses one that arrives past it: the subject of these checks is that lateness limit of the
    // program itself. The 500 ms given is what a phone's input gets; a machine that takes longer
    // from the clock's read to the injection makes the action late, and "refused" is then the
    // truthful answer, so such a failure is the limit at work, not the test's timing.
    MethodReply move(std::int64_t generation, std::int64_t sequence, std::int64_t x, std::int64_t y, std::int64_t deadlineFromNow = 500'000)
    {
        const std::int64_t now = clock(generation);
        return call("quenloMoveInput", {{"scope", kScope}, {"sourceId", source}, {"generation", generation}, {"controlToken", kInputToken},
                                        {"sequence", sequence}, {"x", x}, {"y", y}, {"deadlineUs", now + deadlineFromNow}});
    }
    MethodReply dispatch(std::int64_t generation, std::int64_t sequence, const std::string& command, EncodableMap payload,
                         std::int64_t deadlineFromNow = 500'000)
    {
        const std::int64_t now = clock(generation);
        return call("quenloDispatchInput", {{"scope", kScope}, {"sourceId", source}, {"generation", generation}, {"controlToken", kInputToken},
                                            {"sequence", sequence}, {"command", command}, {"payload", payload},
                                            {"deadlineUs", now + deadlineFromNow}});
    }

    core::BinaryMessenger messenger;
    RecordingSharedInstance instance;
    std::unique_ptr<host::WindowsCaptureCoordinator> coordinator;
    std::unique_ptr<core::MethodChannel> channel;
    std::unique_ptr<XClientWindow> window;
    std::string source;
};

TEST_F(RemoteInputXvfb, MovesKeysTextAndWheelReachTheDesktop)
{
    ASSERT_TRUE(yes(grant(1)));
    EXPECT_GT(clock(1), 0);
    EXPECT_TRUE(call("quenloInputClock", {{"scope", kScope}, {"sourceId", source}, {"generation", 1}, {"controlToken", kToken2}}).value
                == EncodableValue(false));

    std::int64_t seq = 0;
    for (auto [x, y] : {std::pair{150, 170}, {1279, 799}, {0, 0}, {640, 400}, {333, 211}}) {
        ASSERT_TRUE(yes(move(1, ++seq, x, y))) << x << "," << y;
        EXPECT_EQ(window->pointer(), std::make_pair(x, y));
    }
    ASSERT_TRUE(yes(move(1, ++seq, 300, 250)));
    ASSERT_TRUE(yes(dispatch(1, ++seq, "key", {{"key", "A"}, {"down", true}})));
    ASSERT_TRUE(yes(dispatch(1, ++seq, "key", {{"key", "A"}, {"down", false}})));
    ASSERT_TRUE(yes(dispatch(1, ++seq, "text", {{"text", "h\xc3\xa9!"}})));
    window->waitFor([&](const auto&) { return window->typedText() == "ah\xc3\xa9!"; });
    EXPECT_EQ(window->typedText(), "ah\xc3\xa9!");
    ASSERT_TRUE(yes(dispatch(1, ++seq, "scroll", {{"ticks", 1.0}})));
    ASSERT_TRUE(yes(dispatch(1, ++seq, "button", {{"button", "left"}, {"down", true}})));
    ASSERT_TRUE(yes(dispatch(1, ++seq, "button", {{"button", "left"}, {"down", false}})));
    const auto& events = window->waitFor([](const auto& e) {
        return std::count_if(e.begin(), e.end(), [](const XInputEvent& ev) { return ev.kind == XInputEvent::Kind::buttonRelease; }) >= 2;
    });
    std::vector<unsigned> buttons;
    for (const auto& e : events)
        if (e.kind == XInputEvent::Kind::buttonPress)
            buttons.push_back(e.button);
    EXPECT_EQ(buttons, (std::vector<unsigned>{4, 1}));

    // Payload checks happen before anything is queued.
    for (auto [command, payload] : std::vector<std::pair<std::string, EncodableMap>>{
             {"text", {{"text", std::string(33, 'x')}}},
             {"key", {{"key", "ctrl"}, {"down", true}}},
             {"hold", {{"extra", true}}},
             {"scroll", {{"ticks", 10.5}}},
             {"key", {{"key", "A"}}}}) {
        EXPECT_EQ(dispatch(1, ++seq, command, payload).errorCode, "input_arguments_invalid") << command;
    }
    // A pixel just outside the captured monitor: no move record, the authority ends.
    EXPECT_TRUE(move(1, ++seq, 1280, 10).value == EncodableValue(false));
    EXPECT_TRUE(move(1, ++seq, 10, 10).value == EncodableValue(false));
}

TEST_F(RemoteInputXvfb, HeldKeysAreReleasedAfterTheLastDeadlineUnlessAHoldExtendsIt)
{
    ASSERT_TRUE(yes(grant(1)));
    ASSERT_TRUE(yes(move(1, 1, 300, 250)));
    // Each deadline is at least the host clock read before the request plus its span.
    std::int64_t deadline = clock(1) + 200'000;
    ASSERT_TRUE(yes(dispatch(1, 2, "key", {{"key", "Shift"}, {"down", true}}, 200'000)));
    const auto pressed = [](const std::vector<XInputEvent>& e) {
        return std::any_of(e.begin(), e.end(), [](const XInputEvent& ev) { return ev.kind == XInputEvent::Kind::keyPress; });
    };
    EXPECT_TRUE(pressed(window->waitFor(pressed, std::chrono::seconds(30)))) << "the key never went down";
    expectKeysHeldUntil(deadline);
    // The authority is still open: the next action makes a fresh injector; a hold moves the
    // release past the key's own deadline.
    ASSERT_TRUE(yes(dispatch(1, 3, "key", {{"key", "Control"}, {"down", true}}, 200'000)));
    deadline = clock(1) + 900'000;
    ASSERT_TRUE(yes(dispatch(1, 4, "hold", {}, 900'000)));
    expectKeysHeldUntil(deadline);
    // A revoke releases what is held and answers true.
    ASSERT_TRUE(yes(dispatch(1, 5, "button", {{"button", "right"}, {"down", true}})));
    EXPECT_TRUE(window->anyButtonDown());
    EXPECT_TRUE(revokeSettled(1));
    EXPECT_FALSE(window->anyButtonDown());
}

TEST_F(RemoteInputXvfb, DeadlinesSequencesAndGenerations)
{
    ASSERT_TRUE(yes(grant(1)));
    EXPECT_FALSE(yes(grant(1))); // already granted
    ASSERT_TRUE(yes(move(1, 1, 10, 10, 1'000'000)));
    // Deadline now: false, and the authority is gone.
    EXPECT_TRUE(move(1, 2, 10, 10, 0).value == EncodableValue(false));
    EXPECT_TRUE(move(1, 3, 10, 10).value == EncodableValue(false));
    EXPECT_TRUE(revokeSettled(1));
    EXPECT_FALSE(yes(grant(1))); // not above the current generation
    ASSERT_TRUE(yes(grant(2)));
    // More than 1 s ahead (the host clock moves on between the two calls, so well beyond).
    EXPECT_TRUE(move(2, 1, 10, 10, 1'050'000).value == EncodableValue(false));
    // The refusal ended the authority; as after the deadline above, the next grant waits until the
    // capture thread has drained the refused work, as the application does (on a busy machine the
    // grant asked at once was refused).
    EXPECT_TRUE(revokeSettled(2));
    ASSERT_TRUE(yes(grant(3)));
    ASSERT_TRUE(yes(move(3, 5, 10, 10)));
    EXPECT_TRUE(move(3, 5, 10, 10).value == EncodableValue(false)); // a repeated sequence ends it
    // A revoke naming 7 while 3 is current raises the generation: 7 is refused, 8 works.
    EXPECT_TRUE(revokeSettled(7));
    EXPECT_FALSE(yes(grant(7)));
    ASSERT_TRUE(yes(grant(8)));
    // A revoke for another scope answers true and changes nothing.
    EXPECT_TRUE(yes(call("quenloRevokeInput", {{"scope", kOtherScope}, {"sourceId", source}, {"generation", 9}})));
    EXPECT_TRUE(yes(move(8, 1, 20, 20)));

    struct Case {
        const char* what;
        EncodableMap arguments;
        const char* code;
    };
    const Case refused[] = {
        {"consent false", {{"scope", kScope}, {"sourceId", source}, {"generation", 9}, {"controlToken", kInputToken}, {"ownerConfirmed", false}}, "input_consent_required"},
        {"consent missing", {{"scope", kScope}, {"sourceId", source}, {"generation", 9}, {"controlToken", kInputToken}}, "input_arguments_invalid"},
        {"an extra key", {{"scope", kScope}, {"sourceId", source}, {"generation", 9}, {"controlToken", kInputToken}, {"ownerConfirmed", true}, {"x", 1}}, "input_arguments_invalid"},
        {"upper-case token", {{"scope", kScope}, {"sourceId", source}, {"generation", 9}, {"controlToken", std::string(48, 'A')}, {"ownerConfirmed", true}}, "input_arguments_invalid"},
        {"generation 0", {{"scope", kScope}, {"sourceId", source}, {"generation", 0}, {"controlToken", kInputToken}, {"ownerConfirmed", true}}, "input_arguments_invalid"},
        {"generation as text", {{"scope", kScope}, {"sourceId", source}, {"generation", "9"}, {"controlToken", kInputToken}, {"ownerConfirmed", true}}, "input_arguments_invalid"},
        {"other source", {{"scope", kScope}, {"sourceId", kOtherScope}, {"generation", 9}, {"controlToken", kInputToken}, {"ownerConfirmed", true}}, "input_source_unavailable"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(call("quenloGrantInput", c.arguments).errorCode, c.code);
    }
    // A 64-bit generation on the wire is read like a 32-bit one.
    EXPECT_TRUE(yes(call("quenloRevokeInput", {{"scope", kScope}, {"sourceId", source}, {"generation", std::int64_t{9}}})));
}

} // namespace
} // namespace quenlo::test
