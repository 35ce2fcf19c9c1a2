import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quenlo.Ui

// The volume of the mouse or keyboard sound. While dragged it shows a local draft and commits at
// the end of the drag; a keyboard step commits at once.
ProfileSlider {
    id: control
    property bool mouse: true
    property real volume: 1
    property bool committing: false
    signal changed(real value)

    property real draft: volume
    onVolumeChanged: draft = volume
    onMouseChanged: draft = volume

    label: mouse ? "Fare ses düzeyi" : "Klavye ses düzeyi"
    sliderObjectName: mouse ? "sound-volume-mouse" : "sound-volume-keyboard"
    value: draft
    from: 0
    to: 1
    divisions: 20
    format: function(v) { return Math.round(v * 100) + "%" }
    onMoved: function(v) {
        if (!enabled)
            return
        draft = v
        if (!pressed)
            finish(v)
    }
    onReleased: if (enabled) finish(draft)

    function finish(v) {
        if (committing)
            return
        committing = true
        control.changed(v)
        committing = false
        draft = volume
    }
}
