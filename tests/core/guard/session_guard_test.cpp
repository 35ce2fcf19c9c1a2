// The session guard on its own: approvals, frame admission and its refusals, activation and
// ownership, the input deadline with its fence, epochs, the reservation, pause, and the desktop
// input lease lent to the screen share.
#include "core/random_id.h"
#include "core/protocol/session_guard.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>

namespace quenlo {
namespace {

using test::FakeClock;

constexpr std::int64_t kMs = kMicrosPerMilli;
const std::set<ControlMode> kAllModes{ControlMode::mouse, ControlMode::keyboard, ControlMode::gamepad};

struct ReleaseFailure : std::runtime_error {
    ReleaseFailure() : std::runtime_error("input_failed") {}
};

class GuardTest : public ::testing::Test {
protected:
    explicit GuardTest(std::set<ControlMode> hostModes = kAllModes)
        : guard(
            clock, [this](ControlSession& s) { expired.push_back(s.id()); },
            [this](ControlSession& s) {
                released.push_back(s.id());
                usedDesktopAtRelease.push_back(s.usesDesktopInput());
                if (failRelease)
                    throw ReleaseFailure();
            },
            std::move(hostModes))
    {
    }

    std::shared_ptr<ControlSession> add(const std::string& name, std::set<ControlMode> modes = kAllModes,
                                        const std::string& uid = "owner")
    {
        return guard.approve(modes, "device-" + name, "epoch-" + name, "session-" + name, uid, true);
    }

    Frame frame(const ControlSession& s, Command command, Json payload = Json::object(),
                std::optional<std::int64_t> seq = std::nullopt)
    {
        auto& next = seqs[s.id()];
        if (!seq)
            seq = ++next;
        else
            next = std::max(next, *seq);
        return Frame(s.id(), s.epoch(), *seq, command, std::move(payload));
    }

    std::shared_ptr<ControlSession> send(const ControlSession& s, Command command, Json payload = Json::object(),
                                         bool denials = true)
    {
        return guard.accept(frame(s, command, std::move(payload)), denials);
    }

    void activate(const ControlSession& s, Json payload, bool denials = true)
    {
        send(s, Command::activate, std::move(payload), denials);
    }

    // The reason of the ProtocolException the call throws ("" when none), and whether it was an
    // ActivationDenied.
    static std::pair<std::string, bool> refusal(const std::function<void()>& fn)
    {
        try {
            fn();
        } catch (const ActivationDenied& denied) {
            return {denied.reason(), true};
        } catch (const ProtocolException& failure) {
            return {failure.reason(), false};
        }
        return {"", false};
    }

    FakeClock clock;
    std::vector<std::string> expired;
    std::vector<std::string> released;
    std::vector<bool> usedDesktopAtRelease;
    bool failRelease = false;
    std::map<std::string, std::int64_t> seqs;
    SessionGuard guard;
};

class GamepadlessHostTest : public GuardTest {
protected:
    GamepadlessHostTest() : GuardTest({ControlMode::mouse, ControlMode::keyboard}) {}
};

// --- approval ------------------------------------------------------------------------------

TEST_F(GuardTest, ApprovalRefusalsInOrder)
{
    for (int i = 0; i < 3; ++i)
        add(std::to_string(i));
    struct Case {
        const char* label;
        std::set<ControlMode> modes;
        std::string device, epoch, session, uid;
        bool approved;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"not approved wins over empty ids", kAllModes, "", "", "", "", false, "approval_required"},
        {"empty session id", kAllModes, "d", "e", "", "u", true, "invalid_identity"},
        {"empty device id", kAllModes, "", "e", "s", "u", true, "invalid_identity"},
        {"empty account", kAllModes, "d", "e", "s", "", true, "invalid_identity"},
        {"empty epoch", kAllModes, "d", "", "s", "u", true, "invalid_identity"},
        {"same device", kAllModes, "device-1", "e", "s", "u", true, "duplicate_device"},
        {"same session id", kAllModes, "d", "e", "session-2", "u", true, "duplicate_device"},
        {"no modes", {}, "d", "e", "s", "u", true, "invalid_capabilities"},
    };
    for (const auto& c : cases) {
        auto [reason, denied] = refusal([&] { guard.approve(c.modes, c.device, c.epoch, c.session, c.uid, c.approved); });
        EXPECT_EQ(reason, c.reason) << c.label;
    }
    add("3");
    // Full: a duplicate is still named as such, anything else is capacity (before capabilities).
    EXPECT_EQ(refusal([&] { add("0"); }).first, "duplicate_device");
    EXPECT_EQ(refusal([&] { guard.approve({}, "d", "e", "s", "u", true); }).first, "capacity");
    EXPECT_EQ(guard.sessions().size(), 4u);
    EXPECT_EQ(guard.sessions().front()->id(), "session-0");
}

TEST_F(GamepadlessHostTest, ApprovalNeedsModesTheHostOffers)
{
    EXPECT_EQ(refusal([&] { add("pad", {ControlMode::gamepad}); }).first, "invalid_capabilities");
    auto s = add("ok", {ControlMode::mouse});
    EXPECT_FALSE(s->active());
    EXPECT_EQ(s->lastSequence(), 0);
    EXPECT_EQ(s->lastInputMicros(), clock.nowMicros());
}

// --- frame admission -----------------------------------------------------------------------

TEST_F(GuardTest, FrameRefusals)
{
    auto a = add("a");
    auto mouseOnly = add("m", {ControlMode::mouse});
    auto padOnly = add("p", {ControlMode::gamepad});
    struct Case {
        const char* label;
        std::function<void()> setup;
        std::function<Frame()> make;
        const char* reason;
    };
    auto chord = [](const char* button, Json keys, bool down) {
        return Json{{"button", button}, {"down", down}, {"keys", std::move(keys)}};
    };
    const std::vector<Case> cases{
        {"unknown session", {}, [&] { return Frame("nobody", a->epoch(), 1, Command::heartbeat, Json::object()); },
         "invalid_session"},
        {"wrong epoch", {}, [&] { return Frame(a->id(), "other", 1, Command::heartbeat, Json::object()); },
         "invalid_session"},
        {"seq equal to the last", [&] { send(*a, Command::heartbeat); },
         [&] { return frame(*a, Command::heartbeat, Json::object(), a->lastSequence()); }, "replay"},
        {"seq below the last", {}, [&] { return frame(*a, Command::heartbeat, Json::object(), a->lastSequence() - 1); },
         "replay"},
        {"bad payload", {}, [&] { return frame(*a, Command::heartbeat, Json{{"x", 1}}); }, "invalid_payload"},
        {"input before activation", {}, [&] { return frame(*a, Command::mouseDelta, Json{{"dx", 1}, {"dy", 1}}); },
         "activation_required"},
        {"mouse input in keyboard mode", [&] { activate(*a, {{"mode", "keyboard"}}); },
         [&] { return frame(*a, Command::mouseDelta, Json{{"dx", 1}, {"dy", 1}}); }, "wrong_mode"},
        {"key in mouse mode", [&] { activate(*a, {{"mode", "mouse"}}); },
         [&] { return frame(*a, Command::key, Json{{"key", "A"}, {"down", true}}); }, "wrong_mode"},
        {"game-controller state in mouse mode", {},
         [&] {
             return frame(*a, Command::gamepadState,
                          Json{{"lx", 0}, {"ly", 0}, {"rx", 0}, {"ry", 0}, {"lt", 0}, {"rt", 0}, {"buttons", 0}});
         },
         "wrong_mode"},
        {"mouse shortcut without keyboard among the session's modes",
         [&] {
             send(*a, Command::suspend);
             activate(*mouseOnly, {{"mode", "mouse"}});
         },
         [&] { return frame(*mouseOnly, Command::mouseShortcut, chord("back", {"Control", "C"}, true)); },
         "shortcut_not_allowed"},
        {"pad shortcut without shortcuts enabled",
         [&] { activate(*padOnly, {{"mode", "gamepad"}}); },
         [&] { return frame(*padOnly, Command::gamepadShortcut, chord("a", {"Control", "C"}, true)); },
         "shortcut_not_allowed"},
        {"another chord on a held button", [&] {
             send(*mouseOnly, Command::suspend);
             activate(*a, {{"mode", "mouse"}});
             send(*a, Command::mouseShortcut, chord("back", {"Control", "C"}, true));
         },
         [&] { return frame(*a, Command::mouseShortcut, chord("back", {"Control", "V"}, true)); },
         "invalid_shortcut_state"},
    };
    for (const auto& c : cases) {
        if (c.setup)
            c.setup();
        const auto before = a->lastSequence();
        auto [reason, denied] = refusal([&] { guard.accept(c.make(), true); });
        EXPECT_EQ(reason, c.reason) << c.label;
        EXPECT_FALSE(denied) << c.label;
        EXPECT_EQ(a->lastSequence(), before) << c.label;
    }
}

TEST_F(GuardTest, ActivationDenialsWithAndWithoutDenialsUnderstood)
{
    auto owner = add("owner");
    auto b = add("b");
    auto padOnly = add("pad", {ControlMode::gamepad});
    activate(*owner, {{"mode", "mouse"}});
    const std::string token(48, 'a');
    struct Case {
        const char* label;
        std::shared_ptr<ControlSession> session;
        Json payload;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"desktop owned by another", b, {{"mode", "keyboard"}}, "control_owned"},
        {"pad with shortcuts counts as desktop", b, {{"mode", "gamepad"}, {"shortcuts", true}}, "control_owned"},
        {"lease token without reservation", b, {{"mode", "keyboard"}, {"handoff", token}}, "handoff_expired"},
        {"mode not among the session's modes", padOnly, {{"mode", "mouse"}}, "mode_unavailable"},
        {"shortcuts for a guest without keyboard", padOnly, {{"mode", "gamepad"}, {"shortcuts", true}},
         "mode_unavailable"},
    };
    for (const auto& c : cases) {
        // Without the capability: a plain protocol failure, seq not consumed.
        const auto before = c.session->lastSequence();
        auto plain = refusal([&] { activate(*c.session, c.payload, false); });
        EXPECT_EQ(plain, std::make_pair(std::string(c.reason), false)) << c.label;
        EXPECT_EQ(c.session->lastSequence(), before) << c.label;

        // With it: ActivationDenied, the session suspended, the seq consumed.
        clock.advance(10 * kMs);
        auto f = frame(*c.session, Command::activate, c.payload);
        auto denied = refusal([&] { guard.accept(f, true); });
        EXPECT_EQ(denied, std::make_pair(std::string(c.reason), true)) << c.label;
        EXPECT_EQ(c.session->lastSequence(), f.seq()) << c.label;
        EXPECT_EQ(c.session->lastInputMicros(), clock.nowMicros()) << c.label;
        EXPECT_FALSE(c.session->active()) << c.label;
        EXPECT_EQ(refusal([&] { guard.accept(f, true); }).first, "replay") << c.label;
    }
    EXPECT_EQ(guard.inputOwner(), owner);
}

TEST_F(GamepadlessHostTest, ModeNotOfferedByTheHostIsUnavailable)
{
    auto a = add("a", {ControlMode::mouse, ControlMode::keyboard});
    EXPECT_EQ(refusal([&] { activate(*a, {{"mode", "gamepad"}}); }), std::make_pair(std::string("mode_unavailable"), true));
}

TEST_F(GuardTest, DeniedOwnerLosesItsOwnership)
{
    auto a = add("a", {ControlMode::mouse, ControlMode::keyboard});
    activate(*a, {{"mode", "mouse"}});
    EXPECT_EQ(refusal([&] { activate(*a, {{"mode", "gamepad"}}); }).first, "mode_unavailable");
    EXPECT_EQ(guard.inputOwner(), nullptr);
    EXPECT_EQ(released, std::vector<std::string>{a->id()});
}

TEST_F(GuardTest, OneOwnerWhilePlainGamepadPlaysAlongside)
{
    auto a = add("a");
    auto b = add("b");
    auto c = add("c");
    activate(*a, {{"mode", "mouse"}});
    EXPECT_EQ(guard.inputOwner(), a);
    EXPECT_EQ(refusal([&] { activate(*b, {{"mode", "keyboard"}}); }).first, "control_owned");
    activate(*c, {{"mode", "gamepad"}, {"feedback", true}});
    EXPECT_TRUE(c->active());
    EXPECT_FALSE(c->usesDesktopInput());
    EXPECT_EQ(guard.inputOwner(), a);

    // The owner may switch modes; it stays the owner.
    activate(*a, {{"mode", "keyboard"}});
    EXPECT_EQ(guard.inputOwner(), a);
    // Switching to plain gamepad gives the desktop up.
    activate(*a, {{"mode", "gamepad"}});
    EXPECT_EQ(guard.inputOwner(), nullptr);
    activate(*b, {{"mode", "gamepad"}, {"shortcuts", true}});
    EXPECT_EQ(guard.inputOwner(), b);
    EXPECT_TRUE(b->shortcutsEnabled());
    send(*b, Command::suspend);
    EXPECT_EQ(guard.inputOwner(), nullptr);
    EXPECT_FALSE(b->shortcutsEnabled());
}

TEST_F(GuardTest, HeldKeysButtonsAndChords)
{
    auto a = add("a");
    activate(*a, {{"mode", "keyboard"}});
    send(*a, Command::key, {{"key", "A"}, {"down", true}});
    send(*a, Command::key, {{"key", "Shift"}, {"down", true}});
    send(*a, Command::key, {{"key", "A"}, {"down", false}});
    EXPECT_EQ(a->heldKeys(), std::set<std::string>{"Shift"});
    released.clear();

    // Switching to mouse releases everything first; the release sees the old state.
    activate(*a, {{"mode", "mouse"}});
    EXPECT_EQ(released, std::vector<std::string>{a->id()});
    EXPECT_TRUE(a->heldKeys().empty());
    send(*a, Command::button, {{"button", "left"}, {"down", true}});
    EXPECT_EQ(a->heldButtons(), std::set<std::string>{"left"});

    send(*a, Command::mouseShortcut, {{"button", "back"}, {"down", true}, {"keys", {"Control", "C"}}});
    send(*a, Command::mouseShortcut, {{"button", "forward"}, {"down", true}, {"keys", {"Control", "V"}}});
    EXPECT_EQ(a->takeChordTransitions(), (std::vector<KeyTransition>{{"V", true}}));
    EXPECT_TRUE(a->takeChordTransitions().empty());
    EXPECT_EQ(a->heldKeys(), (std::set<std::string>{"Control", "C", "V"}));

    // Pending transitions do not survive the next frame.
    send(*a, Command::mouseShortcut, {{"button", "back"}, {"down", false}, {"keys", {"Control", "C"}}});
    send(*a, Command::heartbeat);
    EXPECT_TRUE(a->takeChordTransitions().empty());
    EXPECT_EQ(a->heldKeys(), (std::set<std::string>{"Control", "V"}));

    released.clear();
    send(*a, Command::releaseAll);
    EXPECT_EQ(released, std::vector<std::string>{a->id()});
    EXPECT_TRUE(a->heldKeys().empty());
    EXPECT_TRUE(a->heldButtons().empty());
    EXPECT_TRUE(a->chords().empty());
    EXPECT_FALSE(a->usesDesktopInput());

    // An inactive session that holds nothing is not released again.
    released.clear();
    send(*a, Command::suspend);
    EXPECT_TRUE(released.empty());
}

TEST_F(GuardTest, PadShortcutsOfTheOwner)
{
    auto a = add("a");
    activate(*a, {{"mode", "gamepad"}, {"shortcuts", true}});
    send(*a, Command::gamepadShortcut, {{"button", "lb"}, {"down", true}, {"keys", {"Alt", "Tab"}}});
    EXPECT_EQ(a->takeChordTransitions(), (std::vector<KeyTransition>{{"Alt", true}, {"Tab", true}}));
    released.clear();
    send(*a, Command::suspend);
    ASSERT_EQ(usedDesktopAtRelease.size(), 1u);
    EXPECT_TRUE(usedDesktopAtRelease.back());
    // Pressing the same chord again gives its key steps again: the chords were forgotten.
    activate(*a, {{"mode", "gamepad"}, {"shortcuts", true}});
    send(*a, Command::gamepadShortcut, {{"button", "lb"}, {"down", true}, {"keys", {"Alt", "Tab"}}});
    EXPECT_EQ(a->takeChordTransitions().size(), 2u);
}

TEST_F(GuardTest, FailedReleaseLeavesTheSessionAsItWas)
{
    auto a = add("a");
    activate(*a, {{"mode", "keyboard"}});
    send(*a, Command::key, {{"key", "A"}, {"down", true}});
    failRelease = true;
    EXPECT_THROW(send(*a, Command::suspend), ReleaseFailure);
    EXPECT_TRUE(a->active());
    EXPECT_EQ(a->heldKeys(), std::set<std::string>{"A"});
    EXPECT_EQ(guard.inputOwner(), a);
    EXPECT_THROW(guard.disconnect(a->id()), ReleaseFailure);
    EXPECT_EQ(guard.sessions().size(), 1u);
    failRelease = false;
    guard.disconnect(a->id());
    EXPECT_TRUE(guard.sessions().empty());
    EXPECT_EQ(guard.inputOwner(), nullptr);
}

// --- input deadline ------------------------------------------------------------------------

TEST_F(GuardTest, LateFrameFencesAndOnlyAHeartbeatLiftsTheFence)
{
    auto a = add("a");
    activate(*a, {{"mode", "mouse"}});
    const std::string first = a->epoch();

    clock.advance(399 * kMs);
    send(*a, Command::heartbeat); // in time, restarts the window

    clock.advance(400 * kMs);
    EXPECT_THROW(send(*a, Command::mouseDelta, {{"dx", 1}, {"dy", 0}}), InputEpochExpired);
    EXPECT_EQ(expired.size(), 1u);
    EXPECT_NE(a->epoch(), first);
    EXPECT_TRUE(a->retiredEpoch(first));
    EXPECT_FALSE(a->active());
    EXPECT_EQ(guard.inputOwner(), nullptr);
    EXPECT_EQ(a->fencedAtMicros(), clock.nowMicros());
    const auto lastSeq = a->lastSequence();
    const std::string second = a->epoch();

    // Anything but a heartbeat is refused again, without another epoch.
    clock.advance(100 * kMs);
    EXPECT_THROW(send(*a, Command::activate, {{"mode", "mouse"}}), InputEpochExpired);
    EXPECT_EQ(expired.size(), 2u);
    EXPECT_EQ(a->epoch(), second);
    EXPECT_EQ(a->lastSequence(), lastSeq);

    // A heartbeat within 400 ms of the fence lifts it.
    clock.advance(299 * kMs);
    send(*a, Command::heartbeat);
    EXPECT_FALSE(a->fencedAtMicros());
    activate(*a, {{"mode", "mouse"}});
    EXPECT_EQ(guard.inputOwner(), a);
}

// A fenced session is never fenced again: its epoch stays within reach however slow the link, a
// heartbeat on it lifts the fence whenever it comes, and anything else is still refused.
TEST_F(GuardTest, FencedSessionKeepsItsEpochUntilAHeartbeatComes)
{
    auto a = add("a");
    clock.advance(400 * kMs);
    EXPECT_THROW(send(*a, Command::heartbeat), InputEpochExpired);
    const std::string second = a->epoch();
    ASSERT_EQ(expired.size(), 1u);
    for (int i = 0; i < 40; ++i) {
        clock.advance(50 * kMs);
        guard.expire();
    }
    EXPECT_EQ(a->epoch(), second) << "the tick left the fenced session alone";
    EXPECT_EQ(expired.size(), 1u);
    clock.advance(450 * kMs);
    EXPECT_THROW(send(*a, Command::activate, {{"mode", "mouse"}}), InputEpochExpired);
    EXPECT_EQ(a->epoch(), second);
    EXPECT_EQ(expired.size(), 2u) << "told again, with the same epoch";
    EXPECT_FALSE(a->active());

    clock.advance(450 * kMs);
    send(*a, Command::heartbeat);
    EXPECT_FALSE(a->fencedAtMicros());
    EXPECT_EQ(a->epoch(), second);
    activate(*a, {{"mode", "mouse"}});
    EXPECT_EQ(guard.inputOwner(), a);

    // A live session still has 400 ms: silence fences it once more.
    clock.advance(400 * kMs);
    guard.expire();
    EXPECT_NE(a->epoch(), second);
    EXPECT_EQ(expired.size(), 3u);
    EXPECT_EQ(guard.inputOwner(), nullptr);
}

TEST_F(GuardTest, ExpireFencesAtExactlyTheDeadlineAndOnlyOnce)
{
    auto a = add("a");
    auto b = add("b");
    activate(*a, {{"mode", "mouse"}});
    clock.advance(399 * kMs);
    send(*b, Command::heartbeat);
    guard.expire();
    EXPECT_TRUE(expired.empty());
    clock.advance(1 * kMs);
    guard.expire();
    EXPECT_EQ(expired, std::vector<std::string>{a->id()});
    EXPECT_EQ(released, std::vector<std::string>{a->id()});
    EXPECT_EQ(guard.inputOwner(), nullptr);
    for (int i = 0; i < 20; ++i) {
        clock.advance(50 * kMs);
        send(*b, Command::heartbeat);
        guard.expire();
    }
    EXPECT_EQ(expired, std::vector<std::string>{a->id()});
}

// --- epochs --------------------------------------------------------------------------------

TEST_F(GuardTest, EpochRotation)
{
    auto a = add("a");
    const std::string original = a->epoch();
    for (int i = 1; i <= 5; ++i)
        a->rotateEpoch("e" + std::to_string(i));
    EXPECT_EQ(a->epoch(), "e5");
    EXPECT_EQ(a->retiredEpochs(), (std::deque<std::string>{"e1", "e2", "e3", "e4"}));
    EXPECT_FALSE(a->retiredEpoch(original));

    for (const std::string& bad : {std::string("e5"), std::string("e2"), std::string(), std::string(129, 'x'),
                                   std::string("\xff")}) {
        try {
            a->rotateEpoch(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::invalid_argument& failure) {
            EXPECT_STREQ(failure.what(), "invalid_epoch");
        }
    }
    EXPECT_EQ(a->epoch(), "e5");
    a->rotateEpoch(std::string(128, 'x'));
    // A frame of the new epoch is admitted, one of a retired epoch is not.
    EXPECT_NO_THROW(send(*a, Command::heartbeat));
    EXPECT_EQ(refusal([&] { guard.accept(Frame(a->id(), "e5", 99, Command::heartbeat, Json::object()), true); }).first,
              "invalid_session");
}

// --- reservation ---------------------------------------------------------------------------

class ReservationTest : public GuardTest {
protected:
    void SetUp() override
    {
        owner = add("owner");
        requester = add("requester");
        other = add("other");
        activate(*owner, {{"mode", "mouse"}});
        send(*requester, Command::heartbeat);
    }
    std::optional<ControlReservation> reserve(ControlMode mode = ControlMode::keyboard, bool shortcuts = false)
    {
        return guard.reserveControl(owner->id(), token, mode, requester->id(), shortcuts);
    }

    std::shared_ptr<ControlSession> owner, requester, other;
    const std::string token = randomId();
};

TEST_F(ReservationTest, RefusedUnlessEveryConditionHolds)
{
    struct Case {
        const char* label;
        std::function<std::optional<ControlReservation>()> attempt;
    };
    auto guest = add("guest", kAllModes, "someone-else");
    send(*guest, Command::heartbeat);
    const std::vector<Case> cases{
        {"owner id not the owner", [&] { return guard.reserveControl(other->id(), token, ControlMode::keyboard, requester->id(), false); }},
        {"owner asks for itself", [&] { return guard.reserveControl(owner->id(), token, ControlMode::keyboard, owner->id(), false); }},
        {"unknown requester", [&] { return guard.reserveControl(owner->id(), token, ControlMode::keyboard, "nobody", false); }},
        {"other account", [&] { return guard.reserveControl(owner->id(), token, ControlMode::keyboard, guest->id(), false); }},
        {"plain gamepad", [&] { return reserve(ControlMode::gamepad, false); }},
        {"mouse with shortcuts", [&] { return reserve(ControlMode::mouse, true); }},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(c.attempt()) << c.label;

    EXPECT_EQ(guard.inputOwner(), owner);

    try {
        guard.reserveControl(owner->id(), std::string(48, 'A'), ControlMode::keyboard, requester->id(), false);
        ADD_FAILURE() << "upper-case token accepted";
    } catch (const std::invalid_argument& failure) {
        EXPECT_STREQ(failure.what(), "invalid_handoff_token");
    }
}

TEST_F(ReservationTest, RefusedWhenEitherSideFellSilent)
{
    clock.advance(399 * kMs);
    send(*owner, Command::heartbeat);
    send(*other, Command::heartbeat);
    clock.advance(1 * kMs);
    EXPECT_FALSE(reserve()) << "requester silent for 400 ms";
    clock.advance(398 * kMs);
    send(*other, Command::heartbeat);
    EXPECT_TRUE(guard.inputOwner() == owner);
    clock.advance(1 * kMs);
    EXPECT_FALSE(guard.reserveControl(owner->id(), token, ControlMode::keyboard, other->id(), false))
        << "owner silent for 400 ms";
    EXPECT_TRUE(released.empty());
}

TEST_F(ReservationTest, RefusedForModesPauseOrAnExistingReservation)
{
    auto noKeyboard = add("mouse-only", {ControlMode::mouse});
    send(*noKeyboard, Command::heartbeat);
    EXPECT_FALSE(guard.reserveControl(owner->id(), token, ControlMode::keyboard, noKeyboard->id(), false))
        << "mode not among the requester's modes";
    EXPECT_FALSE(guard.reserveControl(owner->id(), token, ControlMode::gamepad, noKeyboard->id(), true))
        << "shortcuts without keyboard";

    ASSERT_TRUE(reserve());
    EXPECT_FALSE(guard.reserveControl(owner->id(), randomId(), ControlMode::keyboard, other->id(), false))
        << "a reservation exists (and nobody owns)";
    EXPECT_TRUE(guard.cancelControlReservation(requester->id()));

    activate(*owner, {{"mode", "mouse"}});
    send(*requester, Command::heartbeat);
    guard.setInputPaused(true);
    EXPECT_FALSE(reserve()) << "paused";
}

TEST_F(ReservationTest, ReservedSessionActivatesAndBecomesOwner)
{
    auto reservation = reserve(ControlMode::keyboard);
    ASSERT_TRUE(reservation);
    EXPECT_TRUE(reservation->token == token);
    EXPECT_EQ(reservation->expiresAtMicros, clock.nowMicros() + 2'000 * kMs);
    EXPECT_EQ(released, std::vector<std::string>{owner->id()}); // the requester held nothing
    EXPECT_FALSE(owner->active());
    EXPECT_EQ(guard.inputOwner(), nullptr);

    // Nobody else may take the desktop meanwhile, not even the old owner.
    EXPECT_EQ(refusal([&] { activate(*other, {{"mode", "mouse"}}); }).first, "control_owned");
    EXPECT_EQ(refusal([&] { activate(*owner, {{"mode", "mouse"}}); }).first, "control_owned");
    activate(*other, {{"mode", "gamepad"}});

    EXPECT_EQ(refusal([&] { activate(*requester, {{"mode", "keyboard"}, {"handoff", randomId()}}); }).first,
              "handoff_expired");
    // The denial suspended the requester, which consumed its reservation.
    EXPECT_FALSE(guard.controlReservation());
}

TEST_F(ReservationTest, ActivationMustMatchTheReservedModeTokenOrNot)
{
    ASSERT_TRUE(reserve(ControlMode::keyboard));
    // Another mode is refused (and the refusal consumes the reservation).
    EXPECT_EQ(refusal([&] { activate(*requester, {{"mode", "mouse"}, {"handoff", token}}); }).first, "mode_unavailable");
    EXPECT_FALSE(guard.controlReservation());

    activate(*owner, {{"mode", "mouse"}});
    send(*requester, Command::heartbeat);
    ASSERT_TRUE(reserve(ControlMode::keyboard));
    activate(*requester, {{"mode", "keyboard"}, {"handoff", token}});
    EXPECT_EQ(guard.inputOwner(), requester);
    EXPECT_FALSE(guard.controlReservation());

    // Without the token, a matching activation still takes the reservation.
    std::swap(owner, requester);
    send(*requester, Command::heartbeat);
    ASSERT_TRUE(reserve(ControlMode::gamepad, true));
    EXPECT_EQ(refusal([&] { activate(*requester, {{"mode", "gamepad"}}); }).first, "mode_unavailable");
    activate(*owner, {{"mode", "keyboard"}});
    send(*requester, Command::heartbeat);
    ASSERT_TRUE(reserve(ControlMode::gamepad, true));
    activate(*requester, {{"mode", "gamepad"}, {"shortcuts", true}});
    EXPECT_EQ(guard.inputOwner(), requester);
}

TEST_F(ReservationTest, ExpiresAfterTwoSeconds)
{
    ASSERT_TRUE(reserve());
    for (int i = 0; i < 19; ++i) {
        clock.advance(100 * kMs);
        send(*requester, Command::heartbeat);
    }
    clock.advance(99 * kMs);
    send(*requester, Command::heartbeat);
    EXPECT_TRUE(guard.controlReservation());
    clock.advance(1 * kMs);
    send(*requester, Command::heartbeat);
    EXPECT_FALSE(guard.controlReservation());
    EXPECT_EQ(refusal([&] { activate(*requester, {{"mode", "keyboard"}, {"handoff", token}}); }).first,
              "handoff_expired");
}

TEST_F(ReservationTest, CancelOnlyForItsSession)
{
    ASSERT_TRUE(reserve());
    EXPECT_FALSE(guard.cancelControlReservation(owner->id()));
    EXPECT_TRUE(guard.cancelControlReservation(requester->id()));
    EXPECT_FALSE(guard.cancelControlReservation(requester->id()));
}

// --- pause, disconnect, close --------------------------------------------------------------

TEST_F(GuardTest, PauseSuspendsEveryoneAndCountsButIgnoresFrames)
{
    auto a = add("a");
    auto b = add("b");
    activate(*a, {{"mode", "mouse"}});
    activate(*b, {{"mode", "gamepad"}});
    guard.setInputPaused(true);
    EXPECT_TRUE(guard.inputPaused());
    EXPECT_EQ(released, (std::vector<std::string>{a->id(), b->id()}));
    EXPECT_FALSE(a->active());
    EXPECT_EQ(guard.inputOwner(), nullptr);
    guard.setInputPaused(true); // unchanged: nothing
    EXPECT_EQ(released.size(), 2u);

    auto f = frame(*a, Command::activate, {{"mode", "mouse"}});
    EXPECT_EQ(guard.accept(f, true), a);
    EXPECT_FALSE(a->active());
    EXPECT_EQ(a->lastSequence(), f.seq());
    EXPECT_EQ(refusal([&] { guard.accept(f, true); }).first, "replay");
    EXPECT_EQ(refusal([&] { send(*a, Command::heartbeat, {{"x", 1}}); }).first, "invalid_payload");
    EXPECT_NO_THROW(send(*a, Command::mouseDelta, {{"dx", 1}, {"dy", 1}}));

    guard.setInputPaused(false);
    EXPECT_FALSE(a->active());
    activate(*a, {{"mode", "mouse"}});
    EXPECT_EQ(guard.inputOwner(), a);
}

// A paused phone may send nothing, so the deadline does not run while paused: the pause is its
// one suspension, whether the phone keeps talking or falls silent, and a fence from before the
// pause is replaced by it. After the resume each phone has a whole window again.
TEST_F(GuardTest, PausedSessionsAreNeverFencedAndTheResumeRestartsTheDeadline)
{
    auto talking = add("talking");
    auto silent = add("silent");
    auto fenced = add("fenced");
    activate(*talking, {{"mode", "mouse"}});
    activate(*silent, {{"mode", "gamepad"}});
    clock.advance(300 * kMs);
    send(*talking, Command::heartbeat);
    send(*silent, Command::heartbeat);
    clock.advance(100 * kMs);
    guard.expire();
    ASSERT_EQ(expired, (std::vector<std::string>{fenced->id()}));
    const std::string fencedEpoch = fenced->epoch();

    guard.setInputPaused(true);
    EXPECT_FALSE(fenced->fencedAtMicros().has_value());
    for (int step = 0; step < 10; ++step) {
        clock.advance(300 * kMs);
        guard.expire();
        send(*talking, Command::heartbeat);
    }
    clock.advance(1000 * kMs);
    EXPECT_NO_THROW(send(*silent, Command::heartbeat)) << "a silence while paused is no lateness";
    guard.expire();
    EXPECT_EQ(expired, (std::vector<std::string>{fenced->id()})) << "fenced while paused";
    EXPECT_EQ(fenced->epoch(), fencedEpoch);

    guard.setInputPaused(false);
    clock.advance(399 * kMs);
    guard.expire();
    EXPECT_EQ(expired.size(), 1u) << "the resume gives a whole window";
    activate(*fenced, {{"mode", "keyboard"}});
    EXPECT_EQ(guard.inputOwner(), fenced);
    clock.advance(1 * kMs);
    guard.expire();
    EXPECT_EQ(expired, (std::vector<std::string>{fenced->id(), talking->id(), silent->id()}))
        << "silent after the resume: fenced as usual";
}

TEST_F(GuardTest, DisconnectAndClose)
{
    auto a = add("a");
    auto b = add("b");
    auto c = add("c");
    activate(*a, {{"mode", "mouse"}});
    guard.disconnect(a->id());
    EXPECT_EQ(released, std::vector<std::string>{a->id()});
    EXPECT_EQ(guard.inputOwner(), nullptr);
    EXPECT_EQ(guard.sessions().size(), 2u);
    guard.disconnect("nobody");

    activate(*b, {{"mode", "keyboard"}});
    activate(*c, {{"mode", "gamepad"}});
    released.clear();
    guard.close();
    EXPECT_EQ(released, (std::vector<std::string>{b->id(), c->id()}));
    EXPECT_TRUE(guard.sessions().empty());
    EXPECT_EQ(guard.inputOwner(), nullptr);
    // The device may pair again.
    EXPECT_NO_THROW(add("b"));
}

// --- desktop input lease -------------------------------------------------------------------

class LeaseTest : public GuardTest {
protected:
    void SetUp() override
    {
        viewer = add("viewer");
        other = add("other");
    }
    std::shared_ptr<ExternalDesktopInputLease> acquire()
    {
        return guard.acquireExternalInput(viewer->id(), [this] {
            ++releaseCalls;
            if (releaseThrows)
                throw std::runtime_error("not yet");
            return withdrawOk;
        });
    }

    std::shared_ptr<ControlSession> viewer, other;
    int releaseCalls = 0;
    bool withdrawOk = true;
    bool releaseThrows = false;
};

TEST_F(LeaseTest, RefusedWhileDesktopInputIsTakenOrThePhoneIsSilent)
{
    auto padOnly = add("pad", {ControlMode::gamepad});
    EXPECT_FALSE(guard.acquireExternalInput(padOnly->id(), [] { return true; })) << "no keyboard mode";
    EXPECT_FALSE(guard.acquireExternalInput("nobody", [] { return true; })) << "unknown session";

    activate(*other, {{"mode", "mouse"}});
    EXPECT_FALSE(acquire()) << "owned";
    send(*viewer, Command::heartbeat);
    ASSERT_TRUE(guard.reserveControl(other->id(), randomId(), ControlMode::keyboard, viewer->id(), false));
    EXPECT_FALSE(acquire()) << "reserved";
    EXPECT_TRUE(guard.cancelControlReservation(viewer->id()));
    EXPECT_TRUE(acquire()) << "nothing taken any more";
    EXPECT_FALSE(acquire()) << "already lent";
    EXPECT_FALSE(guard.acquireExternalInput(other->id(), [] { return true; }));
    EXPECT_TRUE(guard.releaseExternalInput(guard.externalLease()));

    guard.setInputPaused(true);
    EXPECT_FALSE(acquire()) << "paused";
    guard.setInputPaused(false);
    clock.advance(400 * kMs);
    EXPECT_FALSE(acquire()) << "silent for 400 ms";
}

TEST_F(LeaseTest, LapsesWithTheViewersSilenceForGood)
{
    auto lease = acquire();
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->sessionId(), viewer->id());
    clock.advance(399 * kMs);
    EXPECT_TRUE(lease->active());
    // A desktop activation is refused while input is lent out; plain gamepad is fine.
    EXPECT_EQ(refusal([&] { activate(*other, {{"mode", "keyboard"}}); }).first, "control_owned");
    activate(*other, {{"mode", "gamepad"}});
    send(*viewer, Command::heartbeat);
    clock.advance(399 * kMs);
    EXPECT_TRUE(lease->active());
    clock.advance(1 * kMs);
    EXPECT_FALSE(lease->active());
    // The phone comes back (fenced, then a heartbeat on its new epoch): the lease stays lapsed.
    EXPECT_THROW(send(*viewer, Command::heartbeat), InputEpochExpired);
    send(*viewer, Command::heartbeat);
    EXPECT_FALSE(lease->active()) << "once lapsed, never active again";

    guard.expire();
    EXPECT_EQ(releaseCalls, 1);
    EXPECT_TRUE(lease->released());
    EXPECT_FALSE(guard.externalLease());
}

TEST_F(LeaseTest, BorrowerThatCannotWithdrawKeepsBlockingUntilItCan)
{
    auto lease = acquire();
    ASSERT_TRUE(lease);
    withdrawOk = false;
    EXPECT_FALSE(guard.releaseExternalInput(lease));
    EXPECT_TRUE(lease->invalid());
    EXPECT_FALSE(lease->active());
    EXPECT_EQ(guard.externalLease(), lease);
    send(*other, Command::heartbeat);
    EXPECT_EQ(refusal([&] { activate(*other, {{"mode", "mouse"}}); }).first, "control_owned");

    releaseThrows = true;
    guard.expire();
    EXPECT_EQ(releaseCalls, 2);
    EXPECT_EQ(guard.externalLease(), lease);

    releaseThrows = false;
    withdrawOk = true;
    guard.expire();
    EXPECT_EQ(releaseCalls, 3);
    EXPECT_TRUE(lease->released());
    EXPECT_FALSE(guard.externalLease());
    // A lease that is not the guard's any more answers its released flag without calling back.
    EXPECT_TRUE(guard.releaseExternalInput(lease));
    EXPECT_EQ(releaseCalls, 3);
    activate(*other, {{"mode", "mouse"}});
    EXPECT_EQ(guard.inputOwner(), other);
}

TEST_F(LeaseTest, ReentrantReleaseIsRefused)
{
    std::shared_ptr<ExternalDesktopInputLease> lease;
    std::optional<bool> inner;
    lease = guard.acquireExternalInput(viewer->id(), [&] {
        inner = guard.releaseExternalInput(lease);
        return true;
    });
    ASSERT_TRUE(lease);
    EXPECT_TRUE(guard.releaseExternalInput(lease));
    EXPECT_EQ(inner, false);
    EXPECT_TRUE(lease->released());
}

TEST_F(LeaseTest, InvalidatedByEpochChangePauseAndDisconnect)
{
    auto lease = acquire();
    viewer->rotateEpoch(randomId());
    EXPECT_FALSE(lease->active()) << "epoch changed";
    EXPECT_TRUE(guard.releaseExternalInput(lease));

    lease = acquire();
    ASSERT_TRUE(lease);
    guard.disconnect(viewer->id());
    EXPECT_TRUE(lease->released());
    EXPECT_FALSE(guard.externalLease());

    viewer = add("viewer2");
    lease = acquire();
    ASSERT_TRUE(lease);
    guard.setInputPaused(true);
    EXPECT_TRUE(lease->released());
    EXPECT_FALSE(guard.externalLease());
}

TEST_F(LeaseTest, SessionReplacedUnderTheSameIdOrGuardGone)
{
    auto lease = acquire();
    withdrawOk = false;
    guard.disconnect(viewer->id()); // the borrower cannot withdraw yet: the lease stays installed
    EXPECT_EQ(guard.externalLease(), lease);
    withdrawOk = true;
    guard.approve(kAllModes, "device-new", viewer->epoch(), viewer->id(), "owner", true);
    EXPECT_FALSE(lease->active()) << "the id now names another session";

    auto fresh = std::make_unique<SessionGuard>(
        clock, [](ControlSession&) {}, [](ControlSession&) {}, kAllModes);
    auto s = fresh->approve(kAllModes, "d", "e", "s", "u", true);
    auto kept = fresh->acquireExternalInput("s", [] { return true; });
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->active());
    fresh.reset();
    EXPECT_FALSE(kept->active());
}

} // namespace
} // namespace quenlo
