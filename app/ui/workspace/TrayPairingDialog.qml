import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// Pairing a new phone from the tray: the local-network QR, the 9-digit code while it is available
// and the certificate fingerprint, refreshed every second by the model. Closes with its button,
// Escape or a click outside.
AppDialog {
    id: dialog
    objectName: "tray-pairing"

    // Made by the workspace with its view provider.
    property TrayPairingDialogModel model: null

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(600, (Overlay.overlay ? Overlay.overlay.width : 600) - 48)
    height: Math.min(implicitHeight, (Overlay.overlay ? Overlay.overlay.height : implicitHeight) * 0.85)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    header: DialogTitle { objectName: "tray-pairing-title"; text: "Yeni telefon eşleştir" }

    contentItem: ScrollView {
        id: scroll
        objectName: "tray-pairing-scroll"
        clip: true
        contentWidth: availableWidth
        implicitHeight: body.implicitHeight
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn

        ColumnLayout {
            id: body
            width: scroll.availableWidth - 16
            spacing: 10

            AppText {
                objectName: "tray-pairing-closed"
                Layout.fillWidth: true
                visible: dialog.model !== null && !dialog.model.hasView
                text: "Telefon bağlantısı kapandı. Bilgisayar panelinden yeniden açın."
                wrapMode: Text.WordWrap
            }
            ColumnLayout {
                Layout.fillWidth: true
                visible: dialog.model !== null && dialog.model.hasView
                spacing: 10

                AppText {
                    Layout.fillWidth: true
                    text: "Bu QR kodu aynı yerel ağ içindir. Farklı ağ veya Bluetooth için bilgisayar panelindeki seçenekleri kullanın. Her telefon ayrıca onaylanır."
                    wrapMode: Text.WordWrap
                    opacity: 0.8
                }
                PairingQrCard {
                    objectName: "tray-pairing-card"
                    Layout.fillWidth: true
                    compact: true
                    model: dialog.model ? dialog.model.card : null
                }
                AppText {
                    objectName: "tray-pairing-code-label"
                    Layout.fillWidth: true
                    visible: dialog.model !== null && dialog.model.codeShown
                    text: "9 haneli eşleştirme kodu"
                }
                SelectableText {
                    objectName: "tray-pairing-code"
                    accessibleLabel: "9 haneli eşleştirme kodu"
                    Layout.fillWidth: true
                    visible: dialog.model !== null && dialog.model.codeShown
                    text: dialog.model ? dialog.model.code : ""
                    font.pixelSize: 24
                    font.letterSpacing: 2
                }
                AppText {
                    Layout.fillWidth: true
                    text: "Sertifika parmak izi (SHA-256)"
                }
                SelectableText {
                    objectName: "tray-pairing-fingerprint"
                    accessibleLabel: "Sertifika parmak izi (SHA-256)"
                    Layout.fillWidth: true
                    text: dialog.model ? dialog.model.fingerprint : ""
                    font.family: "DejaVu Sans Mono"
                    font.pixelSize: 12
                }
            }
        }
    }

    footer: DialogButtonBox {
        alignment: Qt.AlignRight
        Button {
            objectName: "tray-pairing-close"
            flat: true
            font.capitalization: Font.MixedCase
            text: AppLanguageScope.texts.get("Kapat")
            onClicked: dialog.close()
        }
    }

    onClosed: if (dialog.model) dialog.model.close()
}
