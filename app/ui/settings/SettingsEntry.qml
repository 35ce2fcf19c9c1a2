import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// One tappable entry of the Settings page: a symbol, a title and a subtitle (Turkish texts shown
// through the text lookup).
ItemDelegate {
    id: entry
    property string glyph
    property string title
    property string subtitle
    property color glyphColor: Material.foreground

    Layout.fillWidth: true
    Accessible.name: AppLanguageScope.texts.get(title)
    contentItem: RowLayout {
        spacing: 16
        AppIcon {
            glyph: entry.glyph
            color: entry.glyphColor
            opacity: entry.enabled ? 1 : 0.5
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            AppText {
                objectName: entry.objectName ? entry.objectName + "-title" : ""
                Layout.fillWidth: true
                text: entry.title
                font.pixelSize: 15
                wrapMode: Text.Wrap
                opacity: entry.enabled ? 1 : 0.5
            }
            AppText {
                Layout.fillWidth: true
                text: entry.subtitle
                font.pixelSize: 13
                wrapMode: Text.Wrap
                opacity: entry.enabled ? 0.75 : 0.4
            }
        }
    }
}
