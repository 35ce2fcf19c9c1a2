import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The chord picker: modifier chips and one main key. Closes with chosen(keys) (empty keys: back
// to the default action) or with nothing when cancelled. Nothing reaches the computer meanwhile.
AppDialog {
    id: dialog
    objectName: "chord-picker"
    // The chord to start from (names; empty for none) and the title (a Turkish text).
    property var initialKeys: []
    property string titleText
    signal chosen(var keys)

    modal: true
    anchors.centerIn: Overlay.overlay
    closePolicy: Popup.CloseOnEscape
    padding: 24

    KeyChordPickerModel {
        id: picker
        initialKeys: dialog.initialKeys
        onErrorShown: Qt.callLater(function() { flick.contentY = Math.max(0, flick.contentHeight - flick.height) })
    }

    header: DialogTitle { text: dialog.titleText }

    contentItem: Flickable {
        id: flick
        implicitWidth: 420
        implicitHeight: Math.min(column.implicitHeight, 360)
        contentHeight: column.implicitHeight
        clip: true
        ScrollBar.vertical: ScrollBar {}
        ColumnLayout {
            id: column
            width: flick.width
            spacing: 12
            AppText {
                Layout.fillWidth: true
                text: "Bir tuş ve isterseniz yardımcı tuşlar seçin. Ayar sırasında bilgisayara giriş gönderilmez."
                wrapMode: Text.Wrap
            }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    model: picker.modifierNames
                    FilledButton {
                        required property string modelData
                        objectName: "chord-modifier-" + modelData
                        checkable: true
                        flat: !checked
                        highlighted: checked
                        checked: picker.modifiers.indexOf(modelData) >= 0
                        text: ({ Control: "Ctrl", Alt: "Alt", AltGr: "AltGr", Shift: "Shift", Meta: "Win" })[modelData]
                        onToggled: picker.setModifier(modelData, checked)
                    }
                }
            }
            AppText { text: "Ana tuş"; font.pixelSize: 12 }
            ComboBox {
                objectName: "chord-primary"
                Layout.fillWidth: true
                model: [""].concat(picker.primaryNames)
                currentIndex: Math.max(0, model.indexOf(picker.primary))
                displayText: currentIndex <= 0 ? AppLanguageScope.texts.get("Yalnız yardımcı tuşlar") : currentText
                delegate: ItemDelegate {
                    required property int index
                    required property string modelData
                    width: ListView.view ? ListView.view.width : implicitWidth
                    contentItem: Label {
                        text: index === 0 ? AppLanguageScope.texts.get("Yalnız yardımcı tuşlar") : modelData
                        textFormat: Text.PlainText
                        maximumLineCount: 1
                        elide: Text.ElideRight
                    }
                }
                onActivated: function(index) { picker.primary = index <= 0 ? "" : model[index] }
            }
            AppText {
                Layout.fillWidth: true
                text: "İşlevi hedef uygulama belirler. Komut veya makro çalıştırılmaz."
                wrapMode: Text.Wrap
            }
            AppText {
                objectName: "chord-error"
                Layout.fillWidth: true
                visible: picker.error !== ""
                text: picker.error
                wrapMode: Text.Wrap
                color: Material.color(Material.Red)
                Accessible.role: Accessible.AlertMessage
                Accessible.name: AppLanguageScope.texts.get(picker.error)
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "chord-default"
            flat: true
            text: AppLanguageScope.texts.get("Varsayılan işlev")
            onClicked: { dialog.chosen([]); dialog.close() }
        }
        Button {
            objectName: "chord-cancel"
            flat: true
            text: AppLanguageScope.texts.get("Vazgeç")
            onClicked: dialog.close()
        }
        Button {
            objectName: "chord-apply"
            flat: true
            text: AppLanguageScope.texts.get("Uygula")
            onClicked: if (picker.apply()) { dialog.chosen(picker.chosenKeys); dialog.close() }
        }
    }
}
