import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// Stick sensitivity and inversion; every control hands the change to the editor.
ColumnLayout {
    id: root
    required property ControlProfileEditorModel editor
    spacing: 4

    ProfileSlider {
        Layout.fillWidth: true
        label: "Analog hassasiyeti"
        sliderObjectName: "gamepad-sensitivity"
        value: root.editor.sensitivity
        from: 0.5
        to: 2.5
        divisions: 16
        format: function(v) { return v.toFixed(2) + "×" }
        onMoved: function(v) { root.editor.setSensitivity(v) }
    }
    Switch {
        objectName: "gamepad-invert-left"
        checked: root.editor.invertLeftY
        text: AppLanguageScope.texts.get("Sol analog Y yönünü ters çevir")
        onToggled: root.editor.setInvertLeftY(checked)
    }
    Switch {
        objectName: "gamepad-invert-right"
        checked: root.editor.invertRightY
        text: AppLanguageScope.texts.get("Sağ analog Y yönünü ters çevir")
        onToggled: root.editor.setInvertRightY(checked)
    }
    Button {
        objectName: "gamepad-analog-reset"
        flat: true
        text: AppLanguageScope.texts.get("Analog hassasiyetini ve yönleri sıfırla")
        onClicked: root.editor.resetAnalog()
    }
}
