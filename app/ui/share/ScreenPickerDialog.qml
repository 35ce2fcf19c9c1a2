import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The screen to share with a phone: the phone's name, what sharing means, the quality preset with
// its hint, one row per screen the host program listed and "Vazgeç". The phone's and the screens'
// names are outside text, shown as plain text. A click outside or Escape closes it with nothing.
AppDialog {
    id: dialog
    objectName: "screen-share-picker"

    // Made by the workspace for the share being started.
    property ScreenPickerDialogModel model: null
    readonly property WorkspaceIcons icons: WorkspaceIcons {}
    readonly property var qualityNames: ["economy", "balanced", "detail"]

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(480, (Overlay.overlay ? Overlay.overlay.width : 480) - 48)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    header: DialogTitle { objectName: "screen-share-picker-title"; text: "Paylaşılacak ekranı seçin" }

    contentItem: ColumnLayout {
        spacing: 12
        // The phone's name, a line break and the explanation, as one text.
        AppText {
            objectName: "screen-share-picker-explain"
            Layout.fillWidth: true
            text: "{phone}\n" + AppLanguageScope.texts.get("Seçtiğiniz ekran telefonda görünecek. Bu adım fare veya klavye kontrol izni vermez.")
            values: ({ phone: dialog.model ? dialog.model.phoneName : "" })
            wrapMode: Text.Wrap
        }
        AppText {
            objectName: "screen-share-picker-empty"
            visible: !!dialog.model && dialog.model.screens.length === 0
            Layout.fillWidth: true
            text: "Paylaşılabilecek ekran bulunamadı."
            wrapMode: Text.Wrap
        }
        ColumnLayout {
            visible: !!dialog.model && dialog.model.screens.length > 0
            Layout.fillWidth: true
            spacing: 4
            LabeledComboBox {
                objectName: "screen-share-quality-field"
                Layout.fillWidth: true
                label: "Görüntü kalitesi"
                boxObjectName: "screen-share-quality"
                choices: dialog.model ? dialog.model.qualityLabels.map(function(label, i) {
                    return { value: dialog.qualityNames[i], label: label }
                }) : []
                current: dialog.model ? dialog.qualityNames[dialog.model.qualityIndex] : ""
                onChosen: function(value) { if (dialog.model) dialog.model.qualityIndex = dialog.qualityNames.indexOf(value) }
            }
            AppText {
                objectName: "screen-share-quality-hint"
                Layout.fillWidth: true
                text: dialog.model ? dialog.model.qualityHint : ""
                color: QuenloTheme.scheme(dialog.Material.theme === Material.Dark).secondaryText
                wrapMode: Text.Wrap
            }
        }
        Repeater {
            model: dialog.model ? dialog.model.screens : []
            delegate: ItemDelegate {
                id: screenRow
                required property var modelData
                required property int index
                objectName: "screen-share-screen-" + index
                Layout.fillWidth: true
                Accessible.name: modelData.name
                contentItem: RowLayout {
                    spacing: 12
                    AppIcon {
                        glyph: dialog.icons.monitor
                        size: 22
                        color: screenRow.Material.foreground
                    }
                    Label {
                        objectName: "screen-share-screen-name-" + screenRow.index
                        Layout.fillWidth: true
                        text: screenRow.modelData.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                    }
                    AppText {
                        text: "Paylaş"
                        color: screenRow.Material.accentColor
                    }
                }
                onClicked: if (dialog.model) dialog.model.choose(index)
            }
        }
        ItemDelegate {
            objectName: "screen-share-picker-cancel"
            Layout.fillWidth: true
            contentItem: AppText { text: "Vazgeç" }
            onClicked: if (dialog.model) dialog.model.dismiss()
        }
    }

    Connections {
        target: dialog.model
        function onCloseRequested() { dialog.close() }
    }
    onOpened: if (dialog.model && dialog.model.finished) dialog.close()
    // However it closed: Escape or a click outside is a cancel; after an answer this does nothing.
    onClosed: if (dialog.model) dialog.model.dismiss()
}
