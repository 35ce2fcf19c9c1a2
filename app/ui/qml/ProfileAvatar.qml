import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

// The local profile's round picture: its photo (JPEG bytes) clipped to a circle of `radius`, or a
// person symbol when there is no photo or it does not decode.
Item {
    id: avatar
    property var photo: null
    property real radius: 32

    implicitWidth: radius * 2
    implicitHeight: radius * 2
    width: implicitWidth
    height: implicitHeight

    Accessible.role: Accessible.Graphic
    Accessible.name: picture.valid ? AppLanguageScope.texts.get("Profil fotoğrafı") : ""

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        visible: !picture.valid
        color: QuenloTheme.scheme(avatar.Material.theme === Material.Dark).primaryContainer
        AppIcon {
            anchors.centerIn: parent
            glyph: "\ue7fd"
            size: Math.round(avatar.radius * 1.2)
            color: QuenloTheme.scheme(avatar.Material.theme === Material.Dark).textOnPrimaryContainer
        }
    }
    ProfilePhotoItem {
        id: picture
        objectName: avatar.objectName.length > 0 ? avatar.objectName + "-photo" : ""
        anchors.fill: parent
        photo: avatar.photo ? avatar.photo : ""
        visible: valid
    }
}
