import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// Mouse and keyboard control of the shared screen: a status line and one button. Granting asks
// first; the grant runs only when the question is answered with "Kontrole izin ver" and the card
// still allows it at that moment.
Pane {
    id: card
    objectName: "host-screen-control-card"

    required property HostScreenControlCardModel model

    Material.elevation: 1
    padding: 16

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 8
        AppText {
            objectName: "host-screen-control-title"
            Layout.fillWidth: true
            text: "Fare ve klavye kontrolü"
            font.weight: Font.Bold
            wrapMode: Text.Wrap
        }
        AppText {
            objectName: "host-screen-control-status"
            Layout.fillWidth: true
            text: card.model ? card.model.status : ""
            color: QuenloTheme.scheme(card.Material.theme === Material.Dark).secondaryText
            wrapMode: Text.Wrap
        }
        AppText {
            objectName: "host-screen-control-ended"
            Layout.fillWidth: true
            visible: !!card.model && card.model.ended !== ""
            text: card.model ? card.model.ended : ""
            wrapMode: Text.Wrap
        }
        WorkspaceButton {
            objectName: "host-screen-control-stop"
            visible: !!card.model && card.model.showStop
            outlined: true
            label: "Kontrolü durdur"
            enabled: !!card.model && card.model.stopEnabled
            onClicked: card.model.stop()
        }
        WorkspaceButton {
            objectName: "host-screen-control-grant"
            visible: !!card.model && !card.model.showStop
            highlighted: true
            label: "Kontrol izni ver"
            enabled: !!card.model && card.model.grantEnabled
            onClicked: card.model.confirm()
        }
    }

    AppDialog {
        id: question
        objectName: "host-screen-control-confirm"
        modal: true
        anchors.centerIn: Overlay.overlay
        width: Math.min(440, (Overlay.overlay ? Overlay.overlay.width : 440) - 48)
        // A click outside (or Escape) closes it as "Vazgeç".
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

        header: DialogTitle { objectName: "host-screen-control-confirm-title"; text: "Telefon kontrolüne izin verilsin mi?" }
        contentItem: AppText {
            objectName: "host-screen-control-confirm-text"
            text: "Görüntüyü izleyen telefon, seçili ekranda fare ve klavyeyi kullanabilecek. Kontrolü buradan durdurabilirsiniz."
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "host-screen-control-confirm-cancel"
                flat: true
                font.capitalization: Font.MixedCase
                text: AppLanguageScope.texts.get("Vazgeç")
                onClicked: card.model.answer(false)
            }
            FilledButton {
                objectName: "host-screen-control-confirm-allow"
                font.capitalization: Font.MixedCase
                text: AppLanguageScope.texts.get("Kontrole izin ver")
                onClicked: card.model.answer(true)
            }
        }
        // A click outside: the question ends as no.
        onClosed: if (card.model && card.model.asking) card.model.answer(false)
    }
    Connections {
        target: card.model
        function onAskingChanged() {
            if (card.model.asking)
                question.open()
            else if (question.visible)
                question.close()
        }
    }
}
