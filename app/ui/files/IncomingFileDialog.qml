import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// A phone offers a file: its name (the phone's own text, shown as plain text) and size, and two
// answers. A click outside or Escape closes it without an answer, which counts as no.
AppDialog {
    id: dialog
    objectName: "incoming-file"

    // Made by the workspace for the offer being asked about.
    property IncomingFileDialogModel model: null

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(440, (Overlay.overlay ? Overlay.overlay.width : 440) - 48)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    header: DialogTitle { objectName: "incoming-file-title"; text: "Dosya almak istiyor musunuz?" }

    contentItem: ColumnLayout {
        spacing: 8
        Label {
            objectName: "incoming-file-name"
            Layout.fillWidth: true
            text: dialog.model ? dialog.model.fileName : ""
            textFormat: Text.PlainText
            wrapMode: Text.WrapAnywhere
            font.pixelSize: 16
            font.weight: Font.Medium
        }
        AppText {
            objectName: "incoming-file-size"
            Layout.fillWidth: true
            text: "{value1} bayt"
            values: ({ value1: dialog.model ? dialog.model.size : "" })
            opacity: 0.8
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "incoming-file-reject"
            flat: true
            font.capitalization: Font.MixedCase
            text: AppLanguageScope.texts.get("Reddet")
            onClicked: if (dialog.model) dialog.model.finish(false)
        }
        FilledButton {
            objectName: "incoming-file-accept"
            font.capitalization: Font.MixedCase
            text: AppLanguageScope.texts.get("Kayıt yeri seç")
            onClicked: if (dialog.model) dialog.model.finish(true)
        }
    }

    Connections {
        target: dialog.model
        function onCloseRequested() { dialog.close() }
    }
    // The question this dialog was opened for. The page puts the next phone's question up as soon as
    // one is answered: a close that ends after that must not dismiss the new one.
    property IncomingFileDialogModel asked: null
    onAboutToShow: asked = model
    onOpened: if (dialog.model && dialog.model.finished) dialog.close()
    // However it closed: Escape or a click outside is a dismissal; after an answer this does nothing.
    onClosed: if (dialog.model && dialog.model === dialog.asked) dialog.model.dismiss()
}
