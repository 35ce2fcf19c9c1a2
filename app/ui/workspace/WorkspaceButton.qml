import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

// A button of the workspace screen: an icon glyph and a fixed text (a Turkish key, shown through
// the text lookup). `outlined` draws the Material outlined look; `highlighted` is the filled one.
Button {
    id: button
    property string glyph: ""
    property string label: ""
    property bool outlined: false

    font.capitalization: Font.MixedCase
    flat: outlined || flat
    text: AppLanguageScope.texts.get(label)
    Accessible.name: text

    readonly property color shownColor: !button.enabled ? button.Material.hintTextColor
        : button.highlighted ? QuenloTheme.scheme(button.Material.theme === Material.Dark).textOnPrimary
        : button.flat ? button.Material.accentColor : button.Material.foreground

    contentItem: Row {
        spacing: 8
        AppIcon {
            glyph: button.glyph
            visible: button.glyph !== ""
            size: 18
            color: button.shownColor
            anchors.verticalCenter: parent.verticalCenter
        }
        Label {
            text: button.text
            textFormat: Text.PlainText
            font: button.font
            color: button.shownColor
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    Rectangle {
        visible: button.outlined
        anchors.fill: parent
        anchors.topMargin: 6
        anchors.bottomMargin: 6
        radius: 4
        color: "transparent"
        border.width: 1
        border.color: button.enabled ? button.Material.dividerColor : Qt.rgba(0.5, 0.5, 0.5, 0.2)
    }
}
