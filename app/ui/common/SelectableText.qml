import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

// Text the user may select and copy (a phrase, a code, a fingerprint, an address): always plain
// text, never edited.
//
// Qt 6.4 gives a read-only TextEdit no node of its own in the accessibility tree, so a screen
// reader would skip exactly the values a user must compare or type elsewhere. The node is made
// here: a read-only text whose name is `accessibleLabel` (a Turkish text, shown in the user's
// language; without one, the text itself) and whose value is the text.
TextEdit {
    id: selectable
    // The caption a screen reader says before the value, e.g. "9 haneli eşleştirme kodu".
    property string accessibleLabel: ""

    textFormat: TextEdit.PlainText
    readOnly: true
    selectByMouse: true
    wrapMode: TextEdit.WrapAnywhere
    color: Material.foreground
    selectionColor: Material.accent
    selectedTextColor: QuenloTheme.scheme(Material.theme === Material.Dark).textOnPrimary
    font.pixelSize: 14

    Accessible.role: Accessible.EditableText
    Accessible.readOnly: true
    Accessible.name: accessibleLabel !== "" ? AppLanguageScope.texts.get(accessibleLabel) : text
}
