// The host's tray: the configuration it accepts, the icon it keeps in the shell, close-to-tray,
// and the menu choices it reports (only under the epoch that was current when the menu opened).
// A recording platform stands in for the shell; the channel is the real in-process one.
#include "tray_channel.h"
#include "tray_controller.h"

#include "support/run_task.h"

#include <gtest/gtest.h>

#include <deque>

namespace quenlo::host {
namespace {

using core::EncodableMap;
using core::EncodableValue;

constexpr std::uintptr_t kWindow = 0x1234;

class RecordingPlatform final : public TrayPlatform {
public:
    std::vector<TrayIconMessage> shellCalls;
    std::vector<std::u16string> tips;
    std::vector<std::string> windowCalls;
    bool refuseAdd = false;
    bool refuseModify = false;
    bool refuseVersion = false;
    // What the menu returns; a hook runs while it is "open" (the application may act meanwhile).
    int menuChoice = 0;
    std::function<void()> whileMenuOpen;
    int menusShown = 0;

    bool NotifyIcon(TrayIconMessage message, const TrayIconData& data) override
    {
        shellCalls.push_back(message);
        if (message == TrayIconMessage::add || message == TrayIconMessage::modify) {
            EXPECT_EQ(data.flags, 135u);
            EXPECT_EQ(data.callbackMessage, 0x8052u);
            tips.push_back(data.tip);
        }
        if (message == TrayIconMessage::setVersion) {
            EXPECT_EQ(data.version, 4u);
        }
        EXPECT_EQ(data.window, kWindow);
        EXPECT_EQ(data.iconId, 1u);
        if (message == TrayIconMessage::add)
            return !refuseAdd;
        if (message == TrayIconMessage::modify)
            return !refuseModify;
        if (message == TrayIconMessage::setVersion)
            return !refuseVersion;
        return true;
    }
    bool TrayHostPresent() override { return hostPresent; }
    bool hostPresent = true;
    void ShowMainWindow(std::uintptr_t) override { windowCalls.push_back("show"); }
    void HideMainWindow(std::uintptr_t) override { windowCalls.push_back("hide"); }
    int ShowMenu(std::uintptr_t, const TrayConfiguration&, int, int) override
    {
        ++menusShown;
        if (whileMenuOpen)
            whileMenuOpen();
        return menuChoice;
    }
};

struct Action {
    TrayAction action;
    std::int32_t epoch;
    bool operator==(const Action&) const = default;
};

struct Fixture {
    RecordingPlatform platform;
    std::vector<Action> actions;
    TrayController tray{kWindow, 77, [this](TrayAction a, std::int32_t e) { actions.push_back({a, e}); }, platform, 0xC123};

    bool rightClick() { return tray.HandleMessage(0x8052, tray_message::anchorParameter(-5, 700), tray_message::iconCallbackParameter(0x7B)); }
};

TrayConfiguration valid(std::int32_t epoch = 1)
{
    TrayConfiguration c;
    c.enabled = true;
    c.closeToTray = true;
    c.tooltip = u"Quenlo · 0 telefon · Bekliyor";
    c.openLabel = u"Quenlo’yu aç";
    c.exitLabel = u"Güvenli çıkış";
    c.pauseLabel = u"Bağlantıları duraklat";
    c.pairLabel = u"Yeni telefon eşleştir";
    c.canControl = true;
    c.canPair = true;
    c.actionEpoch = epoch;
    return c;
}

EncodableValue wire(const TrayConfiguration& c)
{
    EncodableMap m;
    const auto text = [](const std::u16string& s) { return EncodableValue(QString::fromStdU16String(s).toStdString()); };
    m.emplace("enabled", c.enabled);
    m.emplace("closeToTray", c.closeToTray);
    m.emplace("tooltip", text(c.tooltip));
    m.emplace("openLabel", text(c.openLabel));
    m.emplace("exitLabel", text(c.exitLabel));
    m.emplace("pauseLabel", text(c.pauseLabel));
    m.emplace("pairLabel", text(c.pairLabel));
    m.emplace("canControl", c.canControl);
    m.emplace("canPair", c.canPair);
    m.emplace("paused", c.paused);
    m.emplace("actionEpoch", EncodableValue(c.actionEpoch));
    return EncodableValue(std::move(m));
}

TEST(TrayController, ConfigureAcceptsOnlyWholeValidConfigurations)
{
    struct Case {
        const char* name;
        std::function<void(EncodableMap&)> change;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"valid", [](EncodableMap&) {}, true},
        {"127-unit tooltip", [](EncodableMap& m) { m[EncodableValue("tooltip")] = std::string(127, 'x'); }, true},
        {"128-unit tooltip", [](EncodableMap& m) { m[EncodableValue("tooltip")] = std::string(128, 'x'); }, false},
        {"empty tooltip", [](EncodableMap& m) { m[EncodableValue("tooltip")] = ""; }, true},
        {"epoch 0 with canPair", [](EncodableMap& m) { m[EncodableValue("actionEpoch")] = std::int32_t(0); }, false},
        {"epoch 0 without actions",
         [](EncodableMap& m) {
             m[EncodableValue("actionEpoch")] = std::int32_t(0);
             m[EncodableValue("canPair")] = false;
             m[EncodableValue("canControl")] = false;
         },
         true},
        {"epoch as int64", [](EncodableMap& m) { m[EncodableValue("actionEpoch")] = std::int64_t(2147483647); }, true},
        {"epoch 2147483648", [](EncodableMap& m) { m[EncodableValue("actionEpoch")] = std::int64_t(2147483648LL); }, false},
        {"negative epoch", [](EncodableMap& m) { m[EncodableValue("actionEpoch")] = std::int32_t(-1); }, false},
        {"paused as int 1", [](EncodableMap& m) { m[EncodableValue("paused")] = std::int32_t(1); }, false},
        {"missing paused", [](EncodableMap& m) { m.erase(EncodableValue("paused")); }, false},
        {"empty label", [](EncodableMap& m) { m[EncodableValue("openLabel")] = ""; }, false},
        {"65-unit label", [](EncodableMap& m) { m[EncodableValue("pairLabel")] = std::string(65, 'x'); }, false},
        {"label with a zero", [](EncodableMap& m) { m[EncodableValue("exitLabel")] = std::string("a\0b", 3); }, false},
        {"label not UTF-8", [](EncodableMap& m) { m[EncodableValue("exitLabel")] = std::string("\xff"); }, false},
        {"513-byte text", [](EncodableMap& m) { m[EncodableValue("tooltip")] = std::string(513, 'x'); }, false},
        {"closeToTray alone", [](EncodableMap& m) { m[EncodableValue("enabled")] = false; }, false},
        {"unknown keys ignored", [](EncodableMap& m) { m[EncodableValue("extra")] = std::int32_t(5); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto value = wire(valid());
        c.change(const_cast<EncodableMap&>(*value.as<EncodableMap>()));
        const auto parsed = readTrayConfiguration(value);
        const bool accepted = parsed && f.tray.Configure(*parsed);
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(f.tray.iconAdded(), c.accepted);
    }
    EXPECT_FALSE(readTrayConfiguration(EncodableValue(std::int32_t(3))).has_value());
}

TEST(TrayController, IconLifecycleAndHiding)
{
    Fixture f;
    ASSERT_TRUE(f.tray.Configure(valid()));
    EXPECT_EQ(f.platform.shellCalls, (std::vector<TrayIconMessage>{TrayIconMessage::add, TrayIconMessage::setVersion}));
    auto changed = valid();
    changed.tooltip = u"Quenlo · 1 telefon · Kontrol etkin";
    ASSERT_TRUE(f.tray.Configure(changed));
    EXPECT_EQ(f.platform.shellCalls.back(), TrayIconMessage::modify);
    EXPECT_EQ(f.platform.tips.back(), changed.tooltip);

    // Close with close-to-tray hides; disabling while hidden removes the icon and shows the window.
    EXPECT_TRUE(f.tray.HandleMessage(tray_message::close, 0, 0));
    EXPECT_TRUE(f.tray.hidden());
    auto off = valid();
    off.enabled = false;
    off.closeToTray = false;
    ASSERT_TRUE(f.tray.Configure(off));
    EXPECT_FALSE(f.tray.iconAdded());
    EXPECT_FALSE(f.tray.hidden());
    EXPECT_EQ(f.platform.windowCalls, (std::vector<std::string>{"hide", "show"}));
    EXPECT_EQ(f.platform.shellCalls.back(), TrayIconMessage::remove);
    EXPECT_FALSE(f.tray.HideToTray());
}

TEST(TrayController, CloseAfterBeginExitEndsTheProgram)
{
    Fixture f;
    ASSERT_TRUE(f.tray.Configure(valid()));
    f.tray.BeginExit();
    EXPECT_FALSE(f.tray.HandleMessage(tray_message::close, 0, 0)) << "the window must close";
    EXPECT_FALSE(f.tray.HideToTray());
    f.tray.CancelExit();
    EXPECT_TRUE(f.tray.HandleMessage(tray_message::close, 0, 0));
}

TEST(TrayController, ShellRefusalRunsTheFailSafe)
{
    for (const char* refusal : {"add", "version", "modify"}) {
        SCOPED_TRACE(refusal);
        Fixture f;
        if (std::string(refusal) == "modify") {
            ASSERT_TRUE(f.tray.Configure(valid()));
            f.platform.refuseModify = true;
        }
        f.platform.refuseAdd = std::string(refusal) == "add";
        f.platform.refuseVersion = std::string(refusal) == "version";
        EXPECT_FALSE(f.tray.Configure(valid()));
        EXPECT_FALSE(f.tray.iconAdded());
        EXPECT_FALSE(f.tray.configuration().enabled);
        EXPECT_FALSE(f.tray.configuration().closeToTray);
        EXPECT_EQ(f.actions, (std::vector<Action>{{TrayAction::unavailable, 0}}));
        EXPECT_EQ(f.platform.windowCalls.back(), "show");
    }
}

TEST(TrayController, ShellRestartAddsTheIconAgain)
{
    Fixture f;
    ASSERT_TRUE(f.tray.Configure(valid()));
    EXPECT_FALSE(f.tray.HandleMessage(0xC123, 0, 0));
    EXPECT_TRUE(f.tray.iconAdded());
    EXPECT_EQ(f.platform.shellCalls.size(), 4u); // add, version, add, version
    f.platform.refuseAdd = true;
    f.tray.HandleMessage(0xC123, 0, 0);
    EXPECT_FALSE(f.tray.iconAdded());
    EXPECT_EQ(f.actions, (std::vector<Action>{{TrayAction::unavailable, 0}}));
}

// The tray host going away takes the icon with it, and with it the tray: the window must stay
// reachable (shown, closing exits, hiding is refused), the application is told once that the tray
// is unavailable (so its settings show the tray off), and a tray host that comes back does not
// bring the icon back by itself; the application's next enabled configuration does.
TEST(TrayController, LostTrayHostSwitchesTheTrayOffAndTellsTheApplicationOnce)
{
    struct Case {
        const char* name;
        bool hiddenFirst;
        bool toldByMessage; // the platform posted the loss; else it is only seen at the next close or hide
        bool seenByConfigure; // not posted either: the next configuration finds the host gone
    } cases[] = {
        {"hidden, told by message", true, true, false},
        {"shown, told by message", false, true, false},
        {"shown, seen at close", false, false, false},
        {"shown, seen by a configuration", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_TRUE(f.tray.Configure(valid()));
        if (c.hiddenFirst) {
            ASSERT_TRUE(f.tray.HideToTray());
        }
        f.platform.hostPresent = false;
        if (c.toldByMessage) {
            EXPECT_TRUE(f.tray.HandleMessage(tray_message::iconLost, 0, 0));
        }
        if (c.seenByConfigure) {
            auto changed = valid();
            changed.tooltip = u"Quenlo · 1 telefon · Kontrol etkin";
            EXPECT_FALSE(f.tray.Configure(changed)) << "no icon can be shown without a tray host";
        }
        EXPECT_FALSE(f.tray.HandleMessage(tray_message::close, 0, 0)) << "closing must reach the safe exit";
        EXPECT_FALSE(f.tray.HideToTray());
        EXPECT_FALSE(f.tray.hidden());
        EXPECT_FALSE(f.tray.iconAdded());
        EXPECT_FALSE(f.tray.configuration().enabled);
        EXPECT_FALSE(f.tray.configuration().closeToTray);
        const std::vector<std::string> windowCalls =
            c.hiddenFirst ? std::vector<std::string>{"hide", "show"} : std::vector<std::string>{"show"};
        EXPECT_EQ(f.platform.windowCalls, windowCalls);
        EXPECT_EQ(f.actions, (std::vector<Action>{{TrayAction::unavailable, 0}})) << "told once";
        // A late loss message of the same host changes nothing.
        EXPECT_TRUE(f.tray.HandleMessage(tray_message::iconLost, 0, 0));
        EXPECT_EQ(f.actions.size(), 1u);

        // A tray host is back: no icon until the application enables the tray again.
        f.platform.hostPresent = true;
        const auto calls = f.platform.shellCalls.size();
        EXPECT_FALSE(f.tray.HandleMessage(0xC123, 0, 0));
        EXPECT_FALSE(f.tray.iconAdded());
        EXPECT_EQ(f.platform.shellCalls.size(), calls);
        EXPECT_FALSE(f.tray.HandleMessage(tray_message::close, 0, 0));

        ASSERT_TRUE(f.tray.Configure(valid()));
        EXPECT_TRUE(f.tray.iconAdded());
        EXPECT_TRUE(f.tray.HandleMessage(tray_message::close, 0, 0));
        EXPECT_TRUE(f.tray.hidden());
        EXPECT_EQ(f.actions.size(), 1u);
    }
}

TEST(TrayController, MenuChoicesUnderTheEpochTakenWhenItOpened)
{
    {
        Fixture f;
        ASSERT_TRUE(f.tray.Configure(valid(7)));
        f.platform.menuChoice = 3;
        EXPECT_TRUE(f.rightClick());
        f.tray.Configure([] {
            auto c = valid(7);
            c.paused = true;
            return c;
        }());
        EXPECT_TRUE(f.rightClick());
        EXPECT_EQ(f.actions, (std::vector<Action>{{TrayAction::pauseRequested, 7}, {TrayAction::resumeRequested, 7}}));
    }
    {
        // The application moved to a new epoch while the menu was open: the choice is dropped.
        Fixture f;
        ASSERT_TRUE(f.tray.Configure(valid(7)));
        f.platform.menuChoice = 3;
        f.platform.whileMenuOpen = [&] { f.tray.Configure(valid(8)); };
        f.rightClick();
        f.platform.menuChoice = 4;
        f.platform.whileMenuOpen = [&] { f.tray.Configure(valid(9)); };
        f.rightClick();
        EXPECT_TRUE(f.actions.empty());
    }
    {
        // Pair shows the window first; exit twice reports once until the exit is cancelled.
        Fixture f;
        ASSERT_TRUE(f.tray.Configure(valid(9)));
        f.tray.HandleMessage(tray_message::close, 0, 0);
        f.platform.menuChoice = 4;
        f.rightClick();
        EXPECT_FALSE(f.tray.hidden());
        f.platform.menuChoice = 2;
        f.rightClick();
        f.rightClick();
        f.platform.menuChoice = 4;
        f.rightClick(); // nothing while exiting
        f.tray.CancelExit();
        f.platform.menuChoice = 2;
        f.rightClick();
        EXPECT_EQ(f.actions, (std::vector<Action>{{TrayAction::pairRequested, 9},
                                                  {TrayAction::exitRequested, 0},
                                                  {TrayAction::exitRequested, 0}}));
    }
    {
        // Notifications for another icon id or before the icon exists are not the tray's.
        Fixture f;
        EXPECT_FALSE(f.rightClick());
        ASSERT_TRUE(f.tray.Configure(valid()));
        EXPECT_FALSE(f.tray.HandleMessage(0x8052, 0, (2 << 16) | 0x7B));
        EXPECT_TRUE(f.tray.HandleMessage(0x8052, 0, tray_message::iconCallbackParameter(0x400)));
        EXPECT_EQ(f.platform.menusShown, 0);
    }
}

TEST(TrayChannel, CallsAndEventsOverTheRealChannel)
{
    core::BinaryMessenger app;
    core::BinaryMessenger host;
    core::BinaryMessenger::link(app, host);
    Fixture f;
    TrayChannel channel(host, f.tray);
    core::MethodChannel appSide(app, kTrayChannelName);

    std::deque<core::MethodReply> replies;
    const auto call = [&](const std::string& method, EncodableValue args = {}) {
        appSide.invokeMethod(method, std::move(args), [&](const core::MethodReply& r) { replies.push_back(r); });
        EXPECT_TRUE(test::pumpUntil([&] { return !replies.empty(); }));
        const auto r = replies.front();
        replies.pop_front();
        return r;
    };
    EXPECT_EQ(call("configure", wire(valid(3))).value, EncodableValue(true));
    EXPECT_EQ(call("hide").value, EncodableValue(true));
    EXPECT_EQ(call("show").value, EncodableValue(true));
    EXPECT_EQ(call("beginExit").value, EncodableValue(true));
    EXPECT_EQ(call("hide").value, EncodableValue(false));
    EXPECT_EQ(call("cancelExit").value, EncodableValue(true));
    EXPECT_EQ(call("Configure").kind, core::MethodReply::Kind::notImplemented);
    EXPECT_EQ(call("configure", EncodableValue("x")).value, EncodableValue(false));

    std::vector<core::MethodCall> events;
    appSide.setMethodCallHandler([&](const core::MethodCall& c, std::unique_ptr<core::MethodResult> r) {
        events.push_back(c);
        r->success();
    });
    channel.SendTrayEvent(TrayAction::pairRequested, 3);
    channel.SendTrayEvent(TrayAction::exitRequested, 0);
    channel.SendTrayEvent(static_cast<TrayAction>(9), 0);
    ASSERT_TRUE(test::pumpUntil([&] { return events.size() == 3; }));
    EncodableMap owner;
    owner.emplace("owner", EncodableValue(std::int32_t(3)));
    EXPECT_EQ(events[0].method, "pairRequested");
    EXPECT_EQ(events[0].arguments, EncodableValue(owner));
    EXPECT_EQ(events[1].method, "exitRequested");
    EXPECT_TRUE(events[1].arguments.isNull());
    EXPECT_EQ(events[2].method, "unavailable");
}

} // namespace
} // namespace quenlo::host
