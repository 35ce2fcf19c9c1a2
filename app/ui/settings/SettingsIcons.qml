import QtQuick

// Glyphs of the built-in Material Icons font used by the Settings page and its controls.
QtObject {
    readonly property string soundWave: "\ue1b8"
    readonly property string help: "\ue8fd"
    readonly property string update: "\ue923"
    readonly property string cloudSync: "\ueb5a"
    readonly property string password: "\uf042"
    readonly property string checkCircle: "\ue86c"
    readonly property string check: "\ue5ca"
    readonly property string link: "\ue157"
    readonly property string deleteForever: "\ue92b"
    readonly property string key: "\ue73c"
    readonly property string refresh: "\ue5d5"
    readonly property string minimize: "\ue931"
    readonly property string person: "\ue7fd"
    readonly property string chevronRight: "\ue5cc"
}
