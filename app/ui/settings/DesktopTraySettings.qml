import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The tray icon, close-to-tray and "hide to tray now", over the one tray controller; everything
// shown is the controller's. While `blocked` (the page is busy) every pointer input is ignored.
Item {
    id: tray
    property QtObject controller: null
    property bool blocked: false
    readonly property DesktopTraySettingsModel model: trayModel
    readonly property SettingsIcons icons: SettingsIcons {}

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight
    objectName: "tray-settings"

    DesktopTraySettingsModel {
        id: trayModel
        controller: tray.controller
        blocked: tray.blocked
    }

    Column {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 8
        SettingsSwitchRow {
            width: parent.width
            switchObjectName: "tray-enabled"
            title: "Sistem tepsisi simgesini göster"
            subtitle: "Simgeye dokunarak pencereyi açabilir, menüsünden güvenli çıkış yapabilirsiniz."
            on: trayModel.iconOn
            enabled: trayModel.iconEnabled
            onToggled: function(checked) { trayModel.setIcon(checked) }
        }
        SettingsSwitchRow {
            width: parent.width
            switchObjectName: "close-to-tray"
            title: "Kapatınca sistem tepsisine gizle"
            subtitle: "X düğmesi uygulamayı kapatmaz. Telefon bağlantıları çalışmayı sürdürür. Çıkmak için tepsi menüsünü kullanın."
            on: trayModel.closeToTrayOn
            enabled: trayModel.closeToTrayEnabled
            onToggled: function(checked) { trayModel.setCloseToTray(checked) }
        }
        IconTextButton {
            objectName: "tray-hide-now"
            glyph: tray.icons.minimize
            label: "Şimdi tepsiye gizle"
            outlined: true
            enabled: trayModel.hideEnabled
            onClicked: trayModel.hideNow()
        }
        AppText {
            objectName: "tray-status"
            width: parent.width
            visible: trayModel.status !== ""
            text: trayModel.status
            wrapMode: Text.Wrap
            font.pixelSize: 13
            // A live region for assistive technology (Qt 6.4 has no announcements of its own).
            Accessible.role: Accessible.AlertMessage
            Accessible.name: shownText
        }
    }

    // The page's busy state: the controls stay as they are but take no pointer input.
    MouseArea {
        anchors.fill: parent
        z: 10
        visible: tray.blocked
        enabled: tray.blocked
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: function(wheel) { wheel.accepted = false }
    }
}
