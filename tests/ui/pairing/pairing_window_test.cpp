// The pairing dialogs and cards in real windows under Xvfb: the QR symbols read back by a real
// decoder (zbarimg) to exactly the pairing texts, in light and dark themes, with whole-pixel
// modules inside a white 32 px margin; the approval dialog's buttons, tick box and Escape; the
// tray dialog's code going and coming back; the handoff card's answer; phone names with markup
// shown as written.
#include "core/settings/app_language.h"
#include "core/storage/storage_keys.h"
#include "fakes/fake_encrypted_store.h"
#include "pairing_fixture.h"
#include "support/ui/accessible_tree.h"
#include "support/ui/quick_scene.h"
#include "ui/shell/app_language_controller.h"
#include "ui/workspace/control_handoff_listener.h"
#include "ui/workspace/pair_approval_dialog_model.h"
#include "ui/workspace/pairing_qr_card_model.h"
#include "ui/workspace/pairing_ticket_models.h"
#include "ui/workspace/qr_code.h"
#include "ui/workspace/tray_pairing_dialog_model.h"

#include <QPainter>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

namespace quenlo {
namespace {

using test::AccessibilityOn;
using test::accessibleTree;
using test::InviteOnClock;
using test::kFingerprint;
using test::QuickScene;
using test::readable;

constexpr std::int64_t kWindowSecond = kMicrosPerSecond;

// The window every scene lives in: the app's scope, a theme, and the test's content.
QByteArray sceneWith(const QByteArray& properties, const QByteArray& content)
{
    return R"QML(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

ApplicationWindow {
    id: window
    width: 760
    height: 1500
    visible: true
    required property var controller
    property bool dark: false
    Material.theme: dark ? Material.Dark : Material.Light
)QML" + properties + R"QML(
    AppLanguageScope {
        anchors.fill: parent
        controller: window.controller
)QML" + content + R"QML(
    }
}
)QML";
}

struct WindowTest : ::testing::Test {
    test::FakeEncryptedStore store;
    SecureSessionVault vault{store};
    AppLanguageStore languages{vault, accountScopeString("web-api-key")};
    ui::AppLanguageController controller{languages};
    std::unique_ptr<QuickScene> scene;

    void open(const QByteArray& qml, QVariantMap initial = {})
    {
        controller.finishLoading();
        initial.insert(QStringLiteral("controller"), QVariant::fromValue<QObject*>(&controller));
        scene = std::make_unique<QuickScene>(qml, initial);
        ASSERT_TRUE(scene->errors().isEmpty()) << scene->errors().toStdString();
    }
    void TearDown() override { scene.reset(); }

    QString shown(const char* name) const { return scene->property(name, "shownText").toString(); }
    QString attached(const char* name, const char* expressionText) const
    {
        QObject* item = scene->find(name);
        QQmlExpression expression(qmlContext(item), item, QString::fromLatin1(expressionText));
        return expression.evaluate().toString();
    }
    // What the window shows of an item, pixel for pixel.
    QImage grab(const char* name) const
    {
        QQuickItem* item = scene->item(name);
        if (!item)
            return {};
        const QImage window = scene->window()->grabWindow();
        const QRect area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
        EXPECT_TRUE(window.rect().contains(area)) << name << " lies outside the window";
        return window.copy(area);
    }
};

// A symbol as drawn: square, white quiet margin of 32 px, whole-pixel modules, and its top-left
// finder pattern starting with a black module right inside the margin.
void expectCleanSymbol(const QImage& image, int modules, const char* what)
{
    ASSERT_FALSE(image.isNull()) << what;
    ASSERT_GT(modules, 0) << what;
    EXPECT_EQ(image.width(), image.height()) << what;
    const int inner = image.width() - 2 * ui::kQrQuietMarginPx;
    EXPECT_EQ(inner % modules, 0) << what << ": modules are whole pixels";
    const int px = inner / modules;
    for (int i = 0; i < ui::kQrQuietMarginPx; ++i) {
        EXPECT_EQ(image.pixelColor(i, i), QColor(Qt::white)) << what << " margin at " << i;
        EXPECT_EQ(image.pixelColor(image.width() - 1 - i, i), QColor(Qt::white)) << what << " margin at " << i;
    }
    const int m = ui::kQrQuietMarginPx;
    EXPECT_EQ(image.pixelColor(m, m), QColor(Qt::black)) << what;
    EXPECT_EQ(image.pixelColor(m + 7 * px - 1, m + 7 * px - 1), QColor(Qt::black)) << what << ": finder edge";
    EXPECT_EQ(image.pixelColor(m + px, m + px), QColor(Qt::white)) << what << ": finder ring";
}

const QByteArray kCards = R"QML(
        ScrollView {
            anchors.fill: parent
            ColumnLayout {
                width: 700
                spacing: 24
                PairingQrCard {
                    objectName: "local-card"
                    Layout.fillWidth: true
                    addresses: window.addresses
                    port: 41435
                    fingerprint: window.fingerprint
                    invite: window.invite
                }
                RelayQrCard {
                    Layout.fillWidth: true
                    pairing: window.relay
                    server: "relay.quenlo.test"
                }
                BluetoothQrCard {
                    Layout.fillWidth: true
                    pairing: window.bluetooth
                }
            }
        }
)QML";

const QByteArray kCardProperties = R"QML(
    required property var addresses
    required property string fingerprint
    required property var invite
    required property var relay
    required property var bluetooth
)QML";

struct CardsWindowTest : WindowTest {
    InviteOnClock host;
    ui::LivePairingInvite live{[this] { return &host.invite; }};
    lan::RelayPairing relayTicket{"123456789", kFingerprint, test::kRoomId};
    ui::RelayPairingModel relay{relayTicket};
    lan::BluetoothPairing bluetoothTicket{"a0:b1:c2:d3:e4:f5", "987654321", kFingerprint};
    ui::BluetoothPairingModel bluetooth{bluetoothTicket};

    void openCards(const QStringList& addresses, bool dark)
    {
        open(sceneWith(kCardProperties, kCards),
             {{"addresses", addresses},
              {"fingerprint", QString::fromStdString(kFingerprint)},
              {"invite", QVariant::fromValue<QObject*>(&live)},
              {"relay", QVariant::fromValue<QObject*>(&relay)},
              {"bluetooth", QVariant::fromValue<QObject*>(&bluetooth)}});
        if (scene->root())
            scene->root()->setProperty("dark", dark);
    }
};

// The reader the symbol tests use: a picture that holds a QR symbol and a stretch a linear decoder
// reads (the Codabar "C44D" zbar once found inside a window grab) gives the QR text alone.
TEST(QrReader, ReadsTheQrSymbolAloneWhereALinearCodeCouldBeReadToo)
{
    if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty())
        GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    const QString text = QStringLiteral("quenlo-relay test ticket");
    const QImage symbol = ui::renderQr(text, 300);
    ASSERT_FALSE(symbol.isNull());
    QImage image(std::max(symbol.width(), 260), symbol.height() + 100, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.drawImage(0, 0, symbol);
    // Codabar: each character is bar, space, bar, ... (seven elements, n narrow, w wide), a narrow
    // space between characters.
    // C, 4, 4, D
    const char* const codabar[] = {"nnnwnww", "nnwnnwn", "nnwnnwn", "nnnwwwn"};
    int x = 40;
    for (const char* elements : codabar) {
        for (int i = 0; i < 7; ++i) {
            const int width = elements[i] == 'w' ? 9 : 3;
            if (i % 2 == 0)
                painter.fillRect(x, symbol.height() + 10, width, 80, Qt::black);
            x += width;
        }
        x += 3;
    }
    painter.end();
    QString error;
    EXPECT_EQ(test::decodeQr(image, &error).toStdString(), text.toStdString()) << error.toStdString();
}

TEST_F(CardsWindowTest, EverySymbolDecodesToItsPairingTextInBothThemes)
{
    for (bool dark : {false, true}) {
        openCards({"192.168.1.20"}, dark);
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("pairing-qr-code"); }));
        const struct {
            const char* item;
            std::string text;
        } symbols[] = {
            {"pairing-qr-code", lan::PairingDetails(host.invite.code(), kFingerprint, "192.168.1.20", 41435).encode()},
            {"relay-qr-code", relayTicket.encode()},
            {"bluetooth-qr-code", bluetoothTicket.qr()},
        };
        for (const auto& symbol : symbols) {
            const char* theme = dark ? "dark" : "light";
            ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown(symbol.item); })) << symbol.item;
            const QImage image = grab(symbol.item);
            expectCleanSymbol(image, scene->property(symbol.item, "modules").toInt(), symbol.item);
            QString error;
            EXPECT_EQ(test::decodeQr(image, &error).toStdString(), symbol.text)
                << symbol.item << " (" << theme << "): " << error.toStdString();
        }
        EXPECT_EQ(shown("pairing-qr-address"), QStringLiteral("Bağlantı adresi: 192.168.1.20"));
        EXPECT_FALSE(scene->shown("pairing-qr-address-picker")) << "one address: no drop-down";
        EXPECT_EQ(shown("relay-qr-server"), QStringLiteral("Yapılandırılmış sunucu: relay.quenlo.test"));
        EXPECT_EQ(scene->property("bluetooth-qr-address", "text").toString(),
                  QStringLiteral("Bilgisayar Bluetooth adresi: A0:B1:C2:D3:E4:F5"));
        scene.reset();
    }
}

TEST_F(CardsWindowTest, SymbolsAreLabelledInTheUsersLanguage)
{
    openCards({"192.168.1.20"}, false);
    EXPECT_EQ(attached("pairing-qr-code", "Accessible.name"), QStringLiteral("Quenlo tek kullanımlık eşleştirme QR kodu"));
    EXPECT_EQ(attached("relay-qr-code", "Accessible.name"), QStringLiteral("Quenlo aktarım eşleştirme QR kodu"));
    EXPECT_EQ(attached("bluetooth-qr-code", "Accessible.name"), QString()) << "the Bluetooth QR has no label of its own";
    auto change = controller.changeLanguage(AppLanguage::english);
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("relay-qr-title").startsWith(QLatin1String("Experimental")); }));
    EXPECT_EQ(attached("pairing-qr-code", "Accessible.name"), QStringLiteral("Quenlo one-time pairing QR code"));
    EXPECT_EQ(attached("relay-qr-code", "Accessible.name"), QStringLiteral("Quenlo relay pairing QR code"));
    EXPECT_EQ(shown("pairing-qr-address"), QStringLiteral("Connection address: 192.168.1.20"));
}

TEST_F(CardsWindowTest, ThePickerOffersEachAddressOnceAndTheQrFollowsTheChoice)
{
    openCards({"192.168.1.20", "10.0.0.7", "192.168.1.20"}, false);
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("pairing-qr-address-picker"); }));
    EXPECT_EQ(scene->property("pairing-qr-address-picker", "count").toInt(), 2);
    ASSERT_TRUE(scene->click("pairing-qr-address-picker"));
    auto* popup = scene->property("pairing-qr-address-picker", "popup").value<QObject*>();
    ASSERT_TRUE(popup);
    ASSERT_TRUE(QuickScene::waitFor([&] { return popup->property("opened").toBool(); }));
    ASSERT_TRUE(scene->click("pairing-qr-address-1"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("pairing-qr-address") == QStringLiteral("Bağlantı adresi: 10.0.0.7"); }));
    // Let the pop-up close before grabbing.
    ASSERT_TRUE(QuickScene::waitFor([&] { return !scene->shown("pairing-qr-address-0"); }));
    EXPECT_EQ(test::decodeQr(grab("pairing-qr-code")).toStdString(),
              lan::PairingDetails(host.invite.code(), kFingerprint, "10.0.0.7", 41435).encode());
    // The list shrinks to the first address: the QR carries it again.
    scene->root()->setProperty("addresses", QStringList{"192.168.1.20"});
    ASSERT_TRUE(QuickScene::waitFor([&] { return !scene->shown("pairing-qr-address-picker"); }));
    EXPECT_EQ(shown("pairing-qr-address"), QStringLiteral("Bağlantı adresi: 192.168.1.20"));
    EXPECT_EQ(test::decodeQr(grab("pairing-qr-code")).toStdString(),
              lan::PairingDetails(host.invite.code(), kFingerprint, "192.168.1.20", 41435).encode());
}

const QByteArray kApproval = R"QML(
        Item {
            anchors.fill: parent
            PairApprovalDialog { objectName: "dialog"; model: window.model }
        }
)QML";

struct ApprovalWindowTest : WindowTest {
    SharedResult<void> closed;
    int remembered = 0;
    std::unique_ptr<ui::PairApprovalDialogModel> model;

    void openDialog(const std::string& name, bool offered)
    {
        lan::PairRequest request;
        request.name = name;
        request.email = "ayse@example.com";
        request.phrase = "0A1B2C3D";
        if (offered)
            request.remember = [this] { ++remembered; };
        request.closed = closed;
        model = std::make_unique<ui::PairApprovalDialogModel>(std::move(request));
        open(sceneWith("    required property var model\n", kApproval),
             {{"model", QVariant::fromValue<QObject*>(model.get())}});
        QMetaObject::invokeMethod(scene->find("dialog"), "open");
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("pair-approval-allow"); }));
    }
    bool dialogOpen() const { return scene->property("dialog", "visible").toBool(); }
    void TearDown() override
    {
        scene.reset();
        model.reset();
        closed.resolve();
    }
};

TEST_F(ApprovalWindowTest, TickAndAllowRemembersThePhoneAndAnswersTrue)
{
    openDialog("<b>A&B</b>", true);
    EXPECT_EQ(scene->property("pair-approval-name", "text").toString(), QStringLiteral("<b>A&B</b>"));
    EXPECT_EQ(scene->property("pair-approval-name", "textFormat").toInt(), int(Qt::PlainText));
    EXPECT_EQ(scene->property("pair-approval-phrase", "text").toString(), QStringLiteral("0A1B2C3D"));
    EXPECT_EQ(shown("pair-approval-scope"),
              QStringLiteral("Onay, bu bilgisayarın desteklediği kontrol modlarına bu oturum için izin verir."));
    ASSERT_TRUE(scene->click("pair-approval-remember"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return model->remember(); }));
    ASSERT_TRUE(scene->click("pair-approval-allow"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return !dialogOpen(); }));
    EXPECT_EQ(remembered, 1);
    ASSERT_TRUE(model->result().isDone());
    EXPECT_EQ(model->result().get(), std::optional<bool>(true));
}

TEST_F(ApprovalWindowTest, EscapeAndALeavingPhoneCloseTheDialogWithoutApproval)
{
    openDialog("Pixel", true);
    ASSERT_TRUE(scene->click("pair-approval-remember"));
    QTest::keyClick(scene->window(), Qt::Key_Escape);
    ASSERT_TRUE(QuickScene::waitFor([&] { return !dialogOpen(); }));
    ASSERT_TRUE(model->result().isDone());
    EXPECT_EQ(model->result().get(), std::nullopt) << "dismissed: the workspace reads it as a refusal";
    EXPECT_EQ(remembered, 0);
    scene.reset();

    // The phone gives up while the dialog shows: it closes itself with a refusal.
    closed.resolve(); // the first dialog's line (it answered already)
    SharedResult<void> line;
    closed = line;
    openDialog("Pixel", false);
    EXPECT_FALSE(scene->shown("pair-approval-remember")) << "no device trust offered: no tick box";
    line.resolve();
    ASSERT_TRUE(QuickScene::waitFor([&] { return !dialogOpen(); }));
    EXPECT_EQ(model->result().get(), std::optional<bool>(false));
}

TEST_F(ApprovalWindowTest, ThePhraseIsReadThroughTheAccessibilityTreeInTheUsersLanguage)
{
    AccessibilityOn accessibility;
    openDialog("Pixel", true);
    const QString phrase = QStringLiteral("0A1B2C3D");
    EXPECT_TRUE(readable(accessibleTree(scene->window()), QStringLiteral("Telefondaki ifade ile aynı olmalı:"), phrase));
    auto change = controller.changeLanguage(AppLanguage::english);
    ASSERT_TRUE(QuickScene::waitFor([&] { return controller.isEnglish(); }));
    EXPECT_TRUE(readable(accessibleTree(scene->window()), QStringLiteral("This must match the phrase on your phone:"), phrase));
}

TEST_F(ApprovalWindowTest, ALongPhoneNameWrapsInsideTheDialog)
{
    const std::string longName(64, 'W');
    openDialog(longName, true);
    QQuickItem* name = scene->item("pair-approval-name");
    QQuickItem* dialogBody = scene->item("pair-approval-scroll");
    ASSERT_TRUE(name && dialogBody);
    EXPECT_EQ(scene->property("pair-approval-name", "text").toString().size(), 64);
    EXPECT_LE(name->width(), dialogBody->width()) << "the name stays inside the dialog";
    EXPECT_GT(scene->property("pair-approval-name", "lineCount").toInt(), 1) << "64 wide letters wrap";
}

const QByteArray kTray = R"QML(
        Item {
            anchors.fill: parent
            TrayPairingDialog { objectName: "dialog"; model: window.model }
        }
)QML";

TEST_F(WindowTest, TrayDialogCodeGoesWithinASecondAndComesBackAfterRenew)
{
    InviteOnClock host;
    int renewed = 0;
    ui::TrayPairingDialogModel model(
        [&]() -> std::optional<ui::TrayPairingView> {
            return ui::TrayPairingView{{"192.168.1.20"}, 41435, QString::fromStdString(kFingerprint),
                                       [&] { return &host.invite; }, [&] {
                                           ++renewed;
                                           host.invite.renew();
                                       }};
        },
        host.clock);
    open(sceneWith("    required property var model\n", kTray), {{"model", QVariant::fromValue<QObject*>(&model)}});
    QMetaObject::invokeMethod(scene->find("dialog"), "open");
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("tray-pairing-code"); }));
    EXPECT_EQ(scene->property("tray-pairing-code", "text").toString().toStdString(), host.invite.code());
    EXPECT_EQ(scene->property("tray-pairing-fingerprint", "text").toString().toStdString(), kFingerprint);
    EXPECT_FALSE(scene->shown("pairing-qr-heading")) << "compact card: no heading";
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("pairing-qr-code"); }));
    EXPECT_LE(scene->item("pairing-qr-code")->width(), 240);
    EXPECT_EQ(test::decodeQr(grab("pairing-qr-code")).toStdString(),
              lan::PairingDetails(host.invite.code(), kFingerprint, "192.168.1.20", 41435).encode());

    host.invite.consume(host.invite.code());
    host.clock.advance(kWindowSecond);
    ASSERT_TRUE(QuickScene::waitFor([&] { return !scene->shown("tray-pairing-code"); }));
    EXPECT_TRUE(scene->shown("pairing-qr-unavailable"));
    EXPECT_FALSE(scene->shown("pairing-qr-code"));

    ASSERT_TRUE(scene->click("pairing-qr-renew"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("tray-pairing-code"); }));
    EXPECT_EQ(renewed, 1);
    EXPECT_EQ(scene->property("tray-pairing-code", "text").toString().toStdString(), host.invite.code());
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("pairing-qr-code"); }));

    ASSERT_TRUE(scene->click("tray-pairing-close"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return !scene->property("dialog", "visible").toBool(); }));
    EXPECT_EQ(host.clock.pendingTimers(), 0u) << "closing stops the dialog's and the card's timers";
}

TEST_F(WindowTest, TrayDialogCodeAndFingerprintAreReadThroughTheAccessibilityTree)
{
    AccessibilityOn accessibility;
    InviteOnClock host;
    ui::TrayPairingDialogModel model(
        [&]() -> std::optional<ui::TrayPairingView> {
            return ui::TrayPairingView{{"192.168.1.20"}, 41435, QString::fromStdString(kFingerprint),
                                       [&] { return &host.invite; }, [] {}};
        },
        host.clock);
    open(sceneWith("    required property var model\n", kTray), {{"model", QVariant::fromValue<QObject*>(&model)}});
    QMetaObject::invokeMethod(scene->find("dialog"), "open");
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("tray-pairing-code"); }));
    const QString code = QString::fromStdString(host.invite.code());
    const QString fingerprint = QString::fromStdString(kFingerprint);
    auto nodes = accessibleTree(scene->window());
    EXPECT_TRUE(readable(nodes, QStringLiteral("9 haneli eşleştirme kodu"), code));
    EXPECT_TRUE(readable(nodes, QStringLiteral("Sertifika parmak izi (SHA-256)"), fingerprint));
    auto change = controller.changeLanguage(AppLanguage::english);
    ASSERT_TRUE(QuickScene::waitFor([&] { return controller.isEnglish(); }));
    nodes = accessibleTree(scene->window());
    EXPECT_TRUE(readable(nodes, QStringLiteral("9-digit pairing code"), code));
    EXPECT_TRUE(readable(nodes, QStringLiteral("Certificate fingerprint (SHA-256)"), fingerprint));
    ASSERT_TRUE(scene->click("tray-pairing-close"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return !scene->property("dialog", "visible").toBool(); }));
}

const QByteArray kHandoff = R"QML(
        HostControlHandoffCard {
            objectName: "card"
            width: 420
            ownerName: window.ownerName
            request: window.request
            answer: (id, serial, accept) => window.answers.push([id, serial, accept])
        }
)QML";

TEST_F(WindowTest, HandoffCardAnswersThePendingRequest)
{
    HandoffRequest pending = test::handoffRequest(ControlMode::gamepad, 12, std::string(48, 'c'), "<i>Tablet</i> & co");
    ui::HandoffRequestModel request(pending);
    open(sceneWith("    property var ownerName: null\n    property var request: null\n    property var answers: []\n",
                   kHandoff));
    EXPECT_TRUE(scene->shown("handoff-no-owner"));
    EXPECT_FALSE(scene->shown("handoff-request"));

    scene->root()->setProperty("ownerName", QStringLiteral("<b>Pixel</b>"));
    scene->root()->setProperty("request", QVariant::fromValue<QObject*>(&request));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("handoff-accept"); }));
    EXPECT_EQ(scene->property("handoff-owner", "text").toString(), QStringLiteral("<b>Pixel</b>"));
    EXPECT_EQ(scene->property("handoff-requester", "text").toString(), QStringLiteral("<i>Tablet</i> & co"));
    EXPECT_EQ(shown("handoff-mode"), QStringLiteral("Gamepad ve klavye tuşları"));
    ASSERT_TRUE(scene->click("handoff-accept"));
    ASSERT_TRUE(scene->click("handoff-reject"));
    const QVariantList answers = scene->root()->property("answers").toList();
    ASSERT_EQ(answers.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const QVariantList answer = answers[i].toList();
        ASSERT_EQ(answer.size(), 3);
        EXPECT_EQ(answer[0].toString(), QString(48, u'c')) << "the offer id";
        EXPECT_EQ(answer[1].toLongLong(), 12);
        EXPECT_EQ(answer[2].toBool(), i == 0);
    }

    // Accepted: the session host records the reservation and the panel rebuilds the card.
    pending.reservation.emplace();
    ui::HandoffRequestModel reserved(pending);
    scene->root()->setProperty("request", QVariant::fromValue<QObject*>(&reserved));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("handoff-waiting"); }));
    EXPECT_FALSE(scene->shown("handoff-accept"));
    EXPECT_FALSE(scene->shown("handoff-explain"));
    scene.reset();
}

TEST_F(WindowTest, HandoffListenerDrawsOnePassPerBurstAndLeavesAnOldClient)
{
    open(sceneWith("", "        ControlHandoffListener { objectName: \"listener\"; anchors.fill: parent }\n"));
    auto* listener = qobject_cast<ui::ControlHandoffListener*>(scene->find("listener"));
    ASSERT_TRUE(listener);
    auto loader = []() -> QCoro::Task<lan::HostIdentity> { throw StateError("unused"); };
    lan::LanClient first(loader, "scope-a");
    lan::LanClient second(loader, "scope-b");

    listener->setClient(&first);
    ASSERT_TRUE(QuickScene::waitFor([&] { return !listener->passPending(); }));
    const int afterBind = listener->passes();
    EXPECT_EQ(afterBind, 1) << "binding schedules a pass";

    first.suspend();
    first.suspend();
    first.disconnect();
    EXPECT_TRUE(listener->passPending());
    ASSERT_TRUE(QuickScene::waitFor([&] { return !listener->passPending(); }));
    EXPECT_EQ(listener->passes(), afterBind + 1) << "three notifications, one pass";

    listener->setClient(&second);
    ASSERT_TRUE(QuickScene::waitFor([&] { return !listener->passPending(); }));
    const int afterRebind = listener->passes();
    first.suspend();
    EXPECT_FALSE(listener->passPending()) << "the old client is no longer heard";
    second.suspend();
    EXPECT_TRUE(listener->passPending());
    ASSERT_TRUE(QuickScene::waitFor([&] { return !listener->passPending(); }));
    EXPECT_EQ(listener->passes(), afterRebind + 1);
    listener->setClient(nullptr);
}

} // namespace
} // namespace quenlo
