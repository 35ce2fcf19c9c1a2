import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

// A menu entry whose label is an AppText. `current` marks the entry in use with a check.
MenuItem {
    id: control

    // The Turkish text and its placeholder values, as for AppText.
    property string label
    property var values: ({})
    property bool current: false

    Accessible.name: AppLanguageScope.texts.fill(label, values)

    contentItem: Row {
        spacing: 12
        AppIcon {
            glyph: Icons.check
            size: 20
            color: control.Material.accentColor
            opacity: control.current ? 1 : 0
            anchors.verticalCenter: parent.verticalCenter
        }
        AppText {
            objectName: control.objectName ? control.objectName + "-text" : ""
            text: control.label
            values: control.values
            font: control.font
            color: control.enabled ? control.Material.foreground : control.Material.hintTextColor
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
