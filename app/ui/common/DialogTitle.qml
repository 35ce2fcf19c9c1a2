import QtQuick
import QtQuick.Controls
import Quenlo.Ui

// A dialog's title as an AppText (plain text: it may carry a profile name in `values`), in place
// of the dialog's own title, which would read markup and mnemonics.
Item {
    id: root
    property string text
    property var values: ({})
    implicitWidth: title.implicitWidth + 48
    implicitHeight: title.implicitHeight + 40
    AppText {
        id: title
        objectName: root.objectName ? root.objectName + "-text" : ""
        x: 24
        y: 24
        width: parent.width - 48
        text: root.text
        values: root.values
        wrapMode: Text.Wrap
        font.pixelSize: 20
    }
}
