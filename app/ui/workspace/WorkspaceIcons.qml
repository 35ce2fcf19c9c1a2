import QtQuick

// Glyphs of the built-in Material Icons font used by the workspace screen (shown with AppIcon).
QtObject {
    readonly property string pause: "\ue034"
    readonly property string play: "\ue037"
    readonly property string linkOff: "\ue16f"
    readonly property string tune: "\ue429"
    readonly property string settings: "\ue8b8"
    readonly property string person: "\ue7fd"
    readonly property string logout: "\ue9ba"
    readonly property string wifi: "\ue63e"
    readonly property string wifiOff: "\ue648"
    readonly property string shield: "\ue9e0"
    readonly property string bluetooth: "\ue1a7"
    readonly property string globe: "\ue80b"
    readonly property string stop: "\ue047"
    readonly property string copy: "\ue14d"
    readonly property string upload: "\ue2c6"
    readonly property string cancel: "\ue5c9"
    readonly property string screenShare: "\ue0e2"
    readonly property string warning: "\ue002"
    readonly property string monitor: "\ue30c"
}
