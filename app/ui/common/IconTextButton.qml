import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// A button with an icon glyph before its text (a Turkish key shown through the text lookup).
// `outlined` draws the Material outlined form: no fill, a thin border.
Button {
    id: button
    property string glyph
    property string label
    property bool outlined: false
    // Filled: the scheme's text colour on the accent (the style's is white, unreadable on the dark
    // theme's pale blue); text and outlined buttons: the accent. A disabled button greys its own
    // icon and text, which the style cannot reach inside this content item.
    readonly property color foreground: !enabled ? Material.hintTextColor
                                                 : highlighted ? QuenloTheme.scheme(Material.theme === Material.Dark).textOnPrimary
                                                               : (flat ? Material.accent : Material.foreground)

    font.capitalization: Font.MixedCase
    flat: outlined
    Accessible.name: AppLanguageScope.texts.get(label)
    contentItem: RowLayout {
        spacing: 8
        AppIcon {
            glyph: button.glyph
            size: 18
            visible: button.glyph !== ""
            color: button.foreground
        }
        AppText {
            text: button.label
            font.pixelSize: 14
            font.weight: Font.Medium
            color: button.foreground
        }
    }
    Rectangle {
        visible: button.outlined
        anchors.fill: parent
        anchors.topMargin: 6
        anchors.bottomMargin: 6
        color: "transparent"
        radius: 4
        border.width: 1
        border.color: Qt.rgba(Material.foreground.r, Material.foreground.g, Material.foreground.b, 0.24)
    }
}
