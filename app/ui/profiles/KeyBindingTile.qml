import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// A list row showing a key chord; a tap opens the chord picker. changed(keys) carries the picked
// chord (empty keys: back to the default action); cancelling changes nothing.
ItemDelegate {
    id: tile
    // Turkish texts: the title and the text shown without a chord.
    property string label
    property string fallback
    property var keys: []
    signal changed(var keys)
    readonly property ControlIcons icons: ControlIcons {}

    Accessible.name: AppLanguageScope.texts.get(label)

    contentItem: RowLayout {
        spacing: 16
        AppIcon { glyph: tile.icons.keyboard; color: tile.enabled ? tile.Material.foreground : tile.Material.hintTextColor }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            AppText { Layout.fillWidth: true; text: tile.label; overflow: Text.ElideRight }
            AppText {
                objectName: tile.objectName ? tile.objectName + "-chord" : ""
                Layout.fillWidth: true
                visible: tile.keys.length === 0
                text: tile.fallback
                color: QuenloTheme.scheme(tile.Material.theme === Material.Dark).secondaryText
            }
            Label {
                objectName: tile.objectName ? tile.objectName + "-label" : ""
                Layout.fillWidth: true
                visible: tile.keys.length > 0
                text: ControlTexts.chordLabel(tile.keys)
                textFormat: Text.PlainText
                color: QuenloTheme.scheme(tile.Material.theme === Material.Dark).secondaryText
            }
        }
        AppIcon { glyph: tile.icons.chevronRight; color: QuenloTheme.scheme(tile.Material.theme === Material.Dark).secondaryText }
    }

    onClicked: {
        const dialog = pickerComponent.createObject(tile, { initialKeys: tile.keys, titleText: tile.label })
        dialog.open()
    }

    Component {
        id: pickerComponent
        KeyChordPickerDialog {
            id: picker
            onChosen: function(keys) { tile.changed(keys) }
            onClosed: picker.destroy()
        }
    }
}
