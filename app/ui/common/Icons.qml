pragma Singleton
import QtQuick

// Icons of the application: glyphs of the built-in Material Icons font (shown with AppIcon).
QtObject {
    readonly property string family: "Material Icons"

    readonly property string check: "\ue5ca"
    readonly property string translate: "\ue8e2"
    readonly property string download: "\ue2c4"
    readonly property string copy: "\ue14d"
    readonly property string expandMore: "\ue5cf"
    readonly property string expandLess: "\ue5ce"
    readonly property string wifiOff: "\ue648"
    readonly property string visibility: "\ue8f4"
    readonly property string visibilityOff: "\ue8f5"
    readonly property string unreadMail: "\ue159"
    readonly property string signOut: "\ue879"
    readonly property string refresh: "\ue5d5"
    readonly property string swapHoriz: "\ue8d4"
}
