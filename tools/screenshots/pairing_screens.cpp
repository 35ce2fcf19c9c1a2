// The pairing dialogs and cards for the screenshot tool: the approval dialog (remember offered,
// a guest, a name with markup, a 64-unit name), the tray pairing dialog (code shown, code used,
// connection closed), the local-network card full and compact, the relay and Bluetooth cards, and
// the control handoff card. Everything lives in memory with made-up codes.
#include "screens.h"

#include "core/clock.h"
#include "lan/identity/pairing_invite.h"
#include "lan/session/lan_host.h"
#include "ui/workspace/pair_approval_dialog_model.h"
#include "ui/workspace/pairing_qr_card_model.h"
#include "ui/workspace/pairing_ticket_models.h"
#include "ui/workspace/tray_pairing_dialog_model.h"

#include <QMetaObject>
#include <QQuickItem>

namespace quenlo::screenshots {

namespace {

const std::string kFingerprint = "3f2a9c41d07be85216aa4c39e0f7d18b52c6e90a4b17f3d2c85e6a09b1d47f2e";

// A pairing invite owned by the shown screen.
class InviteHolder : public QObject {
public:
    explicit InviteHolder(QObject* parent) : QObject(parent) { invite.renew(); }
    lan::PairingInvite invite{[] { return systemClock().nowMicros(); }};
};

void openDialog(Stage& stage)
{
    if (QObject* dialog = stage.find(QStringLiteral("dialog")))
        QMetaObject::invokeMethod(dialog, "open");
}

// The approval dialog for a request; its line closes when the screen goes.
void showApproval(Stage& stage, std::string name, bool guest, bool remember, bool ticked)
{
    lan::PairRequest request;
    request.name = std::move(name);
    request.email = guest ? "misafir.oyuncu@example.com" : "ayse.yilmaz@example.com";
    request.phrase = "7C2E91AF";
    request.guest = guest;
    if (remember)
        request.remember = [] {};
    SharedResult<void> closed;
    request.closed = closed;
    auto* model = new ui::PairApprovalDialogModel(std::move(request), stage.screen);
    QObject::connect(model, &QObject::destroyed, [closed]() mutable { closed.resolve(); });
    model->setRemember(ticked);
    stage.screen->setProperty("model", QVariant::fromValue<QObject*>(model));
    openDialog(stage);
}

Screen approvalDialog()
{
    return {
        QStringLiteral("pair-approval"),
        R"QML(
import QtQuick
import Quenlo.Ui

Item {
    property var model: null
    PairApprovalDialog { objectName: "dialog"; model: parent.model }
}
)QML",
        QSize(720, 640),
        {
            {QStringLiteral("remember-offered"), [](Stage& s) { showApproval(s, "Ayşe'nin Pixel 8", false, true, false); }},
            {QStringLiteral("remember-ticked"), [](Stage& s) { showApproval(s, "Ayşe'nin Pixel 8", false, true, true); }},
            {QStringLiteral("guest"), [](Stage& s) { showApproval(s, "Misafir telefonu", true, false, false); }},
            {QStringLiteral("markup-name"), [](Stage& s) { showApproval(s, "<b>A&B</b>", false, true, false); }},
            {QStringLiteral("long-name"),
             [](Stage& s) { showApproval(s, "Çok uzun adlı telefon ğüşiöç " + std::string(34, 'W'), false, false, false); }},
        },
    };
}

// The tray dialog over an invite of the screen; `state`: "code", "used" or "closed".
void showTray(Stage& stage, const QString& state)
{
    auto* holder = new InviteHolder(stage.screen);
    if (state == QLatin1String("used"))
        holder->invite.consume(holder->invite.code());
    const bool listening = state != QLatin1String("closed");
    auto* model = new ui::TrayPairingDialogModel(
        [holder, listening]() -> std::optional<ui::TrayPairingView> {
            if (!listening)
                return std::nullopt;
            return ui::TrayPairingView{{"192.168.1.20", "10.0.0.7"}, 41435, QString::fromStdString(kFingerprint),
                                       [holder] { return &holder->invite; }, [holder] { holder->invite.renew(); }};
        },
        systemClock(), stage.screen);
    stage.screen->setProperty("model", QVariant::fromValue<QObject*>(model));
    openDialog(stage);
}

Screen trayDialog()
{
    return {
        QStringLiteral("tray-pairing"),
        R"QML(
import QtQuick
import Quenlo.Ui

Item {
    property var model: null
    TrayPairingDialog { objectName: "dialog"; model: parent.model }
}
)QML",
        QSize(800, 900),
        {
            {QStringLiteral("code"), [](Stage& s) { showTray(s, QStringLiteral("code")); }},
            {QStringLiteral("used"), [](Stage& s) { showTray(s, QStringLiteral("used")); }},
            {QStringLiteral("closed"), [](Stage& s) { showTray(s, QStringLiteral("closed")); }},
        },
    };
}

// The local-network card with these addresses; the invite used when `used`.
void showLocalCard(Stage& stage, const QStringList& addresses, bool used)
{
    auto* holder = new InviteHolder(stage.screen);
    if (used)
        holder->invite.consume(holder->invite.code());
    auto* invite = new ui::LivePairingInvite([holder] { return &holder->invite; }, stage.screen);
    stage.screen->setProperty("fingerprint", QString::fromStdString(kFingerprint));
    stage.screen->setProperty("addresses", addresses);
    stage.screen->setProperty("invite", QVariant::fromValue<QObject*>(invite));
}

Screen localCard(bool compact)
{
    QByteArray qml = R"QML(
import QtQuick
import QtQuick.Controls
import Quenlo.Ui

Pane {
    id: root
    property var addresses: []
    property string fingerprint: ""
    property var invite: null
    padding: 24
    PairingQrCard {
        width: parent.width
        compact: COMPACT
        addresses: root.addresses
        port: 41435
        fingerprint: root.fingerprint
        invite: root.invite
        onRenew: () => {}
    }
}
)QML";
    qml.replace("COMPACT", compact ? "true" : "false");
    return {
        compact ? QStringLiteral("pairing-qr-compact") : QStringLiteral("pairing-qr-full"),
        qml,
        QSize(640, compact ? 560 : 720),
        {
            {QStringLiteral("one-address"), [](Stage& s) { showLocalCard(s, {"192.168.1.20"}, false); }},
            {QStringLiteral("picker"),
             [](Stage& s) { showLocalCard(s, {"192.168.1.20", "10.0.0.7", "192.168.1.20"}, false); }},
            {QStringLiteral("used"), [](Stage& s) { showLocalCard(s, {"192.168.1.20"}, true); }},
            {QStringLiteral("no-address"), [](Stage& s) { showLocalCard(s, {}, false); }},
        },
    };
}

Screen ticketCards()
{
    return {
        QStringLiteral("relay-bluetooth-qr"),
        R"QML(
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quenlo.Ui

Pane {
    id: root
    property var relay: null
    property var bluetooth: null
    padding: 24
    RowLayout {
        width: parent.width
        spacing: 32
        RelayQrCard { Layout.preferredWidth: 400; Layout.alignment: Qt.AlignTop; pairing: root.relay; server: "relay.quenlo.app" }
        BluetoothQrCard { Layout.preferredWidth: 400; Layout.alignment: Qt.AlignTop; pairing: root.bluetooth }
    }
}
)QML",
        QSize(900, 700),
        {
            {QStringLiteral("both"),
             [](Stage& s) {
                 const lan::RelayPairing relay("482913570", kFingerprint, std::string(48, 'a'));
                 const lan::BluetoothPairing bluetooth("a4:c3:f0:85:1e:27", "193847265", kFingerprint);
                 s.screen->setProperty("relay", QVariant::fromValue<QObject*>(new ui::RelayPairingModel(relay, s.screen)));
                 s.screen->setProperty("bluetooth",
                                       QVariant::fromValue<QObject*>(new ui::BluetoothPairingModel(bluetooth, s.screen)));
             }},
        },
    };
}

HandoffRequest handoff(ControlMode mode, std::string name, bool reserved)
{
    HandoffRequest request{HandoffIntent(std::string(48, 'a'), 3, mode, false, false),
                           "requester",
                           "owner",
                           std::string(48, 'b'),
                           std::string(48, 'c'),
                           std::string(48, 'd'),
                           std::move(name),
                           0,
                           std::nullopt};
    if (reserved)
        request.reservation.emplace();
    return request;
}

void showHandoff(Stage& stage, const QVariant& owner, const std::optional<HandoffRequest>& request)
{
    stage.screen->setProperty("ownerName", owner);
    if (request)
        stage.screen->setProperty("request",
                                  QVariant::fromValue<QObject*>(new ui::HandoffRequestModel(*request, stage.screen)));
}

Screen handoffCard()
{
    return {
        QStringLiteral("handoff-card"),
        R"QML(
import QtQuick
import QtQuick.Controls
import Quenlo.Ui

Pane {
    id: root
    property var ownerName: null
    property var request: null
    padding: 24
    HostControlHandoffCard {
        width: 420
        ownerName: root.ownerName
        request: root.request
        answer: (id, serial, accept) => {}
    }
}
)QML",
        QSize(520, 440),
        {
            {QStringLiteral("no-owner"), [](Stage& s) { showHandoff(s, QVariant(), std::nullopt); }},
            {QStringLiteral("request"),
             [](Stage& s) { showHandoff(s, QStringLiteral("Ayşe'nin Pixel 8"), handoff(ControlMode::mouse, "Galaxy Tab", false)); }},
            {QStringLiteral("gamepad-markup"),
             [](Stage& s) { showHandoff(s, QStringLiteral("<b>A&B</b>"), handoff(ControlMode::gamepad, "<i>Tablet</i> & co", false)); }},
            {QStringLiteral("reserved"),
             [](Stage& s) { showHandoff(s, QStringLiteral("Ayşe'nin Pixel 8"), handoff(ControlMode::keyboard, "Galaxy Tab", true)); }},
        },
    };
}

} // namespace

std::vector<Screen> pairingScreens()
{
    return {approvalDialog(), trayDialog(), localCard(false), localCard(true), ticketCards(), handoffCard()};
}

} // namespace quenlo::screenshots
