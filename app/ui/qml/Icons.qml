pragma Singleton
import QtQuick

// Icons of the application: glyphs of the built-in Material Icons font (shown with AppIcon).
QtObject {
    readonly property string family: "Material Icons"

    readonly property string check: "\ue5ca"
    readonly property string translate: "\ue8e2"
}
