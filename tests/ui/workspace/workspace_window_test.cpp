// The workspace screen in a real window over a real workspace: the stopped and running panels with
// their enable rules, the offline account block, the error card's offline switch, the session
// host's stop reasons and the phone rows, in Turkish and English.
#include "core/settings/app_language.h"
#include "fakes/fake_bluetooth_radio.h"
#include "fakes/fake_document_service.h"
#include "fakes/fake_relay.h"
#include "fakes/fake_socket_api.h"
#include "lan/bluetooth/windows_bluetooth_server.h"
#include "fakes/relay_test_certs.h"
#include "phone_sim.h"
#include "core/storage/storage_keys.h"
#include "support/ui/contrast.h"
#include "support/threaded_phone.h"
#include "support/ui/quick_scene.h"
#include "ui/shell/app_language_controller.h"
#include "ui/common/clipboard_port.h"
#include "ui/workspace/pair_approval_dialog_model.h"
#include "ui/share/screen_share_models.h"
#include "ui/workspace/workspace_page_model.h"
#include "workspace/share_fakes.h"
#include "workspace/workspace_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QQuickItemGrabResult>
#include <QStandardPaths>
#include <QTest>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <map>

#include <gtest/gtest.h>

namespace quenlo {
namespace {

using test::QuickScene;
using test::WorkspaceFixture;

const QByteArray kWorkspaceScene = R"QML(
import QtQuick
import QtQuick.Controls
import Quenlo.Ui

ApplicationWindow {
    id: window
    width: 1100
    height: 1800
    visible: true
    required property var controller
    required property var model

    AppLanguageScope {
        anchors.fill: parent
        controller: window.controller
        SnackBarHost {
            anchors.fill: parent
            WorkspacePage { anchors.fill: parent; model: window.model }
        }
    }
}
)QML";

// The same page in the application's theme (as QuenloApp applies it), light or dark.
const QByteArray kThemedScene = R"QML(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

ApplicationWindow {
    id: window
    width: 1100
    height: 1800
    visible: true
    required property var controller
    required property var model
    property bool dark: false
    readonly property QtObject scheme: QuenloTheme.scheme(dark)
    font.family: QuenloTheme.fontFamily
    Material.theme: dark ? Material.Dark : Material.Light
    Material.primary: QuenloTheme.brandBlue
    Material.accent: scheme.primary
    Material.background: scheme.background
    Material.foreground: scheme.textOnBackground

    AppLanguageScope {
        anchors.fill: parent
        controller: window.controller
        SnackBarHost {
            anchors.fill: parent
            WorkspacePage { anchors.fill: parent; model: window.model }
        }
    }
}
)QML";

class RecordingClipboard final : public ui::ClipboardPort {
public:
    void setText(const QString& value) override { text = value; }
    QString text;
};

struct WorkspaceWindowTest : ::testing::Test {
    WorkspaceFixture f;
    test::FakeEncryptedStore languageStore;
    SecureSessionVault languageVault{languageStore};
    AppLanguageStore languages{languageVault, accountScopeString("web-api-key")};
    ui::AppLanguageController controller{languages};
    RecordingClipboard clipboard;
    std::unique_ptr<ui::WorkspacePageModel> model;
    std::unique_ptr<QuickScene> scene;
    QByteArray sceneDocument = kWorkspaceScene;

    void open(bool offline = false, std::function<void(workspace::WorkspaceServices&)> adjust = {},
              std::function<void(workspace::WorkspacePage&)> adjustPage = {})
    {
        controller.finishLoading();
        auto services = f.services();
        if (adjust)
            adjust(services);
        auto page = f.page(offline);
        if (adjustPage)
            adjustPage(page);
        model = std::make_unique<ui::WorkspacePageModel>(std::move(page), std::move(services));
        model->attach(&f.tray, &f.exit);
        model->setClipboard(&clipboard);
        scene = std::make_unique<QuickScene>(
            sceneDocument, QVariantMap{{"controller", QVariant::fromValue(&controller)},
                                {"model", QVariant::fromValue(model.get())}});
        ASSERT_TRUE(scene->errors().isEmpty()) << scene->errors().toStdString();
    }

    // A phone of the owner's account for the host's listener (not yet connected).
    phonesim::PhoneSimOptions phoneOptions(lan::LanHost* host)
    {
        phonesim::PhoneSimOptions options;
        options.port = host->port();
        options.hostFingerprint = host->identity().fingerprint();
        options.identity = phonesim::PhoneIdentity::shared(0);
        options.token = f.accounts.issueIdToken(f.ownerUid);
        options.uid = f.ownerUid;
        options.scope = f.api.persistenceKey();
        return options;
    }

    // The listener started from its button, then a phone of the owner's paired through the approval.
    // The phone runs on a thread of its own (support/threaded_phone.h): its beats go out on time
    // however long this thread, the window's UI thread, works.
    void startAndPair(std::unique_ptr<test::ThreadedPhone>& phone)
    {
        ASSERT_TRUE(scene->click("workspace-start"));
        ASSERT_TRUE(QuickScene::waitFor([&] { return model->running(); }, 20000));
        lan::LanHost* host = model->state().host();
        phone = std::make_unique<test::ThreadedPhone>(phoneOptions(host));
        phone->connect();
        phonesim::HelloOptions hello;
        hello.code = host->invite().code();
        phone->sendHello(hello);
        ASSERT_TRUE(QuickScene::waitFor([&] { return model->approval() != nullptr; }, 10000));
        model->approval()->finish(true);
        // It beats from the welcome on, as the phone app does: a phone silent for 400 ms is fenced,
        // activated or not.
        ASSERT_TRUE(phone->welcomeThenBeat(10000).has_value());
    }

    QString text(const char* name) const { return scene->property(name, "shownText").toString(); }
    QString plain(const char* name) const { return scene->property(name, "text").toString(); }
    bool shown(const char* name) const { return scene->shown(name); }
    bool enabled(const char* name) const { return scene->property(name, "enabled").toBool(); }

    void TearDown() override
    {
        scene.reset();
        model.reset();
    }
};

TEST_F(WorkspaceWindowTest, StoppedPanelThenStartShowsTheRunningPanel)
{
    open();
    EXPECT_EQ(text("workspace-heading"), "Hesap doğrulandı");
    EXPECT_EQ(plain("workspace-email"), "owner@example.com");
    EXPECT_FALSE(shown("workspace-offline-card"));
    EXPECT_EQ(text("workspace-host-name"), "Bu bilgisayar: test-pc");
    EXPECT_EQ(text("workspace-footer"),
              "Geliştirme sürümü 0.1.243+2189 • LAN fare/klavye • Gamepad için ücretsiz vJoy gerekir; oyun ve "
              "fiziksel cihaz kabulü bekler.");
    // Settings wait for the app root's theme (not loaded in this scene); logout is open while idle.
    EXPECT_TRUE(enabled("workspace-profiles"));
    EXPECT_FALSE(enabled("workspace-settings"));
    EXPECT_TRUE(QuickScene::waitFor([&] { return enabled("workspace-edit-profile"); }));
    EXPECT_TRUE(enabled("workspace-trusted-phones"));
    EXPECT_TRUE(enabled("workspace-logout"));
    EXPECT_FALSE(shown("workspace-pause"));
    EXPECT_FALSE(shown("workspace-guest-row")) << "the guest switch needs the game-controller switch";
    EXPECT_FALSE(shown("workspace-stop-reason"));

    ASSERT_TRUE(scene->click("workspace-gamepad-switch"));
    EXPECT_TRUE(model->gamepadEnabled());
    EXPECT_TRUE(QuickScene::waitFor([&] { return shown("workspace-guest-row"); }));
    EXPECT_EQ(plain("workspace-guest-subtitle"),
              "Her misafir bilgisayarda ayrıca onaylanır. Yalnız gamepad kullanabilir; fare ve klavye yetkisi "
              "verilmez.");
    EXPECT_TRUE(enabled("workspace-guest-switch"));

    ASSERT_TRUE(scene->click("workspace-start"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return model->running() && !model->busy(); }, 20000));
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("workspace-running-panel"); }));
    EXPECT_FALSE(shown("workspace-stopped-panel"));
    EXPECT_TRUE(shown("workspace-pause"));
    EXPECT_EQ(text("workspace-listening"), QString("Yerel ağ dinleyicisi açık • Port %1").arg(model->port()));
    EXPECT_EQ(plain("workspace-address-0"), "Bilgisayar IP adresi: 192.168.1.10");
    EXPECT_EQ(plain("workspace-address-1"), "Bilgisayar IP adresi: 10.0.0.5");
    EXPECT_FALSE(shown("workspace-no-address"));
    EXPECT_EQ(plain("workspace-code"), "Eşleştirme kodu: " + model->inviteCode());
    EXPECT_EQ(plain("workspace-fingerprint"), model->fingerprint());
    EXPECT_EQ(text("workspace-no-phone"), "Henüz bağlı telefon yok.");
    EXPECT_TRUE(shown("workspace-relay")) << "online with a relay invitation";
    // The driver is missing here: the notice is a plain text of its own.
    EXPECT_EQ(plain("workspace-gamepad-warning"), workspace::text::kGamepadNotInstalled);

    ASSERT_TRUE(scene->click("workspace-copy-fingerprint"));
    EXPECT_EQ(clipboard.text, model->fingerprint());
    ASSERT_TRUE(scene->click("workspace-copy-diagnostics"));
    EXPECT_TRUE(clipboard.text.contains("\"listening\"")) << clipboard.text.toStdString();
    EXPECT_FALSE(clipboard.text.contains(model->inviteCode())) << "no pairing code in the diagnostics";

    // Pause from the app bar, then the stop button.
    ASSERT_TRUE(scene->click("workspace-pause"));
    EXPECT_TRUE(QuickScene::waitFor([&] { return shown("workspace-paused"); }));
    ASSERT_TRUE(scene->click("workspace-stop-all"));
    EXPECT_TRUE(QuickScene::waitFor([&] { return shown("workspace-stopped-panel"); }));
    EXPECT_FALSE(shown("workspace-stop-reason")) << "a stop the user asked for has no reason";

    // English.
    auto change = controller.changeLanguage(AppLanguage::english);
    EXPECT_TRUE(QuickScene::waitFor([&] { return text("workspace-heading") == "Account verified"; }));
    EXPECT_EQ(text("workspace-host-name"), "This computer: test-pc");
}

TEST_F(WorkspaceWindowTest, OfflineAccountBlockAndRules)
{
    open(true);
    EXPECT_EQ(text("workspace-heading"), "Çevrimdışı hesap");
    ASSERT_TRUE(shown("workspace-offline-card"));
    const QDate expiry =
        QDateTime::fromMSecsSinceEpoch(model->state().page().offlineIdentity->expiresAtMillis, Qt::LocalTime).date();
    EXPECT_EQ(text("workspace-offline-expiry"), QString("Son doğrulamanın geçerliliği: %1.%2.%3")
                                                     .arg(expiry.day())
                                                     .arg(expiry.month())
                                                     .arg(expiry.year()));
    ASSERT_TRUE(scene->click("workspace-gamepad-switch"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("workspace-guest-row"); }));
    EXPECT_FALSE(enabled("workspace-guest-switch")) << "guests need an online owner";
    EXPECT_EQ(plain("workspace-guest-subtitle"), "Farklı hesaplı misafirler için çevrimiçi oturum gerekir.");

    // With an error offline, no offline switch.
    ASSERT_TRUE(scene->click("workspace-start"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return model->running(); }, 20000));
    EXPECT_FALSE(shown("workspace-relay")) << "no relay part offline, even with an invitation";
    EXPECT_NE(model->state().relaySession(), nullptr);
    EXPECT_FALSE(shown("workspace-use-offline"));

    auto change = controller.changeLanguage(AppLanguage::english);
    EXPECT_TRUE(QuickScene::waitFor([&] {
        return text("workspace-offline-expiry") ==
               QString("Last verification valid until: %1-%2-%3").arg(expiry.year()).arg(expiry.month()).arg(expiry.day());
    }));
}

TEST_F(WorkspaceWindowTest, ErrorOnlineOffersTheOfflineSwitch)
{
    // A relay setting that is refused: the error card shows, with the offline switch online.
    open(false, [](workspace::WorkspaceServices& s) { s.relaySetting = "ftp://relay"; });
    ASSERT_TRUE(shown("workspace-error-card"));
    EXPECT_EQ(text("workspace-error"), "Aktarım sunucusu yapılandırması geçersiz.");
    ASSERT_TRUE(shown("workspace-use-offline"));
    ASSERT_TRUE(scene->click("workspace-use-offline"));
    EXPECT_TRUE(QuickScene::waitFor([&] { return f.offlineSwitches == 1; }));
    auto change = controller.changeLanguage(AppLanguage::english);
    EXPECT_TRUE(QuickScene::waitFor([&] { return text("workspace-error") == "Invalid relay server configuration."; }));
}

// A refused owner check ends the listener: the stopped panel says the session ended and the tray
// no longer offers control.
TEST_F(WorkspaceWindowTest, RefusedOwnerCheckShowsTheSessionEnded)
{
    open();
    ASSERT_TRUE(scene->click("workspace-start"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return model->running(); }, 20000));
    f.accounts.account(f.ownerUid)->disabled = true;
    for (int second = 0; second < 1800 && model->running(); ++second) {
        const int calls = f.connectionCalls;
        f.advance(kMicrosPerSecond, kMicrosPerSecond);
        if (f.connectionCalls != calls)
            QuickScene::waitFor([&] { return !model->running(); });
    }
    ASSERT_FALSE(model->running());
    EXPECT_TRUE(QuickScene::waitFor([&] { return shown("workspace-stop-reason"); }));
    EXPECT_EQ(plain("workspace-stop-reason"), "Oturum sona erdi. Yeniden giriş gerekebilir.");
    EXPECT_FALSE(f.trayListening());
}

// A phone named with markup pairs through the real approval dialog: its name is shown as written,
// its row follows its control state, and the disconnect button drops it. A phone that leaves while
// the dialog is open gets a refusal and the dialog closes.
TEST_F(WorkspaceWindowTest, PhonePairsThroughTheDialogAndItsRowFollowsIt)
{
    open();
    ASSERT_TRUE(scene->click("workspace-start"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return model->running(); }, 20000));
    lan::LanHost* host = model->state().host();

    const auto makePhone = [&](std::string name) {
        phonesim::PhoneSimOptions options = phoneOptions(host);
        options.name = std::move(name);
        // On a thread of its own: its beats go out on time however long the UI thread works.
        return std::make_unique<test::ThreadedPhone>(options);
    };

    {
        SCOPED_TRACE("the phone leaves mid-dialog");
        auto leaving = makePhone("Gidecek telefon");
        leaving->connect();
        phonesim::HelloOptions hello;
        hello.code = host->invite().code();
        leaving->sendHello(hello);
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("pair-approval-phrase"); }, 20000));
        leaving->disconnect();
        EXPECT_TRUE(QuickScene::waitFor([&] { return !scene->shown("pair-approval-phrase"); }, 10000));
        EXPECT_TRUE(QuickScene::waitFor([&] { return !model->approving(); }, 10000));
        EXPECT_TRUE(host->phones().empty());
    }

    host->renewInvite();
    auto phone = makePhone("<b>A&B</b>");
    phone->connect();
    phonesim::HelloOptions hello;
    hello.code = host->invite().code();
    phone->sendHello(hello);
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("pair-approval-phrase"); }, 20000));
    ASSERT_TRUE(QuickScene::waitFor([&] { return !phone->phrase().empty(); }));
    EXPECT_EQ(scene->property("pair-approval-phrase", "text").toString().toStdString(), phone->phrase());
    ASSERT_TRUE(scene->click("pair-approval-allow"));
    // It beats from the welcome on, as the phone app does: a phone silent for 400 ms is fenced,
    // activated or not, and its activation below would go unanswered.
    ASSERT_TRUE(phone->welcomeThenBeat(10000).has_value());
    // The dialog's modal layer takes clicks until its closing transition ends, as a person sees.
    ASSERT_TRUE(QuickScene::waitFor([&] { return !shown("pair-approval-allow"); }));

    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("workspace-phone-0"); }));
    EXPECT_EQ(plain("workspace-phone-name-0"), "<b>A&B</b>");
    EXPECT_EQ(plain("workspace-phone-status-0"), "Bağlı • kontrol durduruldu");
    EXPECT_FALSE(shown("workspace-no-phone"));
    ASSERT_TRUE(phone->activateUntilActive("mouse", 10000).has_value())
        << "the desktop fenced the phone " << phone->countOfKind("suspended") << " times";
    EXPECT_TRUE(QuickScene::waitFor([&] { return plain("workspace-phone-status-0") == "Kontrol etkin • mouse"; }));

    // A redraw between a person's press and release (any phone's state changing) keeps the card,
    // so the release still clicks its button.
    QQuickItem* card = scene->item("workspace-phone-0");
    ASSERT_TRUE(scene->hover("workspace-phone-disconnect-0"));
    QQuickItem* button = scene->item("workspace-phone-disconnect-0");
    const QPoint centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
    QTest::mousePress(scene->window(), Qt::LeftButton, Qt::NoModifier, centre);
    // The phone changes its mode: the card's status line changes under the press.
    phone->activate("keyboard");
    ASSERT_TRUE(QuickScene::waitFor([&] { return plain("workspace-phone-status-0") == "Kontrol etkin • keyboard"; }))
        << plain("workspace-phone-status-0").toStdString();
    EXPECT_EQ(scene->item("workspace-phone-0"), card) << "the card was made again";
    QTest::mouseRelease(scene->window(), Qt::LeftButton, Qt::NoModifier, centre);
    EXPECT_TRUE(QuickScene::waitFor([&] { return shown("workspace-no-phone"); }));
}

// The tray's pairing action from idle: the listener starts and the tray dialog shows the live code
// and fingerprint; a code used by a phone disappears within a second and a renew brings a new one;
// closing the dialog ends it.
TEST_F(WorkspaceWindowTest, TrayPairingOpensTheDialogWithTheLiveCode)
{
    open();
    test::runTask(model->state().pairFromTray());
    ASSERT_TRUE(model->running());
    ASSERT_NE(model->trayPairing(), nullptr);
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("tray-pairing-code"); }));
    EXPECT_EQ(plain("tray-pairing-code"), model->inviteCode());
    EXPECT_EQ(plain("tray-pairing-fingerprint"), model->fingerprint());

    // A phone uses the code (the approval is refused; the code is spent either way).
    lan::LanHost* host = model->state().host();
    phonesim::PhoneSim phone(phoneOptions(host));
    test::runTask(phone.connect());
    phonesim::HelloOptions hello;
    hello.code = host->invite().code();
    phone.sendHello(hello);
    ASSERT_TRUE(QuickScene::waitFor([&] { return !host->invite().available(); }, 10000));
    // The subject is a time limit of the program itself (a used code leaves the dialog within a
    // second of its use), so the wait's limit is the verdict: it allows that second and as much again.
    EXPECT_TRUE(QuickScene::waitFor([&] { return !shown("tray-pairing-code"); }, 2500))
        << "the used code leaves the dialog within a second";
    if (model->approval())
        model->approval()->finish(false);

    host->renewInvite();
    EXPECT_TRUE(QuickScene::waitFor([&] { return shown("tray-pairing-code"); }, 2500));
    EXPECT_EQ(plain("tray-pairing-code"), model->inviteCode());

    ASSERT_TRUE(scene->click("tray-pairing-close"));
    EXPECT_TRUE(QuickScene::waitFor([&] { return model->trayPairing() == nullptr; }));
}

// With QUENLO_SCREENSHOT_DIR set, the window as it is now goes there as NAME.png, for review.
void picture(QuickScene& scene, const QString& name)
{
    const QByteArray folder = qgetenv("QUENLO_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(QString::fromLocal8Bit(folder));
    QuickScene::waitFor([] { return false; }, 300);
    scene.window()->grabWindow().save(QDir(QString::fromLocal8Bit(folder)).filePath(name + ".png"));
}

// With QUENLO_SCREENSHOT_DIR set, the themed window in light and dark as NAME-light and NAME-dark.
void picturesInBothThemes(QuickScene& scene, const QString& name)
{
    if (qgetenv("QUENLO_SCREENSHOT_DIR").isEmpty())
        return;
    for (const bool dark : {false, true}) {
        scene.root()->setProperty("dark", dark);
        picture(scene, name + (dark ? QStringLiteral("-dark") : QStringLiteral("-light")));
    }
    scene.root()->setProperty("dark", false);
}

// The dialogs the workspace opens over everything (they show in the window's overlay) speak the
// page's language: in English every fixed text of the tray's pairing dialog, the approval dialog
// and the screen picker is English. The approval and the picker get their models from the test.
TEST_F(WorkspaceWindowTest, DialogsOverThePageFollowItsLanguage)
{
    open();
    auto change = controller.changeLanguage(AppLanguage::english);
    ASSERT_TRUE(QuickScene::waitFor([&] { return text("workspace-heading") == "Account verified"; }));

    test::runTask(model->state().pairFromTray());
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("tray-pairing-code"); }));
    EXPECT_EQ(text("tray-pairing-title-text"), "Pair a new phone");
    picture(*scene, "workspace-tray-pairing-en");
    ASSERT_TRUE(scene->click("tray-pairing-close"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return model->trayPairing() == nullptr; }));

    lan::PairRequest request;
    request.name = "Ayşe";
    request.email = "ayse@example.com";
    request.phrase = "0A1B2C3D";
    SharedResult<void> lineClosed = request.closed;
    ui::PairApprovalDialogModel approval(std::move(request));
    ASSERT_TRUE(scene->find("pair-approval")->setProperty("model", QVariant::fromValue<QObject*>(&approval)));
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("pair-approval-allow"); }));
    EXPECT_EQ(text("pair-approval-title-text"), "Phone wants to connect");
    picture(*scene, "workspace-pair-approval-en");
    QMetaObject::invokeMethod(scene->find("pair-approval"), "close");
    ASSERT_TRUE(QuickScene::waitFor([&] { return !shown("pair-approval-allow"); }));
    // The phone's line ends, as every line does, which ends the dialog's watch on it.
    lineClosed.resolve();

    ui::ScreenPickerDialogModel picker(workspace::ScreenPickerView{"Ayşe", test::twoScreens(), remote::VideoQuality::balanced},
                                       [](std::optional<workspace::ScreenPick>) {});
    ASSERT_TRUE(scene->find("screen-share-picker")->setProperty("model", QVariant::fromValue<QObject*>(&picker)));
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("screen-share-picker-cancel"); }));
    EXPECT_EQ(text("screen-share-picker-title-text"), "Choose a screen to share");
    picture(*scene, "workspace-screen-picker-en");
    QMetaObject::invokeMethod(scene->find("screen-share-picker"), "close");
    ASSERT_TRUE(QuickScene::waitFor([&] { return !shown("screen-share-picker-cancel"); }));
}

// Safe exit with a phone in control: the exit clean-up stops the listener and lets go of every
// key and button the phone held.
TEST_F(WorkspaceWindowTest, SafeExitWithAnActivePhoneReleasesInput)
{
    open();
    std::unique_ptr<test::ThreadedPhone> paired;
    ASSERT_NO_FATAL_FAILURE(startAndPair(paired));
    test::ThreadedPhone& phone = *paired;
    ASSERT_TRUE(phone.activateUntilActive("mouse", 10000).has_value())
        << "the desktop fenced the phone " << phone.countOfKind("suspended") << " times";
    const auto count = [&](std::uint32_t flag) {
        return std::count_if(f.port.attempts.begin(), f.port.attempts.end(), [flag](const platform::NativeInput& r) {
            return r.type() == platform::kInputMouse && (r.mouseFlags() & flag) != 0;
        });
    };
    phone.button("left", true);
    ASSERT_TRUE(QuickScene::waitFor([&] { return count(platform::kMouseLeftDown) == 1; }, 5000))
        << "the phone holds the left button";
    EXPECT_EQ(count(platform::kMouseLeftUp), 0);

    EXPECT_TRUE(test::runTask(f.exit.request()));
    EXPECT_FALSE(model->running());
    EXPECT_EQ(count(platform::kMouseLeftUp), 1) << "the held button was let go";
}

// A phone's line control and a share's granted control are separate, but the page tells one
// state: while the share gives the idle phone control, its card says so instead of "kontrol
// durduruldu" (in the page's language) and the control card names it instead of "nobody has
// control"; both go back when control is taken back.
TEST_F(WorkspaceWindowTest, APhoneControllingTheSharedScreenSaysSoOnItsCard)
{
    test::FakeShareMedia media;
    sceneDocument = kThemedScene;
    open(false, [&](workspace::WorkspaceServices& s) {
        s.shareFlows.factory = media.factory();
        s.shareFlows.picker = media.picker;
    });
    std::unique_ptr<test::ThreadedPhone> paired;
    ASSERT_NO_FATAL_FAILURE(startAndPair(paired));
    test::ThreadedPhone& phone = *paired;
    const std::string sessionId = phone.sessionId();
    lan::LanHost* host = model->state().host();
    phone.announceRemoteSignals();
    ASSERT_TRUE(QuickScene::waitFor([&] { return host->remoteSignalsReady(sessionId); }));

    model->shareScreen(QString::fromStdString(sessionId));
    ASSERT_TRUE(QuickScene::waitFor([&] { return media.picker->open; }));
    media.picker->answer(workspace::ScreenPick{0, remote::VideoQuality::balanced});
    ASSERT_TRUE(QuickScene::waitFor([&] { return !media.shares.empty() && media.shares.back()->sending(); }));
    const std::shared_ptr<test::FakeShare> share = media.shares.back();
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("workspace-phone-0"); }));
    EXPECT_EQ(plain("workspace-phone-status-0"), "Bağlı • kontrol durduruldu");
    EXPECT_FALSE(shown("workspace-phone-share-control-0")) << "viewing alone is not control";
    EXPECT_TRUE(shown("handoff-no-owner"));

    share->control = true;
    share->changed();
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("workspace-phone-share-control-0"); }));
    EXPECT_EQ(text("workspace-phone-share-control-0"), "Ekran paylaşımı üzerinden kontrol açık");
    EXPECT_FALSE(shown("workspace-phone-status-0")) << "\"kontrol durduruldu\" beside control that is on";
    EXPECT_FALSE(shown("handoff-no-owner")) << "\"nobody has control\" while the phone has it";
    const std::string phoneName = phone.with([](phonesim::PhoneSim* p) { return p->options().name; });
    EXPECT_EQ(plain("handoff-owner"), QString::fromStdString(phoneName));
    picturesInBothThemes(*scene, QStringLiteral("workspace-share-control-tr"));
    auto change = controller.changeLanguage(AppLanguage::english);
    EXPECT_TRUE(QuickScene::waitFor(
        [&] { return text("workspace-phone-share-control-0") == "Control is on through the screen share"; }));
    picturesInBothThemes(*scene, QStringLiteral("workspace-share-control-en"));

    share->control = false;
    share->changed();
    EXPECT_TRUE(QuickScene::waitFor([&] { return !shown("workspace-phone-share-control-0"); }));
    EXPECT_TRUE(QuickScene::waitFor([&] { return shown("workspace-phone-status-0"); }));
    EXPECT_EQ(plain("workspace-phone-status-0"), "Bağlı • kontrol durduruldu");
    EXPECT_TRUE(shown("handoff-no-owner"));
}

// Secondary texts (the e-mail, the fingerprint's label, a phone card's status, the footer) read at
// 4.5:1 or more in both themes, measured as drawn: in each text's box the commonest colour is its
// background and the pixel furthest from it a glyph's core.
TEST_F(WorkspaceWindowTest, SecondaryTextsAreReadableInBothThemes)
{
    sceneDocument = kThemedScene;
    open();
    std::unique_ptr<test::ThreadedPhone> phone;
    ASSERT_NO_FATAL_FAILURE(startAndPair(phone));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->find(QStringLiteral("workspace-phone-status-0")) != nullptr; }));
    auto* flick = scene->item(QStringLiteral("workspace-flick"));
    ASSERT_NE(flick, nullptr);
    const char* names[] = {"workspace-email", "workspace-fingerprint-label", "workspace-phone-status-0",
                           "workspace-footer"};
    for (const bool dark : {false, true}) {
        scene->root()->setProperty("dark", dark);
        for (const char* name : names) {
            SCOPED_TRACE(std::string(dark ? "dark: " : "light: ") + name);
            QQuickItem* text = scene->item(QString::fromLatin1(name));
            ASSERT_NE(text, nullptr);
            // Scrolled so the text lies inside the window.
            const qreal y = text->mapToItem(flick->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)).y();
            const qreal most = std::max<qreal>(0, flick->property("contentHeight").toReal() - flick->height());
            flick->setProperty("contentY", std::clamp<qreal>(y - 100, 0, most));
            test::pumpFor(std::chrono::milliseconds(300)); // the theme's colours animate
            ASSERT_TRUE(shown(name));
            const QImage shot = scene->window()->grabWindow();
            const QRect pixels = test::scenePixels(shot, test::sceneBox(*text));
            ASSERT_FALSE(pixels.isEmpty());
            QColor background;
            const double best = test::strongestAgainstCommonest(shot, pixels, &background);
            EXPECT_GE(best, 4.5) << "on " << background.name().toStdString();
        }
    }
    if (!qgetenv("QUENLO_SCREENSHOT_DIR").isEmpty()) {
        // For review: the page with its phone while connections are paused, in each language.
        flick->setProperty("contentY", 0);
        ASSERT_TRUE(scene->click("workspace-pause"));
        ASSERT_TRUE(QuickScene::waitFor([&] { return shown("workspace-paused"); }));
        picturesInBothThemes(*scene, QStringLiteral("workspace-paused-phone-tr"));
        auto change = controller.changeLanguage(AppLanguage::english);
        ASSERT_TRUE(QuickScene::waitFor([&] { return controller.isEnglish(); }));
        picturesInBothThemes(*scene, QStringLiteral("workspace-paused-phone-en"));
    }
}

// The QR symbol inside a card as pixels, decoded by zbarimg; empty when nothing was read.
QString decodeQr(QuickScene& scene, const char* card, const char* symbolName)
{
    QObject* holder = scene.find(QString::fromLatin1(card));
    auto* symbol = holder ? holder->findChild<QQuickItem*>(QString::fromLatin1(symbolName)) : nullptr;
    if (!symbol || !QuickScene::waitFor([&] { return symbol->isVisible() && symbol->width() > 0; }))
        return {};
    auto grab = symbol->grabToImage();
    if (!grab)
        return {};
    bool ready = false;
    QObject::connect(grab.data(), &QQuickItemGrabResult::ready, [&ready] { ready = true; });
    if (!QuickScene::waitFor([&] { return ready; }))
        return {};
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("qr.png"));
    if (!grab->image().save(path))
        return {};
    QProcess zbar;
    // The QR symbology alone: with every decoder on, zbar may also read a stretch of the modules
    // as a linear code (a Codabar "C44D") and print it as a second symbol.
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), QStringLiteral("-Sdisable"),
                                           QStringLiteral("-Sqrcode.enable"), path});
    if (!zbar.waitForFinished(20000))
        return {};
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

// The relay invitation over the test relay: publishing shows the relay QR, which decodes to the
// ticket, and a phone that comes through the ticket's room pairs through the approval dialog.
TEST_F(WorkspaceWindowTest, RelayQrDecodesAndAPhonePairsThroughTheRoom)
{
    if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty())
        GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    test::RelayTestCa ca;
    test::FakeRelay relay{ca};
    open(false, [&](workspace::WorkspaceServices& s) {
        s.relaySetting = relay.wssEndpoint().toStdString();
        s.relayOptions.tls = ca.clientConfiguration();
    });
    EXPECT_EQ(model->relayServer(), "127.0.0.1");
    ASSERT_TRUE(scene->click("workspace-start"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return model->running(); }, 20000));
    ASSERT_TRUE(scene->click("workspace-relay-publish"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return model->relayTicket() != nullptr; }, 20000));
    const auto ticket = model->state().relaySession()->ticket();
    ASSERT_TRUE(ticket.has_value());
    EXPECT_EQ(decodeQr(*scene, "workspace-relay-card", "relay-qr-code").toStdString(), ticket->encode());

    phonesim::PhoneSimOptions options;
    options.port = relay.phonePort();
    options.relayRoom = ticket->roomId();
    options.hostFingerprint = ticket->fingerprint();
    options.identity = phonesim::PhoneIdentity::shared(0);
    options.token = f.accounts.issueIdToken(f.ownerUid);
    options.uid = f.ownerUid;
    options.scope = f.api.persistenceKey();
    phonesim::PhoneSim phone(options);
    test::runTask(phone.connect());
    phonesim::HelloOptions hello;
    hello.code = ticket->code();
    phone.sendHello(hello);
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("pair-approval-allow"); }, 20000));
    ASSERT_TRUE(scene->click("pair-approval-allow"));
    ASSERT_TRUE(test::runTask(phone.next("welcome", 10000)).has_value());
    EXPECT_TRUE(QuickScene::waitFor([&] { return shown("workspace-phone-0"); }));
}

// The Bluetooth invitation over a fake radio and socket layer: publishing shows the Bluetooth QR,
// which decodes to the ticket (the radio's address, the code and the fingerprint).
TEST_F(WorkspaceWindowTest, BluetoothQrDecodesToTheTicket)
{
    if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty())
        GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    auto world = test::FakeSocketWorld::create();
    auto radio = std::make_shared<test::FakeRadioState>();
    open(false, [&](workspace::WorkspaceServices& s) {
        s.bluetoothPorts = [world, radio](int port) {
            return lan::startWindowsBluetoothHost(
                port, {[world] { return world->open(); },
                       [radio] { return std::make_unique<test::FakeBluetoothRadio>(radio); }});
        };
    });
    ASSERT_TRUE(scene->click("workspace-start"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return model->running(); }, 20000));
    ASSERT_TRUE(scene->click("workspace-bluetooth-publish"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return model->bluetoothTicket() != nullptr; }, 20000));
    const auto ticket = model->state().bluetoothSession()->ticket();
    ASSERT_TRUE(ticket.has_value());
    EXPECT_EQ(ticket->address(), "12:34:56:78:90:AB");
    EXPECT_EQ(decodeQr(*scene, "workspace-bluetooth-card", "bluetooth-qr-code").toStdString(), ticket->qr());

    // The exit clean-up stops the Bluetooth server and passes.
    EXPECT_TRUE(test::runTask(f.exit.request()));
    EXPECT_EQ(lan::WindowsBluetoothServer::current(), nullptr);
}

// "Kontrol profilleri" opens the real control profiles screen over the workspace through its page
// navigator, starting from the current settings; Escape leaves it and the workspace takes its
// buttons back.
TEST_F(WorkspaceWindowTest, ControlProfilesOpenOverTheWorkspaceAndEscapeLeaves)
{
    open();
    test::runTask(model->state().controlSettingsLoaded());
    ASSERT_TRUE(scene->click("workspace-profiles"));
    ASSERT_TRUE(
        QuickScene::waitFor([&] { return model->navigator()->depth() == 1 && shown("profiles-create"); }));
    EXPECT_EQ(model->navigator()->componentAt(0), "ControlProfilesPage");
    EXPECT_TRUE(model->pageOpen());
    ASSERT_TRUE(QuickScene::waitFor([&] { return !model->navigator()->modelAt(0)->property("busy").toBool(); }));

    QTest::keyClick(scene->window(), Qt::Key_Escape);
    ASSERT_TRUE(QuickScene::waitFor([&] { return model->navigator()->depth() == 0 && !model->pageOpen(); }));
    EXPECT_TRUE(QuickScene::waitFor([&] { return !shown("profiles-create"); }));
    ASSERT_TRUE(scene->click("workspace-start"));
    EXPECT_TRUE(QuickScene::waitFor([&] { return model->running(); }, 20000)) << "the listener starts again";
}

// The question before the download page: its two buttons and any other close answer through the
// view model.
TEST_F(WorkspaceWindowTest, DownloadQuestionAnswersThroughTheDialog)
{
    struct Case {
        const char* name;
        const char* button; // nothing: Escape
        std::optional<bool> answer;
    };
    const Case cases[] = {
        {"pause and open", "workspace-downloads-confirm", true},
        {"cancel", "workspace-downloads-cancel", false},
        {"escape", nullptr, std::nullopt},
    };
    open();
    auto change = controller.changeLanguage(AppLanguage::english);
    ASSERT_TRUE(QuickScene::waitFor([&] { return text("workspace-heading") == "Account verified"; }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto question = model->state().ui().pages.downloadsDialog();
        ASSERT_TRUE(QuickScene::waitFor([&] { return shown("workspace-downloads-confirm"); }));
        EXPECT_EQ(scene->property("workspace-downloads-title-text", "shownText").toString(),
                  "Pause control before opening the download page?");
        EXPECT_EQ(text("workspace-downloads-content"),
                  "Phone control is active. Continuing releases held inputs and pauses connections. Control will "
                  "not resume automatically when you return.");
        EXPECT_EQ(scene->property("workspace-downloads-confirm", "text").toString(), "Pause and open");
        if (c.button)
            ASSERT_TRUE(scene->click(c.button));
        else
            QTest::keyClick(scene->window(), Qt::Key_Escape);
        ASSERT_TRUE(QuickScene::waitFor([&] { return question.isReady(); }));
        EXPECT_EQ(test::runTask(std::move(question)), c.answer);
        EXPECT_TRUE(QuickScene::waitFor([&] { return !shown("workspace-downloads-dialog"); }));
        EXPECT_FALSE(model->downloadsQuestion());
    }
}

// The settings page, the cloud sync page opened from it and the trusted phones page open over the
// workspace through its navigator; Escape takes them off one by one and the workspace's page flag
// follows.
TEST_F(WorkspaceWindowTest, SettingsCloudSyncAndTrustedPhonesOpenOverTheWorkspace)
{
    test::FakeDocumentService documents{f.accounts};
    open(
        false, [&](workspace::WorkspaceServices& s) { s.cloud = documents.settings(); },
        [](workspace::WorkspacePage& p) { p.themeReady = true; });
    ASSERT_TRUE(QuickScene::waitFor([&] { return enabled("workspace-settings"); }));
    ASSERT_TRUE(scene->click("workspace-settings"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("settings-page") && shown("settings-cloud-sync"); }));
    EXPECT_EQ(model->navigator()->depth(), 1);
    EXPECT_TRUE(model->pageOpen());

    ASSERT_TRUE(scene->click("settings-cloud-sync"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return model->navigator()->depth() == 2 && shown("cloud-sync-page"); }));
    EXPECT_EQ(model->navigator()->componentAt(1), "CloudSyncPage");
    // The phone settings manager over the cloud sync page.
    ASSERT_TRUE(QuickScene::waitFor([&] {
        return enabled("cloud-sync-devices") && !scene->property("workspace-pages", "busy").toBool();
    }));
    ASSERT_TRUE(scene->click("cloud-sync-devices"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return model->navigator()->depth() == 3 && shown("devices-page"); }));
    EXPECT_EQ(model->navigator()->componentAt(2), "ControlDevicesPage");
    ASSERT_TRUE(QuickScene::waitFor([&] { return !model->navigator()->modelAt(2)->property("busy").toBool(); }));
    QTest::keyClick(scene->window(), Qt::Key_Escape);
    ASSERT_TRUE(QuickScene::waitFor([&] { return model->navigator()->depth() == 2; }, 15000));
    EXPECT_TRUE(model->pageOpen()) << "the settings page is still open";
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("cloud-sync-page") && !model->navigator()->modelAt(1)->property("busy").toBool(); }));
    QTest::keyClick(scene->window(), Qt::Key_Escape);
    ASSERT_TRUE(QuickScene::waitFor([&] { return model->navigator()->depth() == 1; }, 15000));
    EXPECT_TRUE(model->pageOpen()) << "the settings page is still open";
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("settings-page"); }));
    QTest::keyClick(scene->window(), Qt::Key_Escape);
    ASSERT_TRUE(QuickScene::waitFor([&] { return model->navigator()->depth() == 0 && !model->pageOpen(); }));

    ASSERT_TRUE(QuickScene::waitFor([&] { return enabled("workspace-trusted-phones"); }));
    ASSERT_TRUE(scene->click("workspace-trusted-phones"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("trusted-page"); }));
    EXPECT_EQ(model->navigator()->componentAt(0), "TrustedDevicesPage");
    EXPECT_FALSE(enabled("workspace-trusted-phones")) << "one page at a time";
    QTest::keyClick(scene->window(), Qt::Key_Escape);
    ASSERT_TRUE(QuickScene::waitFor([&] { return model->navigator()->depth() == 0 && !model->pageOpen(); }));
}

// The profile editor from the app bar: a saved nickname comes back to the workspace and names the
// computer at once.
TEST_F(WorkspaceWindowTest, EditedProfileRenamesTheComputer)
{
    open();
    ASSERT_TRUE(QuickScene::waitFor([&] { return enabled("workspace-edit-profile"); }));
    ASSERT_TRUE(scene->click("workspace-edit-profile"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return model->navigator()->depth() == 1 && shown("profile-nickname"); }));
    EXPECT_EQ(model->navigator()->componentAt(0), "ProfileEditorPage");
    EXPECT_TRUE(model->pageOpen());
    ASSERT_TRUE(QuickScene::waitFor([&] { return !scene->property("workspace-pages", "busy").toBool(); }));
    ASSERT_TRUE(scene->click("profile-nickname"));
    for (const char c : std::string("Salon"))
        QTest::keyClick(scene->window(), c);
    ASSERT_TRUE(QuickScene::waitFor([&] { return enabled("profile-save"); }));
    ASSERT_TRUE(scene->click("profile-save"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return model->navigator()->depth() == 0 && !model->pageOpen(); }, 15000));
    EXPECT_TRUE(QuickScene::waitFor([&] { return text("workspace-host-name") == "Bu bilgisayar: Salon"; }));
}

} // namespace
} // namespace quenlo
