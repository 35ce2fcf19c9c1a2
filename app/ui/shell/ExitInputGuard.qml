import QtQuick
import Quenlo.Ui

// The two layers the app root puts inside DesktopExitScope: while the safe exit runs, one absorbs
// every input event of the window (its pop-ups and dialogs too) and the other takes the keyboard
// focus away, so nothing on screen reacts until the exit ends. When it ends without exiting (a
// clean-up failed), the item that had the focus gets it back and input works again.
Item {
    id: guard
    default property alias content: layer.data
    readonly property bool exiting: DesktopExitScope.controller !== null && DesktopExitScope.controller.exiting
    property Item focusBefore: null

    Item {
        id: layer
        anchors.fill: parent
    }

    // Pointer absorber: swallows every input event of the window (pop-ups included) while exiting.
    ExitInputAbsorber {
        objectName: "exit-input-absorber"
        active: guard.exiting
    }

    // Focus remover: holds the active focus while exiting and swallows every key.
    Item {
        id: focusSink
        objectName: "exit-focus-sink"
        Keys.onPressed: (event) => { event.accepted = true }
        Keys.onReleased: (event) => { event.accepted = true }
        Keys.onShortcutOverride: (event) => { event.accepted = true }
    }

    onExitingChanged: {
        const window = guard.Window.window
        if (exiting) {
            guard.focusBefore = window ? window.activeFocusItem : null
            focusSink.forceActiveFocus()
        } else {
            const before = guard.focusBefore
            guard.focusBefore = null
            if (focusSink.activeFocus && before && before.visible && before.enabled)
                before.forceActiveFocus()
        }
    }
}
