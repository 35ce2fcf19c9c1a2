import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// Text the user may select and copy (a phrase, a code, a fingerprint, an address): always plain
// text, never edited.
TextEdit {
    textFormat: TextEdit.PlainText
    readOnly: true
    selectByMouse: true
    wrapMode: TextEdit.WrapAnywhere
    color: Material.foreground
    selectionColor: Material.accent
    selectedTextColor: Material.primaryHighlightedTextColor
    font.pixelSize: 14
}
