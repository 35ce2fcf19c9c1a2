// The capture channel client against a scripted host end of the real in-process channel: exact
// argument maps and their order, reply screening, the host's codes passed through, time limits and
// the status watch on a fake clock, and the native input session's two-call actions.
#include "remote/capture_channel_values.h"
#include "remote/fake_capture_host.h"
#include "remote/capture_test_helpers.h"
#include "remote/windows_scoped_capture_backend.h"

#include "core/bounded_owned_future.h"
#include "core/text.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using core::EncodableList;
using core::EncodableMap;
using core::EncodableValue;
using remote::CaptureChannelError;
using remote::RemoteInputEvent;
using remote::RemotePoint;
using remote::ScreenSource;
using remote::VideoQuality;
using remote::WindowsNativeInputSession;
using remote::WindowsScopedCaptureBackend;

const std::string kToken(48, 'c');
const std::string kScopeA = "0123456789abcdef0123456789abcdef";

class CaptureClient : public ::testing::Test {
protected:
    std::shared_ptr<WindowsScopedCaptureBackend> make()
    {
        return WindowsScopedCaptureBackend::create(host.messenger, clock, webrtc.runtime(), [this]() {
            return scopes.empty() ? kScopeA : scopes[static_cast<std::size_t>(scopeIndex++) % scopes.size()];
        });
    }

    std::vector<ScreenSource> screens(WindowsScopedCaptureBackend& b) { return runHost(b.screens(), clock); }

    remote::CaptureStream captured(const std::shared_ptr<WindowsScopedCaptureBackend>& b,
                                   const std::string& id = std::string(32, 'a'))
    {
        screens(*b);
        return runHost(b->capture(id, VideoQuality::balanced), clock);
    }

    std::shared_ptr<WindowsNativeInputSession> granted(const std::shared_ptr<WindowsScopedCaptureBackend>& b,
                                                       std::int64_t generation = 1)
    {
        auto session = b->createInputSession(kToken, generation, std::string(32, 'a'));
        EXPECT_TRUE(runHost(session->grant(), clock));
        return session;
    }

    FakeCaptureHost host;
    FakeClock clock;
    FakeWebRtc webrtc;
    std::vector<std::string> scopes;
    int scopeIndex = 0;
};

remote::RemoteInputEvent inputEvent(const std::string& command, Json payload, std::int64_t sequence,
                                    const std::string& token = kToken, const std::string& source = std::string(32, 'a'))
{
    return RemoteInputEvent::fromMessage(Json{{"type", "remote_input"},
                                              {"epoch", std::string(48, 'e')},
                                              {"source", source},
                                              {"revision", 1},
                                              {"token", token},
                                              {"sequence", sequence},
                                              {"command", command},
                                              {"payload", std::move(payload)}});
}

TEST_F(CaptureClient, MainRoadSendsExactMapsInOrderAndFreesTheScope)
{
    scopes.clear(); // the secure random scope
    auto b = WindowsScopedCaptureBackend::create(host.messenger, clock, webrtc.runtime());
    auto first = begin(b->screens());
    auto second = begin(b->screens()); // shares the one prepare
    pumpUntil([&] { return first.done() && second.done(); });
    const auto list = first.get();
    EXPECT_EQ(second.get(), list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (ScreenSource{std::string(32, 'a'), "Display 1"}));
    ASSERT_EQ(host.count("quenloPrepareScreens"), 1);
    const std::string scope = host.last("quenloPrepareScreens")->text("scope");
    EXPECT_TRUE(isLowerHex(scope, 32)) << scope;
    EXPECT_TRUE(EncodableValue(host.last("quenloPrepareScreens")->args)
                == EncodableValue(EncodableMap{{"scope", scope}, {"ownerOpenedPicker", true}}));
    // A second backend draws another scope.
    auto other = WindowsScopedCaptureBackend::create(host.messenger, clock, webrtc.runtime());
    runHost(other->screens(), clock);
    EXPECT_NE(host.last("quenloPrepareScreens")->text("scope"), scope);
    runHost(other->discardPreparation().wait(), clock);

    auto stream = runHost(b->capture(std::string(32, 'a'), VideoQuality::detail), clock);
    ASSERT_TRUE(stream);
    EXPECT_EQ(webrtc.initializations, 1);
    EXPECT_TRUE(EncodableValue(host.last("quenloCaptureScreen")->args)
                == EncodableValue(EncodableMap{{"scope", scope},
                                               {"sourceId", std::string(32, 'a')},
                                               {"ownerConfirmed", true},
                                               {"quality", "detail"}}));
    auto geometry = b->geometryFor(std::string(32, 'a'));
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->screen(), (remote::RemoteRect{0, 0, 1920, 1080}));
    EXPECT_FALSE(b->geometryFor(std::string(32, 'b')));

    // The watch asks every 100 ms, with the scope and source.
    host.clearCalls();
    for (int i = 0; i < 3; ++i) {
        advanceSettled(clock, 100'000);
        settleEvents();
    }
    EXPECT_EQ(host.count("quenloScreenStatus"), 3);
    EXPECT_TRUE(EncodableValue(host.last("quenloScreenStatus")->args)
                == EncodableValue(EncodableMap{{"scope", scope}, {"sourceId", std::string(32, 'a')}}));

    host.clearCalls();
    runHost(b->discardPreparation().wait(), clock);
    EXPECT_EQ(host.methods(), std::vector<std::string>{"quenloCancelScreens"});
    EXPECT_TRUE(EncodableValue(host.last("quenloCancelScreens")->args) == EncodableValue(EncodableMap{{"scope", scope}}));
    EXPECT_TRUE(b->closed());
    EXPECT_FALSE(b->scope());
    EXPECT_TRUE(b->removedSources().closed());
    EXPECT_FALSE(b->geometryFor(std::string(32, 'a')));
    advanceSettled(clock, 1'000'000);
    settleEvents();
    EXPECT_EQ(host.count("quenloScreenStatus"), 0) << "the watch stops with the discard";
    EXPECT_EQ(failureCode([&] { runHost(b->screens(), clock); }), "capture_closed");
}

TEST_F(CaptureClient, PrepareRepliesThatDoNotFitCloseTheBackendAndCancelTheScope)
{
    auto many = std::vector<FakeScreen>{};
    for (int i = 0; i < 17; ++i)
        many.push_back({std::string(31, 'a') + "0123456789abcdefg"[i], "Display", 100, 100});
    struct Case {
        const char* name;
        std::function<EncodableValue(const std::string& scope)> reply;
    };
    auto with = [](FakeScreen s) {
        return [s](const std::string& scope) { return FakeCaptureHost::prepareReply(scope, {s}); };
    };
    const std::string id(32, 'a');
    const std::vector<Case> cases{
        {"17 sources", [many](const std::string& scope) { return FakeCaptureHost::prepareReply(scope, many); }},
        {"duplicate id",
         [id](const std::string& scope) {
             return FakeCaptureHost::prepareReply(scope, {{id, "A", 10, 10}, {id, "B", 10, 10}});
         }},
        {"name of 129", with({id, std::string(129, 'n'), 10, 10})},
        {"empty name", with({id, "", 10, 10})},
        {"tab in name", with({id, "Dis\tplay", 10, 10})},
        {"DEL in name", with({id, "Dis\x7fplay", 10, 10})},
        {"width 8193", with({id, "A", 8193, 10})},
        {"height 0", with({id, "A", 10, 0})},
        {"too many pixels", with({id, "A", 8192, 2049})},
        {"upper-case id", with({std::string(32, 'A'), "A", 10, 10})},
        {"short id", with({std::string(31, 'a'), "A", 10, 10})},
        {"another scope", [](const std::string&) { return FakeCaptureHost::prepareReply(std::string(32, 'f'), {}); }},
        {"not a map", [](const std::string&) { return EncodableValue(true); }},
        {"sources missing", [](const std::string& scope) { return EncodableValue(EncodableMap{{"scope", scope}}); }},
        {"width as text",
         [id](const std::string& scope) {
             return EncodableValue(EncodableMap{
                 {"scope", scope},
                 {"sources", EncodableList{EncodableMap{{"id", id}, {"name", "A"}, {"width", "10"}, {"height", 10}}}}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.clearCalls();
        host.responders["quenloPrepareScreens"] = [&c](CaptureCall& call) { call.result->success(c.reply(call.text("scope"))); };
        auto b = make();
        EXPECT_EQ(failureCode([&] { screens(*b); }), "capture_reply_invalid");
        EXPECT_TRUE(b->closed());
        EXPECT_EQ(host.methods(), (std::vector<std::string>{"quenloPrepareScreens", "quenloCancelScreens"}));
        if (auto cancel = host.last("quenloCancelScreens")) {
            EXPECT_EQ(cancel->text("scope"), kScopeA);
        }
    }

    // The bounds themselves are accepted: 16 sources, a name of 128 units (2-byte letters),
    // 8192 × 2048 pixels, an empty list.
    std::vector<FakeScreen> sixteen(many.begin(), many.begin() + 16);
    sixteen[0].name = std::string(256, '\0');
    sixteen[0].name.clear();
    for (int i = 0; i < 128; ++i)
        sixteen[0].name += "\xc3\xa7";
    sixteen[1].width = 8192;
    sixteen[1].height = 2048;
    for (const auto& list : {sixteen, std::vector<FakeScreen>{}}) {
        host.responders["quenloPrepareScreens"] = [list](CaptureCall& call) {
            call.result->success(FakeCaptureHost::prepareReply(call.text("scope"), list));
        };
        auto b = make();
        EXPECT_EQ(screens(*b).size(), list.size());
        EXPECT_FALSE(b->closed());
    }
}

TEST_F(CaptureClient, HostFailuresOfThePrepare)
{
    // The host's own code reaches the caller unchanged; the scope is cancelled.
    host.fail("quenloPrepareScreens", "capture_busy");
    auto busy = make();
    EXPECT_EQ(failureCode([&] { screens(*busy); }), "capture_busy");
    EXPECT_EQ(host.count("quenloCancelScreens"), 1);

    // No handler at all: nothing was taken, so nothing is cancelled.
    host.clearCalls();
    core::BinaryMessenger empty; // no capture channel handler at all
    auto missing = WindowsScopedCaptureBackend::create(empty, clock, webrtc.runtime());
    try {
        runHost(missing->screens(), clock);
        ADD_FAILURE() << "no failure";
    } catch (const CaptureChannelError& error) {
        EXPECT_TRUE(error.missingHandler());
        EXPECT_STREQ(error.message(), "Windows screen capture is unavailable.");
    }
    EXPECT_TRUE(missing->closed());
    EXPECT_FALSE(missing->scope());

    // No reply within 8 s: a time-out, and the scope is cancelled.
    host.hold("quenloPrepareScreens");
    auto slow = make();
    const std::int64_t before = clock.nowMicros();
    EXPECT_EQ(failureCode([&] { screens(*slow); }), "capture_call_timeout");
    EXPECT_EQ(clock.nowMicros() - before, WindowsScopedCaptureBackend::kPrepareLimitMicros);
    EXPECT_EQ(host.count("quenloCancelScreens"), 1);

    // A scope that is not 32 lower-case hex characters is refused before any call.
    host.clearCalls();
    scopes = {std::string(32, 'G')};
    auto bad = make();
    EXPECT_EQ(failureCode([&] { screens(*bad); }), "capture_scope_invalid");
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(CaptureClient, PrepareReplyAfterTheDiscardCancelsTheScopeAndGivesNothing)
{
    host.hold("quenloPrepareScreens");
    auto b = make();
    auto listing = begin(b->screens());
    settleEvents();
    ASSERT_EQ(host.count("quenloPrepareScreens"), 1);
    auto prepare = host.last("quenloPrepareScreens");
    runHost(b->discardPreparation().wait(), clock);
    EXPECT_EQ(host.count("quenloCancelScreens"), 1);
    prepare->result->success(FakeCaptureHost::prepareReply(kScopeA, host.screens));
    pumpUntil([&] { return listing.done(); });
    EXPECT_TRUE(listing.get().empty());
    EXPECT_EQ(host.count("quenloCancelScreens"), 2) << "the scope the host took late is cancelled again";

    // When that second cancel fails, the scope may still be held on the host: the listing says so
    // instead of giving an empty list as if all were clean.
    auto again = make();
    auto listing2 = begin(again->screens());
    settleEvents();
    auto prepare2 = host.last("quenloPrepareScreens");
    runHost(again->discardPreparation().wait(), clock);
    host.answer("quenloCancelScreens", false);
    prepare2->result->success(FakeCaptureHost::prepareReply(kScopeA, host.screens));
    pumpUntil([&] { return listing2.done(); });
    EXPECT_EQ(failureCode([&] { listing2.get(); }), "capture_cleanup_pending");
}

TEST_F(CaptureClient, CaptureRepliesThatDoNotFit)
{
    struct Case {
        const char* name;
        std::function<void(EncodableMap& reply, EncodableMap& stream, EncodableMap& track)> edit;
        const char* code;
    };
    auto listOf = [](EncodableMap m) { return EncodableList{std::move(m)}; };
    const std::vector<Case> cases{
        {"second video track",
         [&](EncodableMap&, EncodableMap& stream, EncodableMap& track) {
             stream[EncodableValue("videoTracks")] = EncodableList{track, track};
         },
         "capture_reply_invalid"},
        {"an audio track",
         [&](EncodableMap&, EncodableMap& stream, EncodableMap& track) {
             stream[EncodableValue("audioTracks")] = listOf(track);
         },
         "capture_reply_invalid"},
        {"owner tag remote", [](EncodableMap&, EncodableMap& s, EncodableMap&) { s[EncodableValue("ownerTag")] = "remote"; },
         "capture_reply_invalid"},
        {"disabled track", [](EncodableMap&, EncodableMap&, EncodableMap& t) { t[EncodableValue("enabled")] = false; },
         "capture_reply_invalid"},
        {"audio kind", [](EncodableMap&, EncodableMap&, EncodableMap& t) { t[EncodableValue("kind")] = "audio"; },
         "capture_reply_invalid"},
        {"settings of another size",
         [](EncodableMap&, EncodableMap&, EncodableMap& t) {
             t[EncodableValue("settings")] = EncodableMap{{"width", 1280}, {"height", 720}};
         },
         "capture_reply_invalid"},
        {"empty stream id", [](EncodableMap&, EncodableMap& s, EncodableMap&) { s[EncodableValue("streamId")] = ""; },
         "capture_reply_invalid"},
        {"control character in track id",
         [](EncodableMap&, EncodableMap&, EncodableMap& t) { t[EncodableValue("id")] = "tr\nack"; }, "capture_reply_invalid"},
        {"another scope", [](EncodableMap& r, EncodableMap&, EncodableMap&) { r[EncodableValue("scope")] = std::string(32, 'f'); },
         "capture_reply_invalid"},
        {"another source",
         [](EncodableMap& r, EncodableMap&, EncodableMap&) { r[EncodableValue("sourceId")] = std::string(32, 'b'); },
         "capture_reply_invalid"},
        {"screen of another size",
         [](EncodableMap& r, EncodableMap&, EncodableMap&) {
             const EncodableMap rect{{"left", 0}, {"top", 0}, {"width", 1280}, {"height", 720}};
             r[EncodableValue("geometry")] = EncodableMap{{"screen", rect}, {"desktop", rect}};
         },
         "capture_geometry_mismatch"},
        {"geometry missing", [](EncodableMap& r, EncodableMap&, EncodableMap&) { r.erase(EncodableValue("geometry")); },
         "capture_geometry_invalid"},
        {"screen outside the desktop",
         [](EncodableMap& r, EncodableMap&, EncodableMap&) {
             r[EncodableValue("geometry")] = EncodableMap{
                 {"screen", EncodableMap{{"left", 10}, {"top", 0}, {"width", 1920}, {"height", 1080}}},
                 {"desktop", EncodableMap{{"left", 0}, {"top", 0}, {"width", 1920}, {"height", 1080}}}};
         },
         "capture_geometry_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.responders["quenloCaptureScreen"] = [&c](CaptureCall& call) {
            auto reply = *FakeCaptureHost::captureReply(call.text("scope"), call.text("sourceId"), 1920, 1080).as<EncodableMap>();
            auto stream = *remote::findEntry(reply, "stream")->as<EncodableMap>();
            auto track = *remote::findEntry(stream, "videoTracks")->as<EncodableList>()->front().as<EncodableMap>();
            stream[EncodableValue("videoTracks")] = EncodableList{track};
            c.edit(reply, stream, track);
            if (stream[EncodableValue("videoTracks")].as<EncodableList>()->size() == 1)
                stream[EncodableValue("videoTracks")] = EncodableList{track}; // with the track's edit
            reply[EncodableValue("stream")] = stream;
            call.result->success(reply);
        };
        auto b = make();
        screens(*b);
        host.clearCalls();
        EXPECT_EQ(failureCode([&] { runHost(b->capture(std::string(32, 'a'), VideoQuality::balanced), clock); }), c.code);
        EXPECT_EQ(host.methods(), (std::vector<std::string>{"quenloCaptureScreen", "quenloCancelScreens"}));
        EXPECT_TRUE(b->closed());
        EXPECT_FALSE(b->geometryFor(std::string(32, 'a')));
    }
}

TEST_F(CaptureClient, CaptureIsRefusedWithoutAPreparedSourceAndOnlyOnce)
{
    auto fresh = make();
    EXPECT_EQ(failureCode([&] { runHost(fresh->capture(std::string(32, 'a'), VideoQuality::balanced), clock); }),
              "capture_source_unavailable");
    auto b = make();
    screens(*b);
    EXPECT_EQ(failureCode([&] { runHost(b->capture(std::string(32, 'c'), VideoQuality::balanced), clock); }),
              "capture_source_unavailable");
    EXPECT_FALSE(b->closed()) << "a refused id keeps the preparation";
    ASSERT_TRUE(runHost(b->capture(std::string(32, 'a'), VideoQuality::economy), clock));
    EXPECT_EQ(host.last("quenloCaptureScreen")->text("quality"), "economy");
    host.clearCalls();
    EXPECT_EQ(failureCode([&] { runHost(b->capture(std::string(32, 'b'), VideoQuality::balanced), clock); }),
              "capture_source_unavailable");
    EXPECT_EQ(host.count("quenloCaptureScreen"), 0);
}

TEST_F(CaptureClient, CaptureReplyAfterTheDiscardIsCancelledNotUsed)
{
    auto b = make();
    screens(*b);
    host.hold("quenloCaptureScreen");
    auto capturing = begin(b->capture(std::string(32, 'a'), VideoQuality::balanced));
    settleEvents();
    auto call = host.last("quenloCaptureScreen");
    ASSERT_TRUE(call);
    runHost(b->discardPreparation().wait(), clock);
    call->result->success(FakeCaptureHost::captureReply(kScopeA, std::string(32, 'a'), 1920, 1080));
    pumpUntil([&] { return capturing.done(); });
    EXPECT_EQ(failureCode([&] { capturing.get(); }), "capture_cancelled");
    EXPECT_TRUE(webrtc.made.empty()) << "no stream object for a late reply";
    EXPECT_EQ(host.count("quenloCancelScreens"), 2);
}

TEST_F(CaptureClient, ADeadCaptureEndsOnceWhateverTheSign)
{
    struct Case {
        const char* name;
        FakeCaptureHost::Responder status;
    };
    const std::vector<Case> cases{
        {"alive false",
         [](CaptureCall& call) {
             call.result->success(EncodableMap{{"scope", call.text("scope")}, {"sourceId", call.text("sourceId")}, {"alive", false}});
         }},
        {"another scope",
         [](CaptureCall& call) {
             call.result->success(EncodableMap{{"scope", std::string(32, 'f')}, {"sourceId", call.text("sourceId")}, {"alive", true}});
         }},
        {"an error", [](CaptureCall& call) { call.result->error("capture_scope_invalid", "x"); }},
        {"no reply", [](CaptureCall&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.responders["quenloScreenStatus"] = FakeCaptureHost::Responder([](CaptureCall& call) {
            call.result->success(EncodableMap{{"scope", call.text("scope")}, {"sourceId", call.text("sourceId")}, {"alive", true}});
        });
        auto b = make();
        captured(b);
        auto session = granted(b);
        std::vector<std::string> removed;
        auto subscription = b->removedSources().subscribe([&](const std::string& id) { removed.push_back(id); });
        advanceSettled(clock, 250'000);
        settleEvents();
        EXPECT_TRUE(removed.empty());
        EXPECT_TRUE(session->active());

        host.responders["quenloScreenStatus"] = c.status;
        host.clearCalls();
        for (int i = 0; i < 20; ++i) {
            advanceSettled(clock, 100'000);
            settleEvents();
        }
        EXPECT_EQ(removed, std::vector<std::string>{std::string(32, 'a')});
        EXPECT_FALSE(b->geometryFor(std::string(32, 'a')));
        EXPECT_FALSE(session->active());
        EXPECT_EQ(host.count("quenloRevokeInput"), 1);
        EXPECT_TRUE(session->released());
        const int statusCalls = host.count("quenloScreenStatus");
        EXPECT_EQ(statusCalls, 1) << "no second check while one waits, none after the end";
        advanceSettled(clock, 1'000'000);
        settleEvents();
        EXPECT_EQ(host.count("quenloScreenStatus"), statusCalls);
        runHost(b->discardPreparation().wait(), clock);
    }
}

TEST_F(CaptureClient, InputSessionsAreMadeOnlyForALiveCaptureWithFreshArguments)
{
    auto b = make();
    EXPECT_EQ(failureCode([&] { b->createInputSession(kToken, 1, std::string(32, 'a')); }), "input_source_unavailable");
    captured(b);
    EXPECT_EQ(failureCode([&] { b->createInputSession(kToken, 1, std::string(32, 'b')); }), "input_source_unavailable");
    struct Case {
        std::string token;
        std::int64_t generation;
    };
    for (const auto& c : {Case{kToken, 0}, Case{kToken, 2147483648}, Case{std::string(48, 'C'), 1},
                          Case{std::string(47, 'c'), 1}, Case{std::string(48, 'g'), 1}}) {
        SCOPED_TRACE(c.token + " " + std::to_string(c.generation));
        EXPECT_EQ(failureCode([&] { b->createInputSession(c.token, c.generation, std::string(32, 'a')); }),
                  "input_arguments_invalid");
    }
    auto first = granted(b, 5);
    EXPECT_EQ(failureCode([&] { b->createInputSession(kToken, 6, std::string(32, 'a')); }), "input_cleanup_pending");
    // A revocation the host does not confirm keeps the old session in the way.
    host.answer("quenloRevokeInput", false);
    EXPECT_FALSE(runHost(first->revoke(), clock));
    EXPECT_EQ(failureCode([&] { b->createInputSession(kToken, 6, std::string(32, 'a')); }), "input_cleanup_pending");
    host.answer("quenloRevokeInput", true);
    EXPECT_TRUE(runHost(first->revoke(), clock));
    EXPECT_EQ(failureCode([&] { b->createInputSession(kToken, 5, std::string(32, 'a')); }), "input_arguments_invalid")
        << "a generation must rise";
    auto second = b->createInputSession(kToken, 6, std::string(32, 'a'));
    EXPECT_TRUE(EncodableValue(host.last("quenloGrantInput")->args)
                == EncodableValue(EncodableMap{{"scope", kScopeA},
                                               {"sourceId", std::string(32, 'a')},
                                               {"controlToken", kToken},
                                               {"generation", 5},
                                               {"ownerConfirmed", true}}));
    EXPECT_TRUE(EncodableValue(host.last("quenloRevokeInput")->args)
                == EncodableValue(EncodableMap{{"scope", kScopeA}, {"sourceId", std::string(32, 'a')}, {"generation", 5}}));
    EXPECT_TRUE(second);
    EXPECT_FALSE(runHost(first->grant(), clock)) << "a retired session is never granted again";
    runHost(b->discardPreparation().wait(), clock);
}

TEST_F(CaptureClient, GrantRefusedOrLateRevokesTheSession)
{
    host.answer("quenloGrantInput", false);
    auto b = make();
    captured(b);
    auto session = b->createInputSession(kToken, 1, std::string(32, 'a'));
    EXPECT_FALSE(runHost(session->grant(), clock));
    EXPECT_TRUE(session->retired());
    EXPECT_EQ(host.count("quenloRevokeInput"), 1);
    EXPECT_FALSE(runHost(session->grant(), clock)) << "asked once";
    EXPECT_EQ(host.count("quenloGrantInput"), 1);

    // Granted by the host after the capture was quiesced: not used, and nothing to revoke.
    host.hold("quenloGrantInput");
    auto next = b->createInputSession(kToken, 2, std::string(32, 'a'));
    auto granting = begin(next->grant());
    settleEvents();
    auto call = host.last("quenloGrantInput");
    runHost(b->quiesce(), clock);
    host.clearCalls();
    call->result->success(true);
    pumpUntil([&] { return granting.done(); });
    EXPECT_FALSE(granting.get());
    EXPECT_FALSE(next->active());
    EXPECT_TRUE(next->hostCleared());
    EXPECT_EQ(host.count("quenloRevokeInput"), 0) << "a quiesced scope released all input already";
    EXPECT_TRUE(runHost(next->revoke(), clock));
    EXPECT_EQ(host.count("quenloRevokeInput"), 0);
    runHost(b->discardPreparation().wait(), clock);
}

TEST_F(CaptureClient, AnActionReadsTheHostClockThenSendsWithAnAbsoluteDeadline)
{
    auto b = make();
    captured(b);
    auto session = granted(b);
    host.clearCalls();
    int admissions = 0;
    auto admit = [&]() -> std::optional<std::int64_t> {
        ++admissions;
        return 400'000;
    };
    EXPECT_TRUE(runHost(session->move({1919, 1079}, admit, 7), clock));
    EXPECT_EQ(admissions, 1);
    ASSERT_EQ(host.methods(), (std::vector<std::string>{"quenloInputClock", "quenloMoveInput"}));
    const EncodableMap identity{{"scope", kScopeA}, {"sourceId", std::string(32, 'a')}, {"controlToken", kToken}, {"generation", 1}};
    EXPECT_TRUE(EncodableValue(host.calls[0]->args) == EncodableValue(identity));
    EncodableMap move = identity;
    move.insert({{"sequence", 7}, {"x", 1919}, {"y", 1079}, {"deadlineUs", std::int64_t{5'400'000}}});
    EXPECT_TRUE(EncodableValue(host.calls[1]->args) == EncodableValue(move));
    EXPECT_EQ(session->lastSequence(), 7);

    // Off the screen, a sequence that does not rise, another token or a point event: refused
    // without a call, and the session stays.
    host.clearCalls();
    EXPECT_FALSE(runHost(session->move({1920, 0}, admit, 8), clock)) << "one pixel right of the screen";
    EXPECT_FALSE(runHost(session->move({5, 5}, admit, 7), clock));
    EXPECT_FALSE(runHost(session->dispatch(inputEvent("hold", Json::object(), 9, std::string(48, 'd')), admit), clock));
    EXPECT_FALSE(runHost(session->dispatch(inputEvent("hold", Json::object(), 9, kToken, std::string(32, 'b')), admit), clock));
    EXPECT_FALSE(runHost(session->dispatch(inputEvent("point", {{"x", 5}, {"y", 5}}, 9), admit), clock));
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(session->active());

    // A dispatch carries the command and a copy of the payload.
    EXPECT_TRUE(runHost(session->dispatch(inputEvent("scroll", {{"ticks", 1.5}}, 9), admit), clock));
    ASSERT_EQ(host.count("quenloDispatchInput"), 1);
    const auto& dispatched = *host.last("quenloDispatchInput");
    EXPECT_EQ(dispatched.text("command"), "scroll");
    EXPECT_TRUE(dispatched.arg("payload") == EncodableValue(EncodableMap{{"ticks", 1.5}}));
    EXPECT_TRUE(dispatched.arg("sequence") == EncodableValue(9));
    EXPECT_EQ(dispatched.args.size(), 8u);

    // One action at a time.
    host.hold("quenloInputClock");
    auto slow = begin(session->move({1, 1}, admit, 10));
    settleEvents();
    EXPECT_FALSE(runHost(session->move({2, 2}, admit, 11), clock));
    host.last("quenloInputClock")->result->success(EncodableValue(std::int64_t{6'000'000}));
    pumpUntil([&] { return slow.done(); });
    EXPECT_TRUE(slow.get());
    runHost(b->discardPreparation().wait(), clock);
}

TEST_F(CaptureClient, BadClocksAdmissionsAndRefusalsRevokeTheSession)
{
    struct Case {
        const char* name;
        std::function<void(FakeCaptureHost&)> script;
        std::optional<std::int64_t> admitted;
        bool moveSent;
    };
    const std::vector<Case> cases{
        {"clock 0", [](FakeCaptureHost& h) { h.answer("quenloInputClock", EncodableValue(std::int64_t{0})); }, 1000, false},
        {"negative clock", [](FakeCaptureHost& h) { h.answer("quenloInputClock", EncodableValue(std::int32_t{-5})); }, 1000, false},
        {"clock as a real", [](FakeCaptureHost& h) { h.answer("quenloInputClock", EncodableValue(5e6)); }, 1000, false},
        {"clock false", [](FakeCaptureHost& h) { h.answer("quenloInputClock", false); }, 1000, false},
        {"clock above the bound",
         [](FakeCaptureHost& h) { h.answer("quenloInputClock", EncodableValue(std::int64_t{9'223'372'036'853'775'808})); }, 1000,
         false},
        {"clock error", [](FakeCaptureHost& h) { h.fail("quenloInputClock", "input_clock_unavailable"); }, 1000, false},
        {"clock silent", [](FakeCaptureHost& h) { h.hold("quenloInputClock"); }, 1000, false},
        {"admitted 0", [](FakeCaptureHost&) {}, 0, false},
        {"admitted above a second", [](FakeCaptureHost&) {}, 1'000'001, false},
        {"not admitted", [](FakeCaptureHost&) {}, std::nullopt, false},
        {"move refused", [](FakeCaptureHost& h) { h.answer("quenloMoveInput", false); }, 1000, true},
        {"move error", [](FakeCaptureHost& h) { h.fail("quenloMoveInput", "input_arguments_invalid"); }, 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCaptureHost fresh;
        c.script(fresh);
        auto b = WindowsScopedCaptureBackend::create(fresh.messenger, clock, webrtc.runtime(), [] { return kScopeA; });
        runHost(b->screens(), clock);
        runHost(b->capture(std::string(32, 'a'), VideoQuality::balanced), clock);
        auto session = b->createInputSession(kToken, 1, std::string(32, 'a'));
        ASSERT_TRUE(runHost(session->grant(), clock));
        const auto admitted = c.admitted;
        EXPECT_FALSE(runHost(session->move({3, 3}, [admitted] { return admitted; }, 1), clock));
        EXPECT_EQ(fresh.count("quenloMoveInput"), c.moveSent ? 1 : 0);
        EXPECT_TRUE(session->retired());
        EXPECT_EQ(fresh.count("quenloRevokeInput"), 1);
        EXPECT_TRUE(session->released());
        EXPECT_FALSE(runHost(session->move({3, 3}, [] { return std::optional<std::int64_t>(1000); }, 2), clock));
        runHost(b->discardPreparation().wait(), clock);
    }
    // The largest clock still accepted: the deadline cannot overflow.
    host.answer("quenloInputClock", EncodableValue(WindowsNativeInputSession::kMaxInputClockMicros));
    auto b = make();
    captured(b);
    auto session = granted(b);
    EXPECT_TRUE(runHost(session->move({3, 3}, [] { return std::optional<std::int64_t>(1'000'000); }, 1), clock));
    EXPECT_TRUE(host.last("quenloMoveInput")->arg("deadlineUs")
                == EncodableValue(std::int64_t{WindowsNativeInputSession::kMaxInputClockMicros + 1'000'000}));
    runHost(b->discardPreparation().wait(), clock);
}

TEST_F(CaptureClient, QuiesceAndDiscardCleanUpHonestly)
{
    auto b = make();
    captured(b);
    auto session = granted(b);
    host.answer("quenloQuiesceScreen", false);
    EXPECT_EQ(failureCode([&] { runHost(b->quiesce(), clock); }), "capture_cleanup_pending");
    EXPECT_FALSE(b->geometryFor(std::string(32, 'a')));
    EXPECT_TRUE(session->retired());
    EXPECT_FALSE(session->hostCleared());
    host.answer("quenloQuiesceScreen", true);
    runHost(b->quiesce(), clock);
    EXPECT_TRUE(session->hostCleared());
    host.clearCalls();
    EXPECT_TRUE(runHost(session->revoke(), clock));
    EXPECT_TRUE(host.calls.empty()) << "after a confirmed quiesce revoke needs no call";
    EXPECT_EQ(failureCode([&] { b->createInputSession(kToken, 2, std::string(32, 'a')); }), "input_source_unavailable");

    // A failed discard keeps the scope for the next try; callers share one discard.
    host.answer("quenloCancelScreens", false);
    auto d1 = b->discardPreparation();
    auto d2 = b->discardPreparation();
    EXPECT_TRUE(d1.sameAs(d2));
    EXPECT_EQ(failureCode([&] { runHost(d1.wait(), clock); }), "capture_cleanup_pending");
    EXPECT_EQ(b->scope(), kScopeA);
    host.answer("quenloCancelScreens", true);
    runHost(b->discardPreparation().wait(), clock);
    EXPECT_FALSE(b->scope());
    EXPECT_EQ(host.count("quenloCancelScreens"), 2);
}

TEST_F(CaptureClient, ChannelValuesConvertExactly)
{
    const Json payload = Json::parse(R"({"down":true,"key":"a","list":[1,"x",null],"n":3000000000,"r":0.5})");
    auto value = remote::jsonToEncodable(payload);
    ASSERT_TRUE(value);
    const auto& map = *value->as<EncodableMap>();
    EXPECT_TRUE(remote::findEntry(map, "n")->is<std::int64_t>());
    EXPECT_TRUE(remote::findEntry(map, "list")->as<EncodableList>()->at(0).is<std::int32_t>());
    EXPECT_EQ(remote::encodableToJson(*value), payload);
    EXPECT_FALSE(remote::jsonToEncodable(Json(std::uint64_t{1} << 63)));
    EXPECT_EQ(failureCode([] { remote::encodableToJson(EncodableMap{{1, 2}}); }), "invalid_channel_value");
}

} // namespace
} // namespace quenlo::test
