import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The local-network pairing QR card: the address picker, the QR of the chosen address (or why
// there is none), and the renew button. The card's own model keeps the chosen address and checks
// the code's availability every second.
ColumnLayout {
    id: card

    // The card's fields, as the owner gives them.
    property var addresses: []
    property int port: 0
    property string fingerprint: ""
    property LivePairingInvite invite: null
    property bool compact: false
    // Functions without arguments, or null: the renew button's action (none: disabled) and what
    // to call after the code's availability changed.
    property var onRenew: null
    property var onChanged: null
    // An owner that drives the card itself (the tray dialog) gives its model; otherwise the card
    // uses its own, fed from the fields above.
    property PairingQrCardModel model: ownModel

    // The owner redrew: the invite is read again.
    function redraw() { if (card.model) card.model.redraw() }

    // An owner's model makes the card's own idle.
    Component.onCompleted: if (card.model !== ownModel) ownModel.stop()

    spacing: 8

    PairingQrCardModel {
        id: ownModel
        addresses: card.addresses
        port: card.port
        fingerprint: card.fingerprint
        invite: card.invite
        compact: card.compact
        renewAction: card.onRenew
        changedAction: card.onChanged
    }

    AppText {
        objectName: "pairing-qr-heading"
        Layout.fillWidth: true
        visible: card.model !== null && !card.model.compact
        text: "Telefonu QR kodla eşleştir"
        font.pixelSize: 22
        wrapMode: Text.WordWrap
    }
    AppText {
        objectName: "pairing-qr-intro"
        Layout.fillWidth: true
        visible: card.model !== null && !card.model.compact
        text: "Yerel ağ bağlantısı: telefonda “QR kod okut” seçeneğini açın. Bu QR yalnız aynı ağda çalışır. Farklı internet ağları için aktarım QR kodunu kullanın."
        wrapMode: Text.WordWrap
        opacity: 0.8
    }
    ComboBox {
        id: picker
        objectName: "pairing-qr-address-picker"
        Layout.fillWidth: true
        visible: card.model !== null && card.model.showPicker
        model: card.model ? card.model.distinctAddresses : []
        currentIndex: card.model ? card.model.chosenIndex : -1
        onActivated: function(index) { card.model.choose(card.model.distinctAddresses[index]) }
        Accessible.name: AppLanguageScope.texts.fill("Bağlantı adresi: {value1}", { value1: displayText })
        displayText: card.model ? card.model.chosenAddress : ""
        // Entries and the shown value as plain text (a control's own text slot reads markup).
        contentItem: AppText {
            text: "Bağlantı adresi: {value1}"
            values: ({ value1: picker.displayText })
            overflow: Text.ElideRight
        }
        delegate: ItemDelegate {
            required property int index
            required property string modelData
            objectName: "pairing-qr-address-" + index
            width: picker.width
            highlighted: picker.highlightedIndex === index
            contentItem: AppText {
                text: "Bağlantı adresi: {value1}"
                values: ({ value1: modelData })
                overflow: Text.ElideRight
            }
        }
    }
    AppText {
        objectName: "pairing-qr-no-address"
        Layout.fillWidth: true
        visible: card.model !== null && card.model.state === "noAddress"
        text: "QR oluşturmak için yerel ağ adresi bulunmalı."
        wrapMode: Text.WordWrap
    }
    AppText {
        objectName: "pairing-qr-unavailable"
        Layout.fillWidth: true
        visible: card.model !== null && card.model.state === "unavailable"
        text: "QR kod kullanıldı veya süresi doldu. Yeni kod oluşturun."
        wrapMode: Text.WordWrap
    }
    QrCode {
        objectName: "pairing-qr-code"
        Layout.alignment: Qt.AlignLeft
        Layout.preferredWidth: implicitWidth
        Layout.preferredHeight: implicitHeight
        visible: card.model !== null && card.model.state === "qr"
        text: card.model && card.model.state === "qr" ? card.model.qrText : ""
        maximumSide: card.model && card.model.compact ? 240 : 300
        Accessible.role: Accessible.Graphic
        Accessible.name: AppLanguageScope.texts.get("Quenlo tek kullanımlık eşleştirme QR kodu")
    }
    AppText {
        objectName: "pairing-qr-address"
        Layout.fillWidth: true
        visible: card.model !== null && card.model.state === "qr"
        text: "Bağlantı adresi: {value1}"
        values: ({ value1: card.model ? card.model.chosenAddress : "" })
        wrapMode: Text.WordWrap
    }
    AppText {
        objectName: "pairing-qr-note"
        Layout.fillWidth: true
        text: "Kod iki dakika ve tek telefon için geçerlidir. Bağlantıdan sonra bilgisayarda ayrıca onay verilir."
        wrapMode: Text.WordWrap
        opacity: 0.8
    }
    IconTextButton {
        objectName: "pairing-qr-renew"
        outlined: true
        glyph: Icons.refresh
        label: "Yeni QR / eşleştirme kodu"
        enabled: card.model !== null && card.model.canRenew
        onClicked: card.model.renew()
    }
}
