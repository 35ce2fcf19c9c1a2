import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// A switch with a title and a subtitle (Turkish texts shown through the text lookup). The switch
// shows `on` and reports a move with toggled(checked) without keeping the moved position: what it
// shows always comes back from the model. Plain anchors and a positioner (no nested layouts), so
// the wrapped texts' heights always reach the rows below.
Item {
    id: row
    property string title
    property string subtitle
    property bool on
    property string switchObjectName
    signal toggled(bool checked)

    Layout.fillWidth: true
    implicitWidth: 360
    implicitHeight: Math.max(texts.height, toggle.implicitHeight)

    Column {
        id: texts
        anchors.left: parent.left
        anchors.right: toggle.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        AppText {
            width: parent.width
            text: row.title
            font.pixelSize: 15
            wrapMode: Text.Wrap
            opacity: toggle.enabled ? 1 : 0.5
        }
        AppText {
            width: parent.width
            text: row.subtitle
            font.pixelSize: 13
            wrapMode: Text.Wrap
            opacity: toggle.enabled ? 0.75 : 0.4
        }
    }
    Switch {
        id: toggle
        objectName: row.switchObjectName
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        checked: row.on
        Accessible.name: AppLanguageScope.texts.get(row.title)
        onToggled: {
            const wanted = checked
            checked = Qt.binding(function() { return row.on })
            row.toggled(wanted)
        }
    }
}
