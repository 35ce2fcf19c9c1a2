// The whole program, started the way main() starts it, in a real window under Xvfb: sign in with
// typed credentials against the fake account service, open the phone connection, read the pairing
// QR from the screen with zbarimg, connect the phone simulator with what the QR says, approve it in
// the dialog with "remember", then move the X pointer from the phone.
#include "core/app_config.h"
#include "fakes/fake_account_service.h"
#include "fakes/fake_encrypted_store.h"
#include "lan/identity/account_lookup.h"
#include "lan/identity/pairing_invite.h"
#include "lan/identity/trusted_device_store.h"
#include "phone_sim.h"
#include "program/program.h"
#include "program_test_support.h"
#include "support/run_task.h"
#include "support/threaded_phone.h"
#include "support/ui/accessible_tree.h"
#include "support/ui/quick_scene.h"
#include "support/x_client_window.h"
#include "ui/shell/app_root.h"
#include "ui/workspace/workspace_page_model.h"

#include <QDir>
#include <QStandardPaths>
#include <QImage>
#include <QKeyEvent>
#include <QProcess>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <map>

namespace quenlo {
namespace {

using test::QuickScene;
using test::typeInto;

constexpr const char* kPairingPassword = "e2e-password-123";

// The QR item as pixels, decoded by zbarimg; empty when nothing was read.
QString decodeQr(QQuickItem* item)
{
    auto grab = item->grabToImage();
    if (!grab)
        return {};
    bool ready = false;
    QObject::connect(grab.data(), &QQuickItemGrabResult::ready, [&ready] { ready = true; });
    if (!QuickScene::waitFor([&] { return ready; }, 5000))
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

TEST(PairingEndToEnd, SignInOpenListenerScanApproveRememberAndMoveThePointer)
{
    if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty())
        GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";

    test::FakeAccountService accounts;
    const std::string uid = accounts.addAccount("ada@example.com", kPairingPassword, true);
    test::FakeEncryptedStore store;
    const auto service = accounts.settings();
    const std::map<std::string, std::string> env = test::accountEnvironment(service);

    host::ProgramOptions options;
    options.config = test::configFromEnvironment(env);
    options.store = &store;
    options.workspace = [](workspace::WorkspaceServices& s) {
        s.listenPort = 0;
        s.listenAddress = QHostAddress::LocalHost;
        s.discoveryPort = std::nullopt;
        s.addressSource = []() { return std::vector<QHostAddress>{QHostAddress(QStringLiteral("192.168.77.5"))}; };
    };
    host::Program program(options);
    ASSERT_TRUE(program.ready());
    program.start();
    QuickScene scene(program.window());
    ASSERT_TRUE(scene.errors().isEmpty()) << scene.errors().toStdString();

    // Sign in.
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("account-form"); }, 20000));
    typeInto(scene, "account-email", "ada@example.com");
    typeInto(scene, "account-password", kPairingPassword);
    ASSERT_TRUE(scene.click("account-submit"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("workspace-start"); }, 20000));
    EXPECT_EQ(scene.property("workspace-email", "text").toString(), "ada@example.com");

    // Open the phone connection.
    ASSERT_TRUE(scene.click("workspace-start"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("workspace-running-panel"); }, 20000));
    auto* model = qobject_cast<ui::WorkspacePageModel*>(program.root().accountPage()->workspace());
    ASSERT_NE(model, nullptr);
    lan::LanHost* host = model->state().host();
    ASSERT_NE(host, nullptr);

    // The QR on the screen says exactly what the pairing details say.
    QQuickItem* symbol = nullptr;
    ASSERT_TRUE(QuickScene::waitFor([&] {
        QObject* card = scene.find(QStringLiteral("workspace-pairing-card"));
        symbol = card ? card->findChild<QQuickItem*>(QStringLiteral("pairing-qr-code")) : nullptr;
        return symbol && symbol->isVisible() && symbol->width() > 0;
    }));
    const QString scanned = decodeQr(symbol);
    const std::string expected =
        lan::PairingDetails(host->invite().code(), host->identity().fingerprint(), "192.168.77.5", host->port()).encode();
    ASSERT_EQ(scanned.toStdString(), expected);
    const QUrlQuery query(QUrl(scanned).query());

    // A screen reader reads the code and the fingerprint the phone's user compares.
    {
        test::AccessibilityOn accessibility;
        const auto nodes = test::accessibleTree(program.window());
        const QString code = QStringLiteral("Eşleştirme kodu: ") + QString::fromStdString(host->invite().code());
        EXPECT_TRUE(test::readable(nodes, code, code));
        EXPECT_TRUE(test::readable(nodes, QStringLiteral("Sertifika parmak izi (SHA-256)"),
                                   QString::fromStdString(host->identity().fingerprint())));
    }

    // The phone connects to 127.0.0.1 with the QR's port, fingerprint and code.
    phonesim::PhoneSimOptions phoneOptions;
    phoneOptions.port = static_cast<quint16>(query.queryItemValue(QStringLiteral("port")).toInt());
    phoneOptions.hostFingerprint = query.queryItemValue(QStringLiteral("fp")).toStdString();
    phoneOptions.identity = phonesim::PhoneIdentity::shared(0);
    phoneOptions.name = "Ada'nın telefonu";
    phoneOptions.token = accounts.issueIdToken(uid);
    phoneOptions.uid = uid;
    phoneOptions.scope = auth::FirebaseAuthApi(accounts.settings()).persistenceKey();
    // On a thread of its own, as a real phone is a device of its own: its beats go out on time
    // however long this thread, the window's UI thread, works.
    test::ThreadedPhone phone(phoneOptions);
    phone.connect();
    phonesim::HelloOptions hello;
    hello.code = query.queryItemValue(QStringLiteral("code")).toStdString();
    phone.sendHello(hello);

    // The dialog shows the phone's phrase; remember and allow.
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("pair-approval-phrase"); }, 20000));
    ASSERT_TRUE(QuickScene::waitFor([&] { return !phone.phrase().empty(); }));
    EXPECT_EQ(scene.property("pair-approval-phrase", "text").toString().toStdString(), phone.phrase());
    ASSERT_TRUE(scene.click("pair-approval-remember"));
    ASSERT_TRUE(scene.click("pair-approval-allow"));
    // As the phone app does, it beats from the welcome on: the desktop fences a session whose
    // phone is silent for 400 ms, activated or not, and drops its next frames unanswered until
    // the phone beats on the new epoch. The reads below (the grant, the X pointer) take longer
    // than that on a busy machine, and a phone that stayed silent through them never heard its
    // "activated".
    ASSERT_TRUE(phone.welcomeThenBeat(10000).has_value());

    // The grant is stored.
    auth::FirebaseAuthApi api(accounts.settings());
    lan::FirebaseAccountLookup lookup(api);
    SecureSessionVault vault(store);
    lan::TrustedDeviceStore trust(vault, lookup, host->identity(), lan::DeviceTrustRole::host, uid);
    std::vector<lan::TrustedDeviceGrant> grants;
    ASSERT_TRUE(QuickScene::waitFor([&] {
        grants = test::runTask(trust.list());
        return !grants.empty();
    }, 10000));
    EXPECT_EQ(grants[0].pin, phone.with([](phonesim::PhoneSim* p) { return p->identity().fingerprint(); }));

    // Mouse control: frames move the X pointer.
    test::XClientWindow observer(nullptr, 700, 20, 200, 100);
    const auto before = observer.pointer();
    ASSERT_TRUE(phone.moveMouseUntil([&] { return observer.pointer() != before; }, 10, 7, 5, 10000))
        << "the phone did not move the pointer; the desktop fenced it " << phone.countOfKind("suspended") << " times; it heard: "
        << phone.heard();
    const auto after = observer.pointer();
    EXPECT_GT(after.first, before.first);
    EXPECT_GT(after.second, before.second);

    // The phone's row and the tray.
    ASSERT_TRUE(QuickScene::waitFor([&] {
        return scene.property("workspace-phone-status-0", "text").toString() == QStringLiteral("Kontrol etkin • mouse");
    }, 10000));
    EXPECT_EQ(scene.property("workspace-phone-name-0", "text").toString(), QStringLiteral("Ada'nın telefonu"));
    // The tray counts one phone: its tooltip begins with the count.
    const auto tray = program.root().tray().configuration(program.root().tray().preferences());
    const auto& map = std::get<core::EncodableMap>(tray.variant());
    const auto tooltip = std::get<std::string>(map.at(core::EncodableValue("tooltip")).variant());
    EXPECT_EQ(tooltip.rfind("Quenlo · 1", 0), 0u) << tooltip;

    // Screen sharing is wired to the program's own capture service: once the phone opens its media
    // signalling the card offers a share, and the picker lists this display's screen, found
    // through the capture channel. Closing the picker gives the host its scope back.
    phone.announceRemoteSignals();
    // The phone card sits below the fold of the default window: a taller window shows it whole.
    program.window()->resize(1280, 1400);
    // As a person does, the pointer goes onto the button and the button shows it is under the
    // pointer before the click.
    ASSERT_TRUE(scene.hover("workspace-phone-share-0", 10000));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.property("workspace-phone-share-0", "hovered").toBool(); }));
    ASSERT_TRUE(scene.click("workspace-phone-share-0", 10000));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("screen-share-screen-0"); }, 20000));
    EXPECT_FALSE(scene.shown("screen-share-picker-empty"));
    ASSERT_TRUE(scene.click("screen-share-picker-cancel"));
    EXPECT_TRUE(QuickScene::waitFor([&] { return !scene.shown("screen-share-picker"); }, 10000));
    EXPECT_TRUE(QuickScene::waitFor([&] { return scene.shown("workspace-phone-share-0"); }, 10000))
        << "after a cancelled picker the share can be offered again";
    EXPECT_FALSE(scene.shown("workspace-share"));
}

} // namespace
} // namespace quenlo
