import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// A labelled slider: "<label>: <value>" above it. The shown value is the one given until the
// user moves the slider; moved(value) carries the new position (the model takes it as the grid
// value it stands for).
ColumnLayout {
    id: root
    property string label          // a Turkish text; empty: no label
    property real value
    property real from
    property real to
    property int divisions: 1
    property string sliderObjectName
    // The read-out of a value (two decimals unless told otherwise).
    property var format: function(v) { return v.toFixed(2) }
    signal moved(real value)
    signal released()

    spacing: 0
    readonly property alias pressed: slider.pressed
    readonly property alias slider: slider

    // Without a label the read-out is shown by whoever places the slider.
    RowLayout {
        spacing: 0
        visible: root.label !== ""
        AppText { text: root.label }
        Label {
            objectName: root.sliderObjectName ? root.sliderObjectName + "-value" : ""
            text: ": " + root.format(root.value)
            textFormat: Text.PlainText
        }
    }
    Slider {
        id: slider
        objectName: root.sliderObjectName
        Layout.fillWidth: true
        from: root.from
        to: root.to
        stepSize: (root.to - root.from) / root.divisions
        snapMode: Slider.SnapAlways
        value: root.value
        Accessible.name: (root.label !== "" ? AppLanguageScope.texts.get(root.label) + " " : "") + root.format(root.value)
        onMoved: root.moved(value)
        onPressedChanged: if (!pressed) root.released()
    }
}
