import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The sound of the mouse or the keyboard: the sound, its volume and a preview.
ColumnLayout {
    id: section
    required property ControlProfileEditorModel model
    property bool mouse: true
    readonly property string sound: mouse ? model.mouseSound : model.keyboardSound
    readonly property real volume: mouse ? model.mouseVolume : model.keyboardVolume
    Layout.fillWidth: true
    spacing: 8

    LabeledComboBox {
        Layout.fillWidth: true
        label: section.mouse ? "Fare sesi" : "Klavye sesi"
        boxObjectName: section.mouse ? "editor-mouse-sound" : "editor-keyboard-sound"
        choices: section.mouse ? section.model.mouseSoundChoices : section.model.keyboardSoundChoices
        current: section.sound
        onChosen: function(v) { if (section.mouse) section.model.setMouseSound(v); else section.model.setKeyboardSound(v) }
    }
    SoundVolumeControl {
        Layout.fillWidth: true
        mouse: section.mouse
        volume: section.volume
        enabled: !section.model.saving && section.sound !== "silent"
        onChanged: function(v) { section.model.setVolume(section.mouse, v) }
    }
    Button {
        objectName: section.mouse ? "editor-preview-mouse" : "editor-preview-keyboard"
        flat: true
        enabled: section.sound !== "silent" && section.volume > 0 && !section.model.saving
        text: AppLanguageScope.texts.get("Sesi dinle")
        onClicked: section.model.preview(section.mouse)
    }
}
