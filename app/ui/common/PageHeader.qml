import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The app bar of a pushed page: a back arrow and the title (a Turkish text shown through appText).
ToolBar {
    id: bar
    property string title
    property bool backEnabled: true
    property string backObjectName: ""
    signal back()
    readonly property ControlIcons icons: ControlIcons {}

    Material.elevation: 2
    RowLayout {
        anchors.fill: parent
        spacing: 8
        ToolButton {
            objectName: bar.backObjectName
            enabled: bar.backEnabled
            Accessible.name: AppLanguageScope.texts.get("Geri")
            contentItem: AppIcon { glyph: bar.icons.back; color: bar.Material.foreground }
            onClicked: bar.back()
        }
        AppText {
            Layout.fillWidth: true
            text: bar.title
            overflow: Text.ElideRight
            font.pixelSize: 20
        }
    }
}
