import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quenlo.Ui

// A tile with a title (a Turkish text), an optional plain subtitle and a body shown when expanded.
ColumnLayout {
    id: tile

    property string title
    property string subtitle
    property bool expanded: false
    default property alias content: body.data

    spacing: 0

    ItemDelegate {
        id: header
        objectName: tile.objectName.length > 0 ? tile.objectName + "-header" : ""
        Layout.fillWidth: true
        onClicked: tile.expanded = !tile.expanded
        Accessible.name: AppLanguageScope.texts.get(tile.title)
        contentItem: RowLayout {
            spacing: 12
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                AppText {
                    Layout.fillWidth: true
                    text: tile.title
                    wrapMode: Text.WordWrap
                    font.pixelSize: 15
                    font.weight: Font.Medium
                }
                Label {
                    Layout.fillWidth: true
                    visible: tile.subtitle.length > 0
                    text: tile.subtitle
                    textFormat: Text.PlainText
                    opacity: 0.7
                }
            }
            AppIcon { glyph: tile.expanded ? Icons.expandLess : Icons.expandMore }
        }
    }
    ColumnLayout {
        id: body
        objectName: tile.objectName.length > 0 ? tile.objectName + "-body" : ""
        visible: tile.expanded
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        Layout.bottomMargin: 12
        spacing: 8
    }
}
