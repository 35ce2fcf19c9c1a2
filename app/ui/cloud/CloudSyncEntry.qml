import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// An entry of the cloud screens leading to another page: icon, title and subtitle (Turkish texts
// shown through the text lookup), a chevron.
ItemDelegate {
    id: entry
    property string glyph
    property string title
    property string subtitle
    readonly property var scheme: QuenloTheme.scheme(Material.theme === Material.Dark)

    Accessible.name: AppLanguageScope.texts.get(title)
    contentItem: RowLayout {
        spacing: 16
        AppIcon { glyph: entry.glyph; color: entry.Material.accentColor; opacity: entry.enabled ? 1 : 0.5 }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            AppText {
                Layout.fillWidth: true
                text: entry.title
                font.pixelSize: 16
                opacity: entry.enabled ? 1 : 0.5
            }
            AppText {
                Layout.fillWidth: true
                text: entry.subtitle
                wrapMode: Text.Wrap
                color: entry.scheme.textOnSurfaceVariant
                opacity: entry.enabled ? 1 : 0.5
            }
        }
        AppIcon { glyph: "\ue5cc"; opacity: entry.enabled ? 1 : 0.5 }
    }
}
