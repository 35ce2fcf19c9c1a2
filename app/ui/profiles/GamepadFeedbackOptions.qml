import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// Local touch feedback, game vibration and its strength (shown only while vibration is on).
ColumnLayout {
    id: root
    required property ControlProfileEditorModel editor
    spacing: 4

    component SwitchRow: RowLayout {
        id: row
        property string title
        property string subtitle
        property alias checked: toggle.checked
        property alias switchObjectName: toggle.objectName
        signal toggled(bool on)
        Layout.fillWidth: true
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            AppText { Layout.fillWidth: true; text: row.title }
            AppText {
                Layout.fillWidth: true
                text: row.subtitle
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: QuenloTheme.scheme(Material.theme === Material.Dark).secondaryText
            }
        }
        Switch {
            id: toggle
            Accessible.name: AppLanguageScope.texts.get(row.title)
            onToggled: row.toggled(checked)
        }
    }

    SwitchRow {
        switchObjectName: "gamepad-touch-feedback"
        title: "Yerel dokunuş titreşimi"
        subtitle: "Android sistem ayarları izin verirse tuş ve tetik dokunuşunda kısa titreşim verir. Oyundan gelen titreşim değildir."
        checked: root.editor.touchFeedback
        onToggled: function(on) { root.editor.setTouchFeedback(on) }
    }
    SwitchRow {
        switchObjectName: "gamepad-game-feedback"
        title: "Oyun titreşimi"
        subtitle: "Destekleyen oyunlardan gelen titreşimi telefona iletir. His, telefonun donanımına göre değişebilir."
        checked: root.editor.gameFeedback
        onToggled: function(on) { root.editor.setGameFeedback(on) }
    }
    AppText {
        visible: root.editor.gameFeedback
        text: "Titreşim gücü: {value1}%"
        values: ({ value1: String(Math.round(root.editor.feedbackStrength * 100)) })
    }
    ProfileSlider {
        Layout.fillWidth: true
        visible: root.editor.gameFeedback
        sliderObjectName: "gamepad-feedback-strength"
        value: root.editor.feedbackStrength
        from: 0.1
        to: 1.0
        divisions: 9
        format: function(v) { return Math.round(v * 100) + "%" }
        onMoved: function(v) { root.editor.setFeedbackStrength(v) }
    }
}
