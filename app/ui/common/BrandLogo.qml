import QtQuick
import QtQuick.Controls.Material

// The brand mark: drawn here (the project's own drawing), 34 logical pixels high, left-aligned;
// light on the dark theme, navy on the light one.
Item {
    id: logo
    objectName: "brand-logo"
    readonly property bool darkTheme: Material.theme === Material.Dark
    // The mark alone (an app bar's title) or with the word beside it.
    property bool showWord: true
    implicitHeight: 34
    implicitWidth: showWord ? mark.width + 10 + word.implicitWidth : mark.width

    Rectangle {
        id: mark
        width: 34
        height: 34
        radius: 9
        color: "#2563EB"
        anchors.verticalCenter: parent.verticalCenter
        Rectangle {
            width: 16
            height: 16
            radius: 8
            anchors.centerIn: parent
            color: "transparent"
            border.color: "#DCEAFF"
            border.width: 3
        }
        Rectangle {
            width: 8
            height: 3
            radius: 1.5
            rotation: 45
            color: "#DCEAFF"
            x: 20
            y: 22
        }
    }
    Text {
        id: word
        visible: logo.showWord
        text: "Quenlo"
        textFormat: Text.PlainText
        anchors.left: mark.right
        anchors.leftMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        font.pixelSize: 22
        font.weight: Font.DemiBold
        color: logo.darkTheme ? "#FFFFFF" : "#0B1733"
    }
}
