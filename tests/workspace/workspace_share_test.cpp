// The workspace's screen-share flows on a real workspace and session host, with the phone
// simulator over real TLS announcing screen-share signalling. The media side (preparation, share)
// and the picker are recording stand-ins; the signalling grant, the fragment lines to the phone,
// the revoke and the phone's own messages are the real ones.
#include "core/random_id.h"
#include "fakes/fake_vjoy_driver.h"
#include "help/support_texts.h"
#include "input/gamepad_output.h"
#include "phone_sim.h"
#include "remote/remote_signaling.h"
#include "remote/host_screen_share.h"
#include "share_fakes.h"
#include "steady_share_parts.h"
#include "workspace/workspace_share_media.h"
#include "workspace_fixture.h"

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using workspace::ShareConsent;
using workspace::WorkspaceShareFlows;
using workspace::WorkspaceState;
namespace sharetext = workspace::sharetext;

struct ShareDesk : WorkspaceFixture {
    FakeShareMedia media;
    std::vector<std::unique_ptr<phonesim::PhoneSim>> phones;

    // `adjust` may replace what the factory makes (a real share in place of the recording one).
    WorkspaceState& makeAndStart(bool guests = false, std::function<void(workspace::ScreenShareFactory&)> adjust = {})
    {
        auto& ws = make(false, 0, [this, adjust](workspace::WorkspaceServices& s) {
            s.shareFlows.factory = media.factory();
            if (adjust)
                adjust(s.shareFlows.factory);
            s.shareFlows.picker = media.picker;
            s.gamepadOutput = []() {
                return std::make_unique<input::GamepadOutput>(input::VJoyPort(
                    input::NativeVJoyApi(std::make_shared<FakeVJoyDriver>(), HarnessFeedback::resolver())));
            };
        });
        if (guests) {
            ws.setGamepadEnabled(true);
            ws.setAllowGuests(true);
        }
        start();
        EXPECT_TRUE(ws.running());
        return ws;
    }

    // A phone paired through the approval dialog; with `ready` it announces screen-share
    // signalling and the test waits until the host sees it.
    phonesim::PhoneSim& pair(bool ready = true, std::optional<std::string> uid = std::nullopt,
                             std::string name = "Test Phone", int identity = 0)
    {
        phonesim::PhoneSimOptions options;
        options.port = ws->host()->port();
        options.hostFingerprint = ws->host()->identity().fingerprint();
        options.identity = phonesim::PhoneIdentity::shared(identity);
        options.name = std::move(name);
        options.uid = uid.value_or(ownerUid);
        options.token = accounts.issueIdToken(options.uid);
        options.scope = api.persistenceKey();
        options.clock = &clock;
        phones.push_back(std::make_unique<phonesim::PhoneSim>(options));
        auto& phone = *phones.back();
        runTask(phone.connect());
        phonesim::HelloOptions hello;
        ws->host()->renewInvite(); // a code pairs one phone only
        hello.code = ws->host()->invite().code();
        hello.deviceTrust = true;
        phone.sendHello(hello);
        EXPECT_TRUE(pumpUntil([&] { return !dialogs.empty() || phone.closed(); })) << phone.lastError();
        EXPECT_FALSE(phone.closed()) << phone.lastError();
        if (!dialogs.empty()) {
            auto [request, answer] = dialogs.front();
            dialogs.pop_front();
            answer.resolve(true);
        }
        EXPECT_TRUE(runTask(phone.next("welcome", 10000)).has_value());
        if (ready) {
            phone.announceRemoteSignals();
            EXPECT_TRUE(pumpUntil([&] { return ws->host()->remoteSignalsReady(phone.sessionId()); }));
        }
        return phone;
    }

    WorkspaceShareFlows& flows() { return ws->shareFlows(); }

    // Starts the share flow without awaiting it (the picker is then open).
    SharedResult<void> share(phonesim::PhoneSim& phone)
    {
        auto run = [](WorkspaceState* ws, std::string session, std::string name) -> QCoro::Task<void> {
            auto task = ws->shareFlows().shareScreen(ws->host(), session, name);
            co_await std::move(task);
        };
        return workspace::detail::shareTask(run(ws.get(), phone.sessionId(), "Test Phone"));
    }

    // Runs the share flow to a started share on the first screen.
    std::shared_ptr<FakeShare> shareRunning(phonesim::PhoneSim& phone,
                                            remote::VideoQuality quality = remote::VideoQuality::balanced)
    {
        auto done = share(phone);
        EXPECT_TRUE(pumpUntil([&] { return media.picker->open; }));
        media.picker->answer(ScreenPick{0, quality});
        EXPECT_TRUE(pumpUntil([&] { return done.isDone(); }));
        return media.shares.empty() ? nullptr : media.shares.back();
    }

    void settle() { pumpFor(std::chrono::milliseconds(30)); }
};

Json controlRelease(const std::string& epoch)
{
    return {{"type", "control_release"}, {"epoch", epoch},    {"source", "0123456789abcdef0123456789abcdef"},
            {"revision", 1},             {"token", randomId()}, {"generation", 1}};
}

// ---------------------------------------------------------------------------------------------
// Who may be offered a share

TEST(WorkspaceShare, OnlyAnOwnPhoneWithSignallingGetsAShareAndAGuestIsRefusedEvenWhenAsked)
{
    ShareDesk f;
    auto& ws = f.makeAndStart(/*guests=*/true);
    auto& silent = f.pair(/*ready=*/false);
    EXPECT_FALSE(f.flows().canShareVideo(ws.host(), silent.sessionId())) << "no signalling announced";
    silent.announceRemoteSignals();
    ASSERT_TRUE(pumpUntil([&] { return ws.host()->remoteSignalsReady(silent.sessionId()); }));
    EXPECT_TRUE(f.flows().canShareVideo(ws.host(), silent.sessionId()));
    EXPECT_FALSE(f.flows().canShareVideo(ws.host(), "unknown-session"));

    // A game guest of another account announces signalling too, yet never gets a share.
    const std::string guestUid = f.accounts.addAccount("guest@example.com", "guest-password-123", true);
    ASSERT_TRUE(ws.host()->allowGuests());
    auto& guest = f.pair(/*ready=*/true, guestUid, "Misafir", 1);
    EXPECT_FALSE(f.flows().canShareVideo(ws.host(), guest.sessionId()));
    runTask(f.flows().shareScreen(ws.host(), guest.sessionId(), "Misafir"));
    EXPECT_TRUE(f.media.preparations.empty()) << "nothing is prepared for a guest";
    EXPECT_TRUE(f.media.picker->views.empty());

    // Paused phone input offers nobody a share.
    ws.pauseFromTray(true);
    EXPECT_FALSE(f.flows().canShareVideo(ws.host(), silent.sessionId()));
    ws.pauseFromTray(false);
    EXPECT_TRUE(f.flows().canShareVideo(ws.host(), silent.sessionId()));
}

TEST(WorkspaceShare, WithoutTheMediaSideNoShareIsOffered)
{
    WorkspaceFixture f;
    auto& ws = f.make();
    f.start();
    EXPECT_FALSE(ws.shareFlows().available());
    EXPECT_FALSE(ws.shareFlows().canShareVideo(ws.host(), "any"));
}

// ---------------------------------------------------------------------------------------------
// The start

TEST(WorkspaceShare, AChosenScreenStartsOneShareOnTheGrantedBindingWithTheUsersConsent)
{
    ShareDesk f;
    auto& ws = f.makeAndStart();
    auto& phone = f.pair();
    auto done = f.share(phone);
    ASSERT_TRUE(pumpUntil([&] { return f.media.picker->open; }));
    EXPECT_TRUE(f.flows().preparingShare());
    ASSERT_EQ(f.media.preparations.size(), 1u);
    EXPECT_EQ(f.flows().screenPreparation(), f.media.preparations[0]);
    ASSERT_EQ(f.media.picker->views.size(), 1u);
    const auto& view = f.media.picker->views[0];
    EXPECT_EQ(view.phoneName, "Test Phone");
    ASSERT_EQ(view.screens.size(), 2u);
    EXPECT_EQ(view.screens[1].name, twoScreens()[1].name);
    EXPECT_EQ(view.quality, remote::VideoQuality::balanced) << "the picker starts at balanced";
    EXPECT_EQ(f.media.preparations[0]->consents, std::vector{ShareConsent::Act::openedPicker});

    // A second request while the picker is open does nothing.
    runTask(f.flows().shareScreen(ws.host(), phone.sessionId(), "Test Phone"));
    EXPECT_EQ(f.media.preparations.size(), 1u);
    EXPECT_EQ(f.media.picker->views.size(), 1u);

    f.media.picker->answer(ScreenPick{1, remote::VideoQuality::detail});
    ASSERT_TRUE(pumpUntil([&] { return done.isDone(); }));
    ASSERT_EQ(f.media.shares.size(), 1u);
    const auto share = f.media.shares[0];
    EXPECT_EQ(share->sourceId, twoScreens()[1].id);
    EXPECT_EQ(share->quality, remote::VideoQuality::detail);
    EXPECT_EQ(share->sessionId, phone.sessionId());
    EXPECT_TRUE(isRandomId(share->epoch));
    EXPECT_EQ(share->consents, std::vector{ShareConsent::Act::choseScreen});
    EXPECT_TRUE(f.media.preparations[0]->transferred());
    EXPECT_EQ(f.flows().hostShare(), share);
    EXPECT_FALSE(f.flows().screenPreparation());
    EXPECT_FALSE(f.flows().preparingShare());
    EXPECT_FALSE(f.flows().videoMessage());

    // The phone was granted exactly that epoch, and the share's send reaches it as fragments.
    const auto grant = runTask(phone.next("remote_signal_grant", 5000));
    ASSERT_TRUE(grant);
    EXPECT_EQ((*grant)["epoch"], share->epoch);
    const Json offer = {{"type", "offer"}, {"sdp", std::string(3000, 'v')}};
    ASSERT_TRUE(share->cb.send(offer));
    ASSERT_TRUE(pumpUntil([&] { return phone.countOfKind("remote_signal_v1") == 2; }));
    remote::RemoteSignaling phoneSide(share->epoch, [] { return 0; }, phone.sessionId());
    std::optional<Json> assembled;
    for (const auto& line : phone.receivedOfKind("remote_signal_v1"))
        assembled = phoneSide.accept(line);
    EXPECT_EQ(assembled, offer);
    // While a share exists no other share starts, for any phone.
    EXPECT_TRUE(f.flows().canShareVideo(ws.host(), phone.sessionId()));
    runTask(f.flows().shareScreen(ws.host(), phone.sessionId(), "Test Phone"));
    EXPECT_EQ(f.media.preparations.size(), 1u);
}

TEST(WorkspaceShare, EndingsOfThePickerLeaveNoShareAndDropThePreparation)
{
    struct Case {
        const char* name;
        // What happens while the picker is open; returns the expected picker view count.
        std::function<void(ShareDesk&, phonesim::PhoneSim&)> act;
        std::optional<std::string> message;
    } cases[] = {
        {"cancelled", [](ShareDesk& f, phonesim::PhoneSim&) { f.media.picker->answer(std::nullopt); }, std::nullopt},
        {"a screen index the picker never listed",
         [](ShareDesk& f, phonesim::PhoneSim&) { f.media.picker->answer(ScreenPick{7, remote::VideoQuality::balanced}); },
         std::nullopt},
        {"the session host stopped, then a screen chosen",
         [](ShareDesk& f, phonesim::PhoneSim&) {
             EXPECT_TRUE(runTask(f.ws->stopAllConnections()));
             f.media.picker->answer(ScreenPick{0, remote::VideoQuality::balanced});
         },
         std::nullopt},
        {"the phone left, then a screen chosen",
         [](ShareDesk& f, phonesim::PhoneSim& phone) {
             phone.disconnect();
             EXPECT_TRUE(pumpUntil([&] { return f.ws->host()->phones().empty(); }));
             f.media.picker->answer(ScreenPick{0, remote::VideoQuality::balanced});
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShareDesk f;
        f.makeAndStart();
        auto& phone = f.pair();
        auto done = f.share(phone);
        ASSERT_TRUE(pumpUntil([&] { return f.media.picker->open; }));
        EXPECT_EQ(f.flows().openPickers(), 1u);
        c.act(f, phone);
        ASSERT_TRUE(pumpUntil([&] { return done.isDone(); }));
        // Nothing of the picker's run waits on: a long session of shares holds no memory for them.
        EXPECT_EQ(f.flows().openPickers(), 0u);
        EXPECT_TRUE(f.media.shares.empty());
        ASSERT_EQ(f.media.preparations.size(), 1u);
        EXPECT_TRUE(f.media.preparations[0]->discarded());
        EXPECT_FALSE(f.media.preparations[0]->transferred());
        EXPECT_FALSE(f.flows().screenPreparation());
        EXPECT_FALSE(f.flows().preparingShare());
        EXPECT_EQ(f.flows().videoMessage(), c.message);
        EXPECT_FALSE(f.media.picker->open);
    }
}

TEST(WorkspaceShare, AFailedDiscardLeavesThePreparationForTryAgainAndBlocksTransitions)
{
    ShareDesk f;
    auto& ws = f.makeAndStart();
    f.media.onPreparation = [](FakePreparation& p) { p.discardAnswers = {false, false, false, false}; };
    auto& phone = f.pair();
    auto done = f.share(phone);
    ASSERT_TRUE(pumpUntil([&] { return f.media.picker->open; }));
    f.media.picker->answer(std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return done.isDone(); }));
    const auto prep = f.media.preparations.at(0);
    EXPECT_EQ(f.flows().screenPreparation(), prep) << "the panel offers \"Tekrar dene\"";
    EXPECT_FALSE(f.flows().preparingShare());
    EXPECT_FALSE(f.flows().videoMessage()) << "the flow itself says nothing";
    // No new share while it is left over.
    runTask(f.flows().shareScreen(ws.host(), phone.sessionId(), "Test Phone"));
    EXPECT_EQ(f.media.preparations.size(), 1u);

    // A transition fails while it cannot be released; the session host is stopped all the same.
    EXPECT_THROW(runTask(f.flows().stopControlForTransition(ws.host())), lan::HostInputCleanupPending);
    EXPECT_FALSE(ws.running());

    // "Tekrar dene": a failed retry keeps it, a successful one clears it.
    EXPECT_FALSE(runTask(f.flows().stopScreenPreparation()));
    EXPECT_EQ(f.flows().screenPreparation(), prep);
    prep->discardAnswers.clear();
    EXPECT_TRUE(runTask(f.flows().stopScreenPreparation()));
    EXPECT_FALSE(f.flows().screenPreparation());
    EXPECT_TRUE(runTask(f.flows().stopScreenPreparation())) << "nothing left is success";
}

TEST(WorkspaceShare, StartFailuresAndTheirMessages)
{
    struct Case {
        const char* name;
        std::function<void(ShareDesk&)> arrange;
        std::optional<std::string> message;
        bool shareMade;
    } cases[] = {
        // The start's own message is replaced once the failed share's stop reports why it failed.
        {"the share's start resolves false", [](ShareDesk& f) { f.media.onShare = [](FakeShare& s) { s.startSucceeds = false; }; },
         sharetext::kShareFailed, true},
        {"the share's start refuses without failing", [](ShareDesk& f) { f.media.onShare = [](FakeShare& s) { s.refuseStart = true; }; },
         sharetext::kStartRefused, true},
        {"the share cannot be made", [](ShareDesk& f) { f.media.shareThrows = true; }, sharetext::kOpenFailed, false},
        {"the picker cannot be shown", [](ShareDesk& f) { f.media.picker->failShow = true; }, sharetext::kOpenFailed,
         false},
        {"the picker cannot be shown and the scope cannot be dropped",
         [](ShareDesk& f) {
             f.media.picker->failShow = true;
             f.media.onPreparation = [](FakePreparation& p) { p.discardAnswers = {false, false}; };
         },
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShareDesk f;
        auto& ws = f.makeAndStart();
        auto& phone = f.pair();
        c.arrange(f);
        auto done = f.share(phone);
        if (!f.media.picker->failShow) {
            ASSERT_TRUE(pumpUntil([&] { return f.media.picker->open; }));
            f.media.picker->answer(ScreenPick{0, remote::VideoQuality::economy});
        }
        ASSERT_TRUE(pumpUntil([&] { return done.isDone(); }));
        f.settle();
        EXPECT_EQ(f.flows().videoMessage(), c.message);
        EXPECT_EQ(f.media.shares.size(), c.shareMade ? 1u : 0u);
        EXPECT_FALSE(f.flows().preparingShare());
        // Whatever failed, once the share (if any) is stopped the phone's binding is not left
        // open: a new grant is possible.
        if (const auto left = f.flows().hostShare())
            runTask(f.flows().stopHostVideo(left));
        EXPECT_FALSE(f.flows().hostShare());
        EXPECT_TRUE(ws.host()->grantRemoteSignals(phone.sessionId(), randomId()));
    }
}

TEST(WorkspaceShare, AHostThatListsNothingInEightSecondsOrFailsShowsAnEmptyPicker)
{
    for (const bool hang : {true, false}) {
        SCOPED_TRACE(hang ? "no answer" : "listing fails");
        ShareDesk f;
        f.makeAndStart();
        f.media.onPreparation = [hang](FakePreparation& p) {
            p.holdListing = hang;
            p.failListing = !hang;
        };
        auto& phone = f.pair();
        auto done = f.share(phone);
        if (hang) {
            f.settle();
            EXPECT_FALSE(f.media.picker->open);
            f.advance(workspace::kScreenListLimitMicros - 100'000);
            EXPECT_FALSE(f.media.picker->open) << "still waiting before 8 s";
            f.advance(200'000);
        }
        ASSERT_TRUE(pumpUntil([&] { return f.media.picker->open; }));
        EXPECT_TRUE(f.media.picker->views.at(0).screens.empty());
        f.media.picker->answer(std::nullopt);
        ASSERT_TRUE(pumpUntil([&] { return done.isDone(); }));
        EXPECT_TRUE(f.media.preparations.at(0)->discarded());
        if (hang)
            f.media.preparations[0]->listingGate.resolve(twoScreens()); // a late list changes nothing
        f.settle();
        EXPECT_FALSE(f.flows().screenPreparation());
        EXPECT_TRUE(f.media.shares.empty());
    }
}

// ---------------------------------------------------------------------------------------------
// The stop

TEST(WorkspaceShare, StopButtonClosesTheShareRevokesTheBindingAndLeavesNoMessage)
{
    ShareDesk f;
    auto& ws = f.makeAndStart();
    auto& phone = f.pair();
    const auto share = f.shareRunning(phone);
    ASSERT_TRUE(share);
    ASSERT_TRUE(runTask(phone.next("remote_signal_grant", 5000)));
    runTask(f.flows().stopHostVideo(f.flows().hostShare()));
    EXPECT_FALSE(f.flows().hostShare());
    EXPECT_FALSE(f.flows().videoMessage());
    const auto revoked = runTask(phone.next("remote_signal_revoked", 5000));
    ASSERT_TRUE(revoked);
    EXPECT_EQ((*revoked)["epoch"], share->epoch);
    f.settle();
    EXPECT_GE(share->closes, 2) << "the stop callback's own stop ran too and found nothing to do";
    EXPECT_FALSE(share->cb.send(Json{{"type", "offer"}, {"sdp", "x"}})) << "the binding is gone";
    // A new share may follow.
    EXPECT_TRUE(f.flows().canShareVideo(ws.host(), phone.sessionId()));
}

TEST(WorkspaceShare, AFailedShareLeavesTheMatchingMessage)
{
    struct Case {
        const char* name;
        ShareFailure failure;
        std::string message;
        std::optional<std::string> code;
    } cases[] = {
        {"peer transport", {"media", remote::RemotePeerError::transport, std::nullopt, std::nullopt},
         std::string(help::remoteConnectionHelp(remote::RemotePeerError::transport)), std::nullopt},
        {"peer timeout wins over a capture code", {"capture", remote::RemotePeerError::timeout, "capture_busy", "busy"},
         std::string(help::remoteConnectionHelp(remote::RemotePeerError::timeout)), std::nullopt},
        {"capture code", {"capture", std::nullopt, "capture_busy", "busy"}, sharetext::kShareFailed,
         "RD-HOST-CAPTURE:capture_busy"},
        {"capture error without a code", {"capture", std::nullopt, std::nullopt, "frameTimeout"},
         sharetext::kShareFailed, "RD-HOST-CAPTURE:frameTimeout"},
        {"media without a peer failure", {"media", std::nullopt, std::nullopt, std::nullopt}, sharetext::kShareFailed,
         "RD-HOST-MEDIA"},
        {"media after the capture gave up waiting", {"media", std::nullopt, std::nullopt, "frameTimeout"},
         sharetext::kShareFailed, "RD-HOST-MEDIA"},
        {"cleanup", {"cleanup", std::nullopt, std::nullopt, "cleanupFailed"}, sharetext::kShareFailed,
         "RD-HOST-CLEANUP:cleanupFailed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShareDesk f;
        f.makeAndStart();
        auto& phone = f.pair();
        const auto share = f.shareRunning(phone);
        ASSERT_TRUE(share);
        // The share fails and closes itself: its stop callback schedules the workspace's stop.
        share->failed = c.failure;
        workspace::detail::ignoreFailure(share->closeOnce());
        ASSERT_TRUE(pumpUntil([&] { return !f.flows().hostShare(); }));
        EXPECT_EQ(f.flows().videoMessage(), c.message);
        if (c.code) {
            ASSERT_EQ(f.flows().videoMessageValues().count("code"), 1u);
            EXPECT_EQ(f.flows().videoMessageValues().at("code"), *c.code);
        } else {
            EXPECT_TRUE(f.flows().videoMessageValues().empty());
        }
    }
}

TEST(WorkspaceShare, UnreleasedResourcesKeepTheShareForAnotherStop)
{
    ShareDesk f;
    auto& ws = f.makeAndStart();
    f.media.onShare = [](FakeShare& s) { s.releases = false; };
    auto& phone = f.pair();
    const auto share = f.shareRunning(phone);
    ASSERT_TRUE(share);
    runTask(f.flows().stopHostVideo(share));
    f.settle();
    EXPECT_EQ(f.flows().hostShare(), share);
    EXPECT_EQ(f.flows().videoMessage(), std::optional<std::string>(sharetext::kReleaseFailed));
    // A transition cannot go on while the share holds its resources.
    EXPECT_THROW(runTask(f.flows().stopControlForTransition(nullptr)), lan::HostInputCleanupPending);
    EXPECT_TRUE(ws.running());
    // "Durdur" again; the release now succeeds.
    share->releases = true;
    runTask(f.flows().stopHostVideo(share));
    EXPECT_FALSE(f.flows().hostShare());
}

TEST(WorkspaceShare, ThePhoneEndingItsSignallingOrLeavingStopsItsShare)
{
    for (const bool leave : {false, true}) {
        SCOPED_TRACE(leave ? "line closed" : "signalling stopped");
        ShareDesk f;
        f.makeAndStart();
        auto& phone = f.pair();
        const auto share = f.shareRunning(phone);
        ASSERT_TRUE(share);
        if (leave)
            phone.disconnect();
        else
            phone.stopRemoteSignals(share->epoch);
        ASSERT_TRUE(pumpUntil([&] { return !f.flows().hostShare(); }));
        EXPECT_TRUE(share->closingNow);
        EXPECT_FALSE(f.flows().videoMessage());
    }
}

// Pausing phone input ends the phone's signalling, and with it the share, on purpose: the share's
// end then says nothing, whatever the ending left on it (a real share closing without its binding
// reports a media failure), while a failure of a share the user did not stop is still shown.
TEST(WorkspaceShare, APauseEndsTheShareWithoutAFailureText)
{
    ShareDesk f;
    auto& ws = f.makeAndStart();
    auto& phone = f.pair();
    const auto share = f.shareRunning(phone);
    ASSERT_TRUE(share);
    share->failed = ShareFailure{"media", std::nullopt, std::nullopt, std::nullopt};
    ws.pauseFromTray(true);
    ASSERT_TRUE(pumpUntil([&] { return !f.flows().hostShare(); }));
    EXPECT_TRUE(share->closingNow);
    EXPECT_FALSE(f.flows().videoMessage()) << *f.flows().videoMessage();
}

TEST(WorkspaceShare, TransitionsAndDisposalCloseTheShare)
{
    {
        SCOPED_TRACE("stop all connections");
        ShareDesk f;
        auto& ws = f.makeAndStart();
        const auto share = f.shareRunning(f.pair());
        ASSERT_TRUE(share);
        EXPECT_TRUE(runTask(ws.stopAllConnections()));
        EXPECT_FALSE(f.flows().hostShare());
        EXPECT_TRUE(share->closingNow);
        EXPECT_FALSE(ws.running());
    }
    {
        SCOPED_TRACE("disposal");
        ShareDesk f;
        auto& ws = f.makeAndStart();
        const auto share = f.shareRunning(f.pair());
        ASSERT_TRUE(share);
        ws.dispose();
        EXPECT_TRUE(pumpUntil([&] { return share->closingNow; }));
    }
    {
        SCOPED_TRACE("disposal while the picker is open");
        ShareDesk f;
        auto& ws = f.makeAndStart();
        auto done = f.share(f.pair());
        ASSERT_TRUE(pumpUntil([&] { return f.media.picker->open; }));
        ws.dispose();
        ASSERT_TRUE(pumpUntil([&] { return done.isDone(); }));
        EXPECT_FALSE(f.media.picker->open);
        EXPECT_TRUE(f.media.preparations.at(0)->discarded());
        EXPECT_TRUE(f.media.shares.empty());
    }
}

// ---------------------------------------------------------------------------------------------
// The phone's messages

TEST(WorkspaceShare, NoPhoneMessageOfAnyTypePreparesCapturesOrGrants)
{
    ShareDesk f;
    f.makeAndStart();
    auto& phone = f.pair();
    // Before any share the phone has no binding: whatever it sends reaches nothing.
    phone.sendJson({{"kind", "remote_signal_ready"}});
    f.settle();
    EXPECT_TRUE(f.media.preparations.empty());

    const auto share = f.shareRunning(phone);
    ASSERT_TRUE(share);
    const std::string epoch = share->epoch;
    const std::vector<Json> messages = {
        {{"type", "answer"}, {"sdp", "v=0"}},
        {{"type", "ice"}, {"candidate", ""}, {"sdpMid", nullptr}, {"sdpMLineIndex", nullptr}},
        {{"type", "frame_receipt"}, {"nonce", randomId()}, {"decodedCount", 3}},
        {{"type", "remote_input"}, {"epoch", epoch}, {"source", share->sourceId}, {"revision", 1},
         {"token", randomId()}, {"sequence", 1}, {"command", "point"}, {"payload", {{"x", 5}, {"y", 5}}}},
        controlRelease(epoch),
    };
    remote::RemoteSignaling phoneSide(epoch, [] { return 0; }, phone.sessionId());
    for (const Json& message : messages)
        for (const Json& line : phoneSide.encode(message))
            phone.sendJson(line);
    ASSERT_TRUE(pumpUntil([&] { return share->received.size() == messages.size(); }));
    EXPECT_EQ(share->received, messages);
    f.settle();
    EXPECT_EQ(f.media.preparations.size(), 1u);
    EXPECT_EQ(f.media.shares.size(), 1u);
    EXPECT_EQ(share->starts, 1);
    EXPECT_EQ(share->grants, 0);
    EXPECT_EQ(f.media.picker->views.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Control

TEST(WorkspaceShare, OneTestDecidesWhetherControlMayBeGrantedAndTheGrantKeepsIt)
{
    struct Case {
        const char* name;
        std::function<void(ShareDesk&, FakeShare&)> spoil;
    } cases[] = {
        {"the phone's viewer is not current", [](ShareDesk&, FakeShare& s) { s.viewer = false; }},
        {"the geometry is unknown", [](ShareDesk&, FakeShare& s) { s.geometry = false; }},
        {"the share is closing", [](ShareDesk&, FakeShare& s) { s.closingNow = true; }},
        {"phone input is paused", [](ShareDesk& f, FakeShare&) { f.ws->pauseFromTray(true); }},
        {"a page is open", [](ShareDesk& f, FakeShare&) { f.ws->setPageOpen(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShareDesk f;
        f.makeAndStart();
        const auto share = f.shareRunning(f.pair());
        ASSERT_TRUE(share);
        EXPECT_TRUE(f.flows().canGrant(*share));
        c.spoil(f, *share);
        EXPECT_FALSE(f.flows().canGrant(*share));
        runTask(f.flows().grantHostVideoControl(share));
        EXPECT_EQ(share->grants, 0) << "a press the button would not allow does nothing";
        EXPECT_FALSE(f.flows().videoMessage());
    }
}

TEST(WorkspaceShare, GrantOutcomes)
{
    struct Case {
        const char* name;
        std::function<void(FakeShare&)> arrange;
        bool granted;
    } cases[] = {
        {"token", [](FakeShare&) {}, true},
        {"refused", [](FakeShare& s) { s.grantToken.reset(); }, false},
        {"failed", [](FakeShare& s) { s.grantThrows = true; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShareDesk f;
        f.makeAndStart();
        const auto share = f.shareRunning(f.pair());
        ASSERT_TRUE(share);
        c.arrange(*share);
        runTask(f.flows().grantHostVideoControl(share));
        EXPECT_EQ(share->grants, 1);
        EXPECT_EQ(share->consents.back(), ShareConsent::Act::allowedControl);
        EXPECT_FALSE(f.flows().grantingControl());
        EXPECT_EQ(share->control, c.granted);
        EXPECT_EQ(share->revokes, c.granted ? 0 : 1);
        EXPECT_EQ(f.flows().videoMessage(),
                  c.granted ? std::nullopt : std::optional<std::string>(sharetext::kGrantFailed));
    }
}

TEST(WorkspaceShare, AGrantOvertakenByAStopIsRevokedAndSingleFlight)
{
    ShareDesk f;
    f.makeAndStart();
    const auto share = f.shareRunning(f.pair());
    ASSERT_TRUE(share);
    share->holdGrant = true;
    auto granting = workspace::detail::shareTask(f.flows().grantHostVideoControl(share));
    ASSERT_TRUE(pumpUntil([&] { return share->grants == 1; }));
    EXPECT_TRUE(f.flows().grantingControl());
    EXPECT_FALSE(f.flows().canGrant(*share)) << "the card's button is off while granting";
    runTask(f.flows().grantHostVideoControl(share));
    EXPECT_EQ(share->grants, 1);
    // The share stops meanwhile; the late token is revoked.
    runTask(f.flows().stopHostVideo(share));
    share->grantGate.resolve();
    ASSERT_TRUE(pumpUntil([&] { return granting.isDone(); }));
    EXPECT_GE(share->revokes, 1);
    EXPECT_FALSE(share->control);
    EXPECT_FALSE(f.flows().grantingControl());
    EXPECT_EQ(f.flows().videoMessage(), std::optional<std::string>(sharetext::kGrantFailed));
}

// The real host share, the real session host and the phone over TLS: the phone holds control of
// the shared screen and its line closes (it quit). The session host ends the phone's signalling and
// then takes back the desktop input the phone held; the share's notice of that revoke has no line
// left. The share ends as a stop, with no failure text, then or after the next phone came; a share
// whose screen went away by itself still says so.
TEST(WorkspaceShare, AControlledShareEndsWithoutAFailureWhenThePhoneLeavesAndShowsItsOwnFailure)
{
    struct Case {
        const char* name;
        bool phoneQuits; // else the captured screen goes away by itself
        std::optional<std::string> code;
    } cases[] = {
        {"the phone quits", true, std::nullopt},
        {"the shared screen goes away", false, "RD-HOST-CAPTURE:sourceUnavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShareDesk f;
        std::shared_ptr<SteadyCapture> capture;
        std::shared_ptr<SteadyPeer> peer;
        std::shared_ptr<remote::HostScreenShare> real;
        std::vector<Json> sent;
        f.makeAndStart(false, [&](workspace::ScreenShareFactory& factory) {
            factory.share = [&](std::shared_ptr<workspace::ScreenPreparation>, std::string epoch,
                                ScreenShareCallbacks cb, remote::VideoQuality quality, std::string session,
                                std::string source) -> std::shared_ptr<workspace::ScreenShareControl> {
                capture = std::make_shared<SteadyCapture>();
                auto send = [&sent, forward = cb.send](const Json& message) {
                    sent.push_back(message);
                    return forward(message);
                };
                real = std::make_shared<remote::HostScreenShare>(
                    capture,
                    [&peer](const std::string&, const std::string& peerEpoch, remote::VideoQuality,
                            remote::SharePeerCallbacks callbacks) {
                        peer = std::make_shared<SteadyPeer>(peerEpoch, std::move(callbacks));
                        return peer;
                    },
                    std::move(epoch), std::move(cb.changed), std::move(cb.stop), quality, std::move(send),
                    std::move(session), std::move(source), f.clock);
                return workspace::hostShareControl(real);
            };
        });
        auto& phone = f.pair();
        auto done = f.share(phone);
        ASSERT_TRUE(pumpUntil([&] { return f.media.picker->open; }));
        f.media.picker->answer(ScreenPick{0, remote::VideoQuality::balanced});
        ASSERT_TRUE(pumpUntil([&] { return done.isDone(); }));
        auto share = f.flows().hostShare();
        ASSERT_TRUE(share && peer);

        // The phone watches: the stream is encoded and the phone answers the frame probe.
        peer->connectAndEncode();
        ASSERT_TRUE(share->sending());
        std::optional<std::string> nonce;
        for (const auto& message : sent)
            if (message.at("type") == "frame_probe")
                nonce = message.at("nonce").get<std::string>();
        ASSERT_TRUE(nonce);
        f.flows().deliverSignal(phone.sessionId(), Json{{"type", "frame_receipt"}, {"nonce", *nonce}, {"decodedCount", 1}});
        ASSERT_TRUE(pumpUntil([&] { return share->viewerCurrent(); }));

        // The desktop user grants control.
        ASSERT_TRUE(f.flows().canGrant(*share));
        runTask(f.flows().grantHostVideoControl(share));
        ASSERT_TRUE(share->controlActive());
        ASSERT_TRUE(f.ws->host()->guard().externalLease());

        if (c.phoneQuits)
            phone.disconnect();
        else
            capture->lose();
        // The share's release waits one turn of its (virtual) clock.
        ASSERT_TRUE(pumpUntil([&] {
            f.clock.advance(0);
            return !f.flows().hostShare();
        })) << "the share never ended";
        EXPECT_TRUE(real->released());
        EXPECT_FALSE(f.ws->host()->guard().externalLease()) << "the phone's input was given back";
        if (!c.code) {
            const auto shown = [&f] {
                std::string text = f.flows().videoMessage().value_or("");
                for (const auto& [key, value] : f.flows().videoMessageValues())
                    text += " {" + key + "}=" + value;
                return text;
            };
            EXPECT_FALSE(f.flows().videoMessage()) << shown();
        } else {
            EXPECT_EQ(f.flows().videoMessage(), std::optional<std::string>(sharetext::kShareFailed));
            EXPECT_EQ(f.flows().videoMessageValues(), (std::map<std::string, std::string>{{"code", *c.code}}));
        }
        // Every stop of it has finished (a later stop runs one more release pass on that clock):
        // nothing but this test holds the share then.
        share.reset();
        ASSERT_TRUE(pumpUntil([&] {
            f.clock.advance(0);
            return real.use_count() == 1;
        })) << "a stop of the share never finished";
        if (c.phoneQuits) {
            // The next phone's connection finds the panel as clean.
            auto& next = f.pair(true, std::nullopt, "Next Phone", 1);
            EXPECT_TRUE(f.flows().canShareVideo(f.ws->host(), next.sessionId()));
            EXPECT_FALSE(f.flows().videoMessage());
        }
    }
}

TEST(ShareFailureCode, Forms)
{
    struct Case {
        ShareFailure failure;
        const char* code;
    } cases[] = {
        {{"capture", std::nullopt, "capture_busy", "busy"}, "RD-HOST-CAPTURE:capture_busy"},
        {{"capture", std::nullopt, std::nullopt, "sourceUnavailable"}, "RD-HOST-CAPTURE:sourceUnavailable"},
        {{"media", std::nullopt, std::nullopt, std::nullopt}, "RD-HOST-MEDIA"},
        {{"cleanup", std::nullopt, std::nullopt, std::nullopt}, "RD-HOST-CLEANUP"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(workspace::shareFailureCode(c.failure), c.code);
}

} // namespace
} // namespace quenlo::test
