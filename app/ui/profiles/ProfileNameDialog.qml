import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The name dialog of the profiles screen: one field, validated on submit.
AppDialog {
    id: dialog
    property ProfileNameDialogModel model
    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(420, (parent ? parent.width : 420) - 48)
    closePolicy: Popup.CloseOnEscape

    // Both titles read the same in both languages.
    header: Item {
        implicitHeight: title.implicitHeight + 40
        Label {
            id: title
            objectName: "profile-name-title"
            x: 24
            y: 24
            width: parent.width - 48
            text: dialog.model && dialog.model.renaming ? "Profil adını değiştir" : "Yeni kontrol profili"
            textFormat: Text.PlainText
            font.pixelSize: 20
        }
    }
    contentItem: ColumnLayout {
        AppText { text: "Profil adı"; font.pixelSize: 12 }
        AppTextField {
            id: field
            objectName: "profile-name-field"
            Layout.fillWidth: true
            maximumLength: 32
            placeholderText: AppLanguageScope.texts.get("Örn. Oyun veya Ofis")
            EnterKey.type: Qt.EnterKeyDone
            onAccepted: dialog.submit()
        }
        Label {
            objectName: "profile-name-error"
            Layout.fillWidth: true
            visible: text !== ""
            text: dialog.model ? dialog.model.error : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Material.color(Material.Red)
        }
    }
    footer: DialogButtonBox {
        Button {
            objectName: "profile-name-cancel"
            flat: true
            text: AppLanguageScope.texts.get("Vazgeç")
            onClicked: if (dialog.model) dialog.model.cancel()
        }
        Button {
            objectName: "profile-name-save"
            flat: true
            text: AppLanguageScope.texts.get("Kaydet")
            onClicked: dialog.submit()
        }
    }
    onRejected: if (dialog.model) dialog.model.cancel()
    onOpened: { field.text = dialog.model ? dialog.model.initial : ""; field.forceActiveFocus() }

    function submit() {
        if (dialog.model)
            dialog.model.submit(field.text)
    }
}
