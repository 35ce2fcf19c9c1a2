import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

// The filled (highlighted) button, its text in the scheme's colour on the accent. The style draws
// it white in both themes, whatever the foreground, which is unreadable on the dark theme's pale
// blue, so the text is drawn here. Set `highlighted: false` (with `flat`) for the unfilled form.
Button {
    id: button
    // The text's colour; also for a content item of the button's own. Greyed while disabled.
    readonly property color textColor: !enabled ? Material.hintTextColor
        : highlighted ? QuenloTheme.scheme(Material.theme === Material.Dark).textOnPrimary
        : Material.foreground

    highlighted: true
    font.capitalization: Font.MixedCase
    contentItem: Text {
        text: button.text
        font: button.font
        color: button.textColor
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
