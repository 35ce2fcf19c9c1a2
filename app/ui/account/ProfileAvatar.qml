import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

// The round picture of the local profile: its photo (JPEG bytes) clipped to a circle of the given
// radius, or a person symbol without a photo or when the bytes do not decode (no error shown).
Item {
    id: avatar
    property var photo: null
    property real radius: 32
    readonly property bool showsPhoto: image.decoded

    implicitWidth: radius * 2
    implicitHeight: radius * 2
    width: implicitWidth
    height: implicitHeight
    Accessible.role: Accessible.Graphic
    Accessible.name: showsPhoto ? AppLanguageScope.texts.get("Profil fotoğrafı") : ""

    Rectangle {
        anchors.fill: parent
        radius: avatar.radius
        visible: !avatar.showsPhoto
        color: QuenloTheme.paleBlue
        AppIcon {
            objectName: avatar.objectName ? avatar.objectName + "-person" : ""
            anchors.centerIn: parent
            glyph: "\ue7fd"
            size: Math.round(avatar.radius * 1.2)
            color: QuenloTheme.navy
        }
    }
    ProfileAvatarImage {
        id: image
        objectName: avatar.objectName ? avatar.objectName + "-image" : ""
        anchors.fill: parent
        photo: avatar.photo ? avatar.photo : new ArrayBuffer(0)
    }
}
