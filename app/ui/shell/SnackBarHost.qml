import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

// The snack-bar messenger with its view: encloses a screen (or the whole application) and shows
// short notices at its bottom. Inside, `SnackBarMessenger.messenger.show(text)` shows one.
SnackBarMessenger {
    id: root

    Rectangle {
        objectName: "snack-bar"
        z: 1000
        visible: root.showing
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(root.width - 48, Math.max(288, message.implicitWidth + 32))
        height: message.implicitHeight + 28
        radius: 4
        color: Material.theme === Material.Dark ? "#E0E0E0" : "#323232"

        AppText {
            id: message
            objectName: "snack-bar-text"
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            text: root.text
            values: root.values
            wrapMode: Text.Wrap
            color: Material.theme === Material.Dark ? "#DE000000" : "#FFFFFF"
        }
    }
}
