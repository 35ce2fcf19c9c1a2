import QtQuick
import QtQuick.Controls
import Quenlo.Ui

// A text of the application. `text` is the Turkish text, which is also its lookup key; it is
// shown in the language of the nearest AppLanguageScope (the English table's entry, or the text
// itself), with each {name} replaced by values[name]. Always plain text: values come from phones
// and users and are never read as markup.
Item {
    id: root

    property string text
    property var values: ({})
    property alias font: label.font
    property alias color: label.color
    // What does not fit: Text.ElideNone / ElideRight ...
    property alias overflow: label.elide
    property alias maxLines: label.maximumLineCount
    property alias wrapMode: label.wrapMode
    property alias horizontalAlignment: label.horizontalAlignment
    property alias verticalAlignment: label.verticalAlignment
    // The text as shown (translated, filled in).
    readonly property alias shownText: label.text

    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight

    Label {
        id: label
        anchors.fill: parent
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        text: root.AppLanguageScope.texts.fill(root.text, root.values)
    }
}
