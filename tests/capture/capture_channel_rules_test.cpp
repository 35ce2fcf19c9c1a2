// The capture channel's refusals and monitor rules, on a fake capture port and a fake clock with
// the real coordinator and its threads, every call through the method channel.
#include "capture/capture_test_support.h"
#include "capture/fake_capture_port.h"
#include "remote_capture/windows_capture_coordinator.h"
#include "support/run_task.h"

#include <QCoreApplication>

#include <thread>

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using core::EncodableList;
using core::EncodableMap;
using core::EncodableValue;
using core::MethodReply;

class CaptureChannelRules : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = std::make_shared<FakeCapturePort>();
        port->setMonitors({FakeCapturePort::monitor(1, 0, 0, 320, 200)});
        // A still screen: one frame, then keep-alives.
        port->script = [this](const std::function<void()>&) -> std::optional<FakeFrameSpec> {
            if (gaveFrame.exchange(true))
                return std::nullopt;
            return FakeFrameSpec{320, 200, port->clock.load()};
        };
        start();
    }

    void start()
    {
        coordinator = std::make_unique<host::WindowsCaptureCoordinator>(&messenger, &instance, instance.GetTaskPoster(), true,
                                                                         port->environment(), host::CaptureInputHooks{});
        channel = std::make_unique<core::MethodChannel>(messenger, host::kCaptureChannelName);
    }

    MethodReply call(const std::string& method, EncodableValue arguments)
    {
        auto reply = callChannel(*channel, method, std::move(arguments));
        if (!reply)
            throw std::runtime_error("no reply to " + method);
        return *reply;
    }

    EncodableList prepareSources(const std::string& scope = kScope)
    {
        auto reply = call("quenloPrepareScreens", EncodableMap{{"scope", scope}, {"ownerOpenedPicker", true}});
        if (!reply.isSuccess())
            throw std::runtime_error("prepare: " + reply.errorCode);
        return valueAs<EncodableList>(reply.value, "sources");
    }

    MethodReply capture(const std::string& id, const std::string& quality = "balanced", const std::string& scope = kScope)
    {
        return call("quenloCaptureScreen",
                    EncodableMap{{"scope", scope}, {"sourceId", id}, {"ownerConfirmed", true}, {"quality", quality}});
    }

    std::shared_ptr<FakeCapturePort> port;
    std::atomic<bool> gaveFrame{false};
    core::BinaryMessenger messenger;
    RecordingSharedInstance instance;
    std::unique_ptr<host::WindowsCaptureCoordinator> coordinator;
    std::unique_ptr<core::MethodChannel> channel;
};

TEST_F(CaptureChannelRules, RefusalsBeforeAnyWork)
{
    const std::string long129(129, 'a');
    struct Case {
        const char* what;
        const char* method;
        EncodableValue arguments;
        const char* code; // empty: not implemented
    };
    const Case cases[] = {
        {"consent false", "quenloPrepareScreens", EncodableMap{{"scope", kScope}, {"ownerOpenedPicker", false}}, "capture_consent_required"},
        {"consent missing", "quenloPrepareScreens", EncodableMap{{"scope", kScope}}, "capture_consent_required"},
        {"consent as text", "quenloPrepareScreens", EncodableMap{{"scope", kScope}, {"ownerOpenedPicker", "true"}}, "capture_consent_required"},
        {"upper-case scope", "quenloPrepareScreens", EncodableMap{{"scope", "0123456789ABCDEF0123456789ABCDEF"}, {"ownerOpenedPicker", true}}, "capture_scope_invalid"},
        {"31 characters", "quenloScreenStatus", EncodableMap{{"scope", kScope.substr(1)}}, "capture_scope_invalid"},
        {"33 characters", "quenloCancelScreens", EncodableMap{{"scope", kScope + "0"}}, "capture_scope_invalid"},
        {"scope not a string", "quenloQuiesceScreen", EncodableMap{{"scope", std::int64_t{5}}}, "capture_scope_invalid"},
        {"arguments a list", "quenloPrepareScreens", EncodableList{kScope, true}, "capture_scope_invalid"},
        {"129-byte scope reads empty", "quenloPrepareScreens", EncodableMap{{"scope", long129}, {"ownerOpenedPicker", true}}, "capture_scope_invalid"},
        {"unknown method, bad arguments", "quenloPrepareScreen", EncodableList{}, ""},
        {"no lease", "quenloCaptureScreen", EncodableMap{{"scope", kScope}, {"sourceId", kOtherScope}, {"ownerConfirmed", true}, {"quality", "detail"}}, "capture_source_unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = call(c.method, c.arguments);
        if (*c.code == 0) {
            EXPECT_EQ(reply.kind, MethodReply::Kind::notImplemented);
            continue;
        }
        ASSERT_TRUE(reply.isError());
        EXPECT_EQ(reply.errorCode, c.code);
        EXPECT_EQ(reply.errorMessage, "Windows screen capture is unavailable.");
        EXPECT_TRUE(reply.errorDetails.isNull());
    }
    // Nothing above made a lease; quiesce and cancel of a scope that is not current answer true.
    EXPECT_TRUE(call("quenloCancelScreens", EncodableMap{{"scope", kScope}}).value == EncodableValue(true));
    EXPECT_TRUE(call("quenloQuiesceScreen", EncodableMap{{"scope", kScope}}).value == EncodableValue(true));
    EXPECT_EQ(prepareSources().size(), 1u);
}

TEST_F(CaptureChannelRules, BusyScopesAndTheSourceChecks)
{
    const auto sources = prepareSources();
    ASSERT_EQ(sources.size(), 1u);
    const std::string id = valueAs<std::string>(sources[0], "id");
    EXPECT_EQ(call("quenloPrepareScreens", EncodableMap{{"scope", kScope}, {"ownerOpenedPicker", true}}).errorCode, "capture_busy");
    EXPECT_EQ(call("quenloPrepareScreens", EncodableMap{{"scope", kOtherScope}, {"ownerOpenedPicker", true}}).errorCode, "capture_busy");

    std::string upper = id;
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* what;
        EncodableMap arguments;
        const char* code;
    };
    const Case refused[] = {
        {"other scope", {{"scope", kOtherScope}, {"sourceId", id}, {"ownerConfirmed", true}, {"quality", "detail"}}, "capture_source_unavailable"},
        {"upper-case id", {{"scope", kScope}, {"sourceId", upper}, {"ownerConfirmed", true}, {"quality", "detail"}}, "capture_source_unavailable"},
        {"129-byte id", {{"scope", kScope}, {"sourceId", id + std::string(97, 'a')}, {"ownerConfirmed", true}, {"quality", "detail"}}, "capture_source_unavailable"},
        {"not confirmed", {{"scope", kScope}, {"sourceId", id}, {"ownerConfirmed", false}, {"quality", "detail"}}, "capture_source_unavailable"},
        {"bad quality after a bad source", {{"scope", kScope}, {"sourceId", upper}, {"ownerConfirmed", true}, {"quality", "ultra"}}, "capture_source_unavailable"},
        {"bad quality", {{"scope", kScope}, {"sourceId", id}, {"ownerConfirmed", true}, {"quality", "Detail"}}, "capture_quality_invalid"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(call("quenloCaptureScreen", c.arguments).errorCode, c.code);
    }
    // None of these queued anything: the listed id still captures.
    auto captured = capture(id, "economy");
    ASSERT_TRUE(captured.isSuccess()) << captured.errorCode;
    // One accepted capture per scope.
    EXPECT_EQ(capture(id).errorCode, "capture_source_unavailable");
    auto status = call("quenloScreenStatus", EncodableMap{{"scope", kScope}, {"sourceId", kOtherScope}});
    EXPECT_TRUE(status.value == EncodableValue(EncodableMap{{"scope", kScope}, {"sourceId", kOtherScope}, {"alive", false}}));
    EXPECT_TRUE(valueAs<bool>(call("quenloScreenStatus", EncodableMap{{"scope", kScope}, {"sourceId", id}}).value, "alive"));
    EXPECT_TRUE(call("quenloCancelScreens", EncodableMap{{"scope", kScope}}).value == EncodableValue(true));
}

TEST_F(CaptureChannelRules, AnUnlistedIdRetiresEveryTarget)
{
    port->setMonitors({FakeCapturePort::monitor(1, 0, 0, 320, 200), FakeCapturePort::monitor(2, 320, 0, 320, 200)});
    const auto sources = prepareSources();
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(capture(kOtherScope).errorCode, "capture_source_unavailable");
    EXPECT_EQ(capture(valueAs<std::string>(sources[0], "id")).errorCode, "capture_source_unavailable");
}

TEST_F(CaptureChannelRules, TheClaimWindowIsOneHundredAndTwentySeconds)
{
    for (std::int64_t age : {119'999'000, 120'000'000}) {
        SCOPED_TRACE(age);
        const auto sources = prepareSources();
        port->clock += age;
        auto reply = capture(valueAs<std::string>(sources[0], "id"));
        if (age < 120'000'000)
            EXPECT_TRUE(reply.isSuccess()) << reply.errorCode;
        else
            EXPECT_EQ(reply.errorCode, "capture_source_unavailable");
        EXPECT_TRUE(call("quenloCancelScreens", EncodableMap{{"scope", kScope}}).value == EncodableValue(true));
    }
}

TEST_F(CaptureChannelRules, ALayoutChangeAfterPrepareFailsTheClaim)
{
    const auto sources = prepareSources();
    port->setMonitors({FakeCapturePort::monitor(1, 0, 0, 320, 200), FakeCapturePort::monitor(2, 320, 0, 320, 200)});
    EXPECT_EQ(capture(valueAs<std::string>(sources[0], "id")).errorCode, "capture_source_unavailable");
}

TEST_F(CaptureChannelRules, AModeChangeDuringCaptureEndsTheSession)
{
    const auto sources = prepareSources();
    const std::string id = valueAs<std::string>(sources[0], "id");
    ASSERT_TRUE(capture(id).isSuccess());
    port->setMonitors({FakeCapturePort::monitor(1, 0, 0, 640, 400)});
    EXPECT_TRUE(pumpUntil([&] {
        return !valueAs<bool>(call("quenloScreenStatus", EncodableMap{{"scope", kScope}, {"sourceId", id}}).value, "alive");
    }));
    EXPECT_TRUE(call("quenloCancelScreens", EncodableMap{{"scope", kScope}}).value == EncodableValue(true));
}

TEST_F(CaptureChannelRules, MonitorListsThroughPrepare)
{
    struct Case {
        const char* what;
        std::vector<platform::MonitorRecord> monitors;
        std::vector<std::string> names;
    };
    std::vector<platform::MonitorRecord> seventeen;
    for (int i = 1; i <= 17; ++i)
        seventeen.push_back(FakeCapturePort::monitor(i, (i - 1) * 100, 0, 100, 100));
    std::vector<platform::MonitorRecord> sixteen(seventeen.begin(), seventeen.end() - 1);
    std::vector<std::string> sixteenNames;
    for (int i = 1; i <= 16; ++i)
        sixteenNames.push_back("Display " + std::to_string(i) + " (100 \u00d7 100)");
    const Case cases[] = {
        {"code-unit order", {FakeCapturePort::monitor(2, 1920, 0, 2560, 1440), FakeCapturePort::monitor(10, 0, 0, 1920, 1080)},
         {"Display 1 (1920 \u00d7 1080)", "Display 2 (2560 \u00d7 1440)"}},
        {"an 8,193-wide monitor is skipped",
         {FakeCapturePort::monitor(1, 0, 0, 8193, 100), FakeCapturePort::monitor(2, 8193, 0, 4096, 2160),
          FakeCapturePort::monitor(3, 12289, 0, 8192, 2048)},
         {"Display 1 (4096 \u00d7 2160)", "Display 2 (8192 \u00d7 2048)"}},
        // 7,680 × 4,320 is 33,177,600 pixels: above the frame limit, so skipped like any other.
        {"an 8K monitor is above the pixel limit", {FakeCapturePort::monitor(1, 0, 0, 7680, 4320)}, {}},
        {"16 monitors", sixteen, sixteenNames},
        {"17 monitors list none", seventeen, {}},
        {"an empty device name lists none", {[] {
             auto m = FakeCapturePort::monitor(1, 0, 0, 100, 100);
             m.deviceName.clear();
             return m;
         }()}, {}},
        {"a mode without its position lists none", {[] {
             auto m = FakeCapturePort::monitor(1, 0, 0, 100, 100);
             m.modeComplete = false;
             return m;
         }()}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        port->setMonitors(c.monitors);
        const auto sources = prepareSources();
        std::vector<std::string> names;
        for (const auto& s : sources)
            names.push_back(valueAs<std::string>(s, "name"));
        EXPECT_EQ(names, c.names);
        EXPECT_TRUE(call("quenloCancelScreens", EncodableMap{{"scope", kScope}}).value == EncodableValue(true));
    }
    // The first case again: DISPLAY10 comes before DISPLAY2, and the desktop is their union.
    port->setMonitors(cases[0].monitors);
    const auto sources = prepareSources();
    auto reply = capture(valueAs<std::string>(sources[0], "id"));
    ASSERT_TRUE(reply.isSuccess()) << reply.errorCode;
    const auto& geometry = at(reply.value, "geometry");
    EXPECT_TRUE(at(geometry, "desktop") == EncodableValue(EncodableMap{{"left", 0}, {"top", 0}, {"width", 4480}, {"height", 1440}}));
    EXPECT_TRUE(at(geometry, "screen") == EncodableValue(EncodableMap{{"left", 0}, {"top", 0}, {"width", 1920}, {"height", 1080}}));
}

TEST_F(CaptureChannelRules, NoScreensWhenTheDesktopIsNotInteractiveOrCaptureIsOff)
{
    coordinator.reset();
    coordinator = std::make_unique<host::WindowsCaptureCoordinator>(&messenger, &instance, instance.GetTaskPoster(), true,
                                                                     port->environment([] { return false; }),
                                                                     host::CaptureInputHooks{});
    EXPECT_TRUE(prepareSources().empty());
    EXPECT_TRUE(call("quenloCancelScreens", EncodableMap{{"scope", kScope}}).value == EncodableValue(true));
    coordinator.reset();
    coordinator = std::make_unique<host::WindowsCaptureCoordinator>(&messenger, &instance, instance.GetTaskPoster(), false,
                                                                     port->environment(), host::CaptureInputHooks{});
    EXPECT_TRUE(prepareSources().empty());
}

class ThrowingInstance : public RecordingSharedInstance {
public:
    host::PublishedLocalVideo PublishLocalVideo(bool, std::function<bool()>) override { throw std::runtime_error("plugin"); }
};

TEST_F(CaptureChannelRules, AThrowingStepGivesOneUnavailableReply)
{
    coordinator.reset();
    ThrowingInstance throwing;
    coordinator = std::make_unique<host::WindowsCaptureCoordinator>(&messenger, &throwing, throwing.GetTaskPoster(), true,
                                                                     port->environment(), host::CaptureInputHooks{});
    const auto sources = prepareSources();
    int replies = 0;
    std::string code;
    channel->invokeMethod("quenloCaptureScreen",
                          EncodableMap{{"scope", kScope}, {"sourceId", valueAs<std::string>(sources[0], "id")}, {"ownerConfirmed", true}, {"quality", "detail"}},
                          [&](const MethodReply& r) {
                              ++replies;
                              code = r.errorCode;
                          });
    ASSERT_TRUE(pumpUntil([&] { return replies > 0; }));
    pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(code, "capture_unavailable");
    coordinator.reset();
}

TEST_F(CaptureChannelRules, RegistryRefusalAndCallsAfterShutdown)
{
    instance.publishRefuses = true;
    const auto sources = prepareSources();
    EXPECT_EQ(capture(valueAs<std::string>(sources[0], "id")).errorCode, "capture_registry_unavailable");
    // The ids stay in the lease: cancelling withdraws them.
    EXPECT_TRUE(call("quenloCancelScreens", EncodableMap{{"scope", kScope}}).value == EncodableValue(true));
    EXPECT_EQ(instance.withdrawals.size(), 1u);

    prepareSources();
    // A reply still in flight at shutdown is never sent.
    int replies = 0;
    channel->invokeMethod("quenloCancelScreens", EncodableMap{{"scope", kScope}}, [&](const MethodReply&) { ++replies; });
    QCoreApplication::processEvents(); // the call is handled; its stop task is queued
    coordinator->Shutdown();
    pumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(replies, 0);
    auto after = callChannel(*channel, "quenloScreenStatus", EncodableMap{{"scope", kScope}, {"sourceId", kScope}});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->kind, MethodReply::Kind::noHandler);
}

TEST_F(CaptureChannelRules, TheThirtyThirdRequestInFlightEndsTheAuthorityAtOnce)
{
    // Injection is recorded, not sent; the capture thread can be held so jobs wait.
    std::atomic<bool> stall{false};
    std::atomic<bool> stalled{false};
    std::atomic<int> moves{0};
    port->script = [&](const std::function<void()>&) -> std::optional<FakeFrameSpec> {
        while (stall.load()) {
            stalled = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stalled = false;
        if (gaveFrame.exchange(true))
            return std::nullopt;
        return FakeFrameSpec{320, 200, port->clock.load()};
    };
    host::CaptureInputHooks hooks;
    hooks.outputFactory = [] {
        return std::make_unique<host::NativeInputOutput>([](const platform::NativeInput&) { return 1u; },
                                                         [](std::int32_t) { return std::int16_t{0}; }, [] { return false; });
    };
    hooks.sendMove = [&](const platform::NativeInput&) {
        ++moves;
        return 1u;
    };
    coordinator.reset();
    coordinator = std::make_unique<host::WindowsCaptureCoordinator>(&messenger, &instance, instance.GetTaskPoster(), true,
                                                                     port->environment(), hooks);
    const std::string id = valueAs<std::string>(prepareSources().at(0), "id");
    ASSERT_TRUE(capture(id).isSuccess());
    ASSERT_TRUE(pumpUntil([&] { return instance.sink->count() > 0; }));
    const std::string token(48, 'e');
    auto grant = call("quenloGrantInput", EncodableMap{{"scope", kScope}, {"sourceId", id}, {"generation", 1}, {"controlToken", token}, {"ownerConfirmed", true}});
    ASSERT_TRUE(grant.value == EncodableValue(true));
    auto moveArgs = [&](std::int64_t sequence) {
        return EncodableMap{{"scope", kScope}, {"sourceId", id}, {"generation", 1}, {"controlToken", token}, {"sequence", sequence},
                            {"x", 10}, {"y", 10}, {"deadlineUs", port->clock.load() + 500'000}};
    };
    ASSERT_TRUE(call("quenloMoveInput", moveArgs(1)).value == EncodableValue(true));
    EXPECT_EQ(moves.load(), 1);

    stall = true;
    ASSERT_TRUE(pumpUntil([&] { return stalled.load(); }));
    std::vector<int> order;
    std::vector<bool> answers(34);
    for (int n = 2; n <= 34; ++n)
        channel->invokeMethod("quenloMoveInput", moveArgs(n), [&, n](const MethodReply& r) {
            order.push_back(n);
            answers[static_cast<std::size_t>(n - 2)] = r.value == EncodableValue(true);
        });
    ASSERT_TRUE(pumpUntil([&] { return order.size() == 33; }));
    stall = false;
    // The 33rd in flight is refused on the spot, before any queued request answers; it ends
    // the authority, so every request behind it answers false too.
    EXPECT_EQ(order.front(), 34);
    for (bool answer : answers)
        EXPECT_FALSE(answer);
    EXPECT_EQ(moves.load(), 1);
    EXPECT_TRUE(call("quenloMoveInput", moveArgs(40)).value == EncodableValue(false));
    // The revoke answers true once the capture thread has drained the refused jobs.
    EXPECT_TRUE(pumpUntil([&] {
        return call("quenloRevokeInput", EncodableMap{{"scope", kScope}, {"sourceId", id}, {"generation", 1}}).value == EncodableValue(true);
    }));
    EXPECT_TRUE(call("quenloGrantInput", EncodableMap{{"scope", kScope}, {"sourceId", id}, {"generation", 2}, {"controlToken", token}, {"ownerConfirmed", true}}).value
                == EncodableValue(true));
}

TEST(CaptureCoordinatorConstruction, NeedsAMessengerAndATaskPoster)
{
    core::BinaryMessenger messenger;
    RecordingSharedInstance instance;
    EXPECT_THROW(host::WindowsCaptureCoordinator(nullptr, &instance, instance.GetTaskPoster(), true), std::invalid_argument);
    EXPECT_THROW(host::WindowsCaptureCoordinator(&messenger, &instance, nullptr, true), std::invalid_argument);
}

} // namespace
} // namespace quenlo::test
