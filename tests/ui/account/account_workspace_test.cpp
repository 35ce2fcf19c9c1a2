// The account page with the program's own workspace (the real workspace factory over a real app
// root): Settings shows the theme and the account as they are when it opens, not as they were when
// the workspace was built; the offline workspace's "retry online" button in a real window, which
// replaces the workspace that holds the button.
#include "account_fixture.h"

#include "core/settings/app_language.h"
#include "core/storage/storage_keys.h"
#include "desktop/startup_manager.h"
#include "support/ui/quick_scene.h"
#include "ui/shell/app_language_controller.h"
#include "ui/shell/app_root.h"
#include "ui/common/page_navigator.h"
#include "ui/settings/settings_page_model.h"
#include "ui/workspace/workspace_page_model.h"
#include "workspace/workspace_fixture.h"

#include <gtest/gtest.h>

namespace quenlo {
namespace {

using quenlo::test::AccountFixture;
using quenlo::test::FakeEncryptedStore;
using quenlo::test::QuickScene;
using quenlo::test::QuietTrayBackend;
using quenlo::test::WorkspaceFixture;
using quenlo::test::kAccountPassword;
using quenlo::test::pumpFor;
using quenlo::test::pumpUntil;
using quenlo::test::runTask;
using quenlo::test::startTask;
using quenlo::test::unreachable;

const QByteArray kWorkspaceScene = R"QML(
import QtQuick
import QtQuick.Controls
import Quenlo.Ui

ApplicationWindow {
    id: window
    width: 1100
    height: 1600
    visible: true
    required property var controller
    required property var page

    AppLanguageScope {
        anchors.fill: parent
        controller: window.controller
        SnackBarHost {
            anchors.fill: parent
            AccountPage {
                anchors.fill: parent
                model: window.page
                // As the program's window shows it: the workspace screen in the account page's slot.
                workspaceDelegate: Component {
                    Item {
                        id: slot
                        readonly property var shownWorkspace: parent ? parent.workspace : null
                        Loader {
                            anchors.fill: parent
                            active: slot.shownWorkspace !== null
                            sourceComponent: Component {
                                WorkspacePage { model: slot.shownWorkspace }
                            }
                        }
                    }
                }
            }
        }
    }
}
)QML";

// Connected to a button's clicked() after the screen's own handler: it runs once that handler has
// returned, still inside the click, and records whether the workspace was still there.
class AfterClick final : public QObject {
    Q_OBJECT
public:
    AfterClick(QObject* button, QPointer<QObject> watched) : watched_(std::move(watched))
    {
        const QMetaObject* meta = button->metaObject();
        connect(button, meta->method(meta->indexOfSignal("clicked()")), this,
                metaObject()->method(metaObject()->indexOfSlot("clicked()")));
    }
    int clicks = 0;
    bool watchedAlive = false;

public Q_SLOTS:
    void clicked()
    {
        ++clicks;
        watchedAlive = !watched_.isNull();
    }

private:
    QPointer<QObject> watched_;
};

class NoStartupEntry final : public platform::StartupRegistry {
public:
    std::optional<std::u16string> read() override { return std::nullopt; }
    void write(const std::optional<std::u16string>&) override {}
};

class AccountWorkspaceTest : public AccountFixture {
protected:
    // The workspace's own services (ports, sounds, identity maker) from the workspace tests.
    WorkspaceFixture parts;
    const std::string rootPrefix = accountScopeString("web-api-key");
    FakeEncryptedStore rootStore;
    SecureSessionVault rootVault{rootStore};
    desktop::StartupManager startup{std::make_shared<NoStartupEntry>(), QStringLiteral("C:\\Quenlo\\quenlo.exe"),
                                    platform::StartupPlatform::Windows, [](const QString&) { return true; }};
    core::BinaryMessenger rootMessenger;
    QuietTrayBackend rootTray{rootMessenger};
    std::unique_ptr<ui::AppRoot> root;
    FakeEncryptedStore languageStore;
    SecureSessionVault languageVault{languageStore};
    AppLanguageStore languages{languageVault, "test"};
    ui::AppLanguageController controller{languages};
    std::unique_ptr<QuickScene> scene;

    ~AccountWorkspaceTest() override
    {
        scene.reset();
        // The workspace refers to the root and the parts: it goes first.
        page.reset();
        pumpFor(std::chrono::milliseconds(30));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (root) {
            root->close();
            pumpFor(std::chrono::milliseconds(30));
            root.reset();
        }
    }

    void startRoot()
    {
        root = std::make_unique<ui::AppRoot>(rootVault, rootPrefix, startup, rootTray);
        auto starting = root->start();
        (void)starting;
        ASSERT_TRUE(pumpUntil([&] { return !root->loading(); }));
    }

    // The account page with the program's workspace factory (over the root when there is one).
    void openWithWorkspaces()
    {
        open(false);
        page->setWorkspaceFactory(ui::workspaceFactory(root.get(), [this]() { return parts.services(); }, {}));
    }

    ui::WorkspacePageModel* shownWorkspace() const
    {
        return qobject_cast<ui::WorkspacePageModel*>(page->workspace());
    }

    ui::SettingsPageModel* openSettings(ui::WorkspacePageModel& ws)
    {
        EXPECT_TRUE(pumpUntil([&] { return !ws.profileLoading() && !ws.pageOpen(); }));
        ws.openSettings();
        ui::PageNavigator* navigator = ws.navigator();
        EXPECT_TRUE(pumpUntil([&] { return navigator->depth() > 0; }));
        if (navigator->depth() == 0)
            return nullptr;
        return qobject_cast<ui::SettingsPageModel*>(navigator->modelAt(navigator->depth() - 1));
    }

    void closeSettings(ui::WorkspacePageModel& ws)
    {
        ASSERT_TRUE(ws.navigator()->back());
        ASSERT_TRUE(pumpUntil([&] { return !ws.pageOpen(); }));
    }
};

TEST_F(AccountWorkspaceTest, SettingsShowsTheThemeAndTheAccountAsTheyAreWhenItOpens)
{
    // An unreadable saved theme: dark, with the warning.
    rootStore.set(rootPrefix + ".appTheme", "not a theme record");
    startRoot();
    ASSERT_EQ(root->themeWarning(), QString::fromUtf8(ui::AppRoot::kThemeWarning));
    service.addAccount("ada@example.com", kAccountPassword);
    openWithWorkspaces();
    signIn("ada@example.com", kAccountPassword, true);
    ui::WorkspacePageModel* ws = shownWorkspace();
    ASSERT_NE(ws, nullptr);
    EXPECT_TRUE(ws->themeReady());

    ui::SettingsPageModel* settings = openSettings(*ws);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->themeMode(), ThemeMode::dark);
    EXPECT_EQ(settings->themeWarning(), QString::fromUtf8(ui::AppRoot::kThemeWarning));
    EXPECT_FALSE(settings->googleLinked());
    EXPECT_TRUE(settings->googleEntryEnabled());
    // The theme is changed on the page; the page leaves.
    runTask(settings->themeTask(ThemeMode::light));
    EXPECT_EQ(settings->themeMode(), ThemeMode::light);
    closeSettings(*ws);

    // Google is linked (what the link page runs through the account page); the same workspace stays.
    auto linking = startTask(page->linkGoogle(kAccountPassword));
    ASSERT_TRUE(pumpUntil([&] { return google->waiting(); }));
    google->deliver("g-ada", "ada@example.com");
    ASSERT_EQ(linking.code(), "none");
    ASSERT_EQ(shownWorkspace(), ws);

    // Reopened, the page shows both.
    settings = openSettings(*ws);
    ASSERT_NE(settings, nullptr);
    const struct {
        const char* what;
        bool current;
    } checks[] = {
        {"the theme chosen before", settings->themeMode() == ThemeMode::light},
        {"no unreadable-theme warning after a saved theme", settings->themeWarning().isEmpty()},
        {"Google shown as linked", settings->googleLinked()},
        {"no second link offered", !settings->googleEntryEnabled()},
        {"both sign-in methods listed", settings->passwordMethod() && settings->methodsShown()},
    };
    for (const auto& check : checks)
        EXPECT_TRUE(check.current) << check.what;
    closeSettings(*ws);
}

TEST_F(AccountWorkspaceTest, RetryOnlineButtonReplacesTheOfflineWorkspaceThatHoldsIt)
{
    const std::string uid = remembered();
    service.failNext("token", unreachable());
    openWithWorkspaces();
    page->offlineFromLogin();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(page->offline());
    controller.finishLoading();
    scene = std::make_unique<QuickScene>(kWorkspaceScene, QVariantMap{{"controller", QVariant::fromValue<QObject*>(&controller)},
                                                             {"page", QVariant::fromValue<QObject*>(page.get())}});
    ASSERT_TRUE(scene->errors().isEmpty()) << scene->errors().toStdString();
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("workspace-retry-online"); }, 20000));
    const QPointer<QObject> offlineWorkspace = page->workspace();
    AfterClick probe(scene->item(QStringLiteral("workspace-retry-online")), offlineWorkspace);

    // The workspace that holds the button outlives the button's click handler; it is replaced
    // after the click, on a later turn of the event loop.
    ASSERT_TRUE(scene->click("workspace-retry-online"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return probe.clicks == 1; }, 5000));
    EXPECT_TRUE(probe.watchedAlive) << "the workspace was deleted inside its own button's click";
    ASSERT_TRUE(QuickScene::waitFor([&] { return page->mode() == "workspace" && !page->offline(); }, 20000));
    EXPECT_EQ(page->workspaceKey(), QString::fromStdString(uid + ":online"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return offlineWorkspace.isNull(); }, 5000)) << "the offline workspace is gone";
    // The online workspace's screen is up and answers.
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("workspace-start"); }, 20000));
    EXPECT_FALSE(scene->shown("workspace-retry-online"));
    EXPECT_EQ(scene->property("workspace-email", "text").toString(), QStringLiteral("ada@example.com"));
}

} // namespace
} // namespace quenlo

#include "account_workspace_test.moc"
