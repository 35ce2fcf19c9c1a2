import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quenlo.Ui

// The relay QR card: built by the host panel only while a relay ticket exists; keeps no state.
ColumnLayout {
    id: card

    // The relay ticket (RelayPairingModel) and the configured relay server's host name.
    property RelayPairingModel pairing: null
    property string server: ""

    spacing: 8

    AppText {
        objectName: "relay-qr-title"
        Layout.fillWidth: true
        text: "Deneysel internet aktarımı • Eşleştirme QR kodu"
        font.pixelSize: 16
        font.weight: Font.Medium
        wrapMode: Text.WordWrap
    }
    AppText {
        Layout.fillWidth: true
        text: "Farklı Wi-Fi ağları veya mobil veriyle bağlanabilirsiniz. Her iki cihazın internete erişimi olmalıdır; aynı yerel ağ şart değildir."
        wrapMode: Text.WordWrap
        opacity: 0.8
    }
    AppText {
        objectName: "relay-qr-server"
        Layout.fillWidth: true
        text: "Yapılandırılmış sunucu: {value1}"
        values: ({ value1: card.server })
        wrapMode: Text.WrapAnywhere
    }
    QrCode {
        objectName: "relay-qr-code"
        Layout.preferredWidth: implicitWidth
        Layout.preferredHeight: implicitHeight
        text: card.pairing ? card.pairing.qrText : ""
        maximumSide: 300
        Accessible.role: Accessible.Graphic
        Accessible.name: AppLanguageScope.texts.get("Quenlo aktarım eşleştirme QR kodu")
    }
    AppText {
        Layout.fillWidth: true
        text: "Telefonda Aktarım QR kodu okut seçeneğini kullanın. Kod tek kullanımlıdır; bilgisayarda bağlantıyı ayrıca onaylayın."
        wrapMode: Text.WordWrap
        opacity: 0.8
    }
}
