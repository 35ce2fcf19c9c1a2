import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quenlo.Ui

// The Bluetooth QR card: built by the host panel only while a Bluetooth ticket exists; keeps no
// state.
ColumnLayout {
    id: card

    // The Bluetooth ticket (BluetoothPairingModel).
    property BluetoothPairingModel pairing: null

    spacing: 8

    AppText {
        objectName: "bluetooth-qr-title"
        Layout.fillWidth: true
        text: "Deneysel Bluetooth • Eşleştirme QR kodu"
        font.pixelSize: 16
        font.weight: Font.Medium
        wrapMode: Text.WordWrap
    }
    AppText {
        Layout.fillWidth: true
        text: "Önce telefon ve bilgisayarı sistem Bluetooth ayarlarında eşleştirin. Ardından telefonda Bluetooth QR kodunu okutun."
        wrapMode: Text.WordWrap
        opacity: 0.8
    }
    QrCode {
        objectName: "bluetooth-qr-code"
        Layout.alignment: Qt.AlignHCenter
        Layout.preferredWidth: implicitWidth
        Layout.preferredHeight: implicitHeight
        text: card.pairing ? card.pairing.qrText : ""
        maximumSide: 300
        Accessible.role: Accessible.Graphic
    }
    // "Bilgisayar Bluetooth adresi: " reads the same in both languages.
    SelectableText {
        objectName: "bluetooth-qr-address"
        Layout.fillWidth: true
        text: "Bilgisayar Bluetooth adresi: " + (card.pairing ? card.pairing.address : "")
    }
    AppText {
        Layout.fillWidth: true
        text: "Kod tek kullanımlıktır. Aynı hesap ve bilgisayar onayı gerekir; kontrol ayrıca etkinleştirilir."
        wrapMode: Text.WordWrap
        opacity: 0.8
    }
}
