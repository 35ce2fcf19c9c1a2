import QtQuick

// Glyphs of the built-in Material Icons font used by the control-profile screens (shown with
// AppIcon, or as a button's icon text).
QtObject {
    readonly property string add: "\ue145"
    readonly property string search: "\ue8b6"
    readonly property string clear: "\ue14c"
    readonly property string tune: "\ue429"
    readonly property string moreVert: "\ue5d4"
    readonly property string back: "\ue5c4"
    readonly property string chevronRight: "\ue5cc"
    readonly property string keyboard: "\ue312"
    readonly property string gamepad: "\ue338"
    readonly property string speaker: "\ue050"
    readonly property string copy: "\ue14d"
    readonly property string sort: "\ue164"
}
