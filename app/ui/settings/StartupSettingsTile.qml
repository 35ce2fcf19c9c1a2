import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// Start at login for this copy of the program: the switch, the read's progress, the note about
// another copy's entry, the message line and the refresh button. While `blocked` (the page is
// busy) every pointer input is ignored.
Item {
    id: tile
    property StartupManagerModel startup: null
    property bool blocked: false
    readonly property StartupSettingsTileModel model: tileModel
    readonly property SettingsIcons icons: SettingsIcons {}
    readonly property color errorColor: Material.theme === Material.Dark ? "#F2B8B5" : "#B3261E"

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight
    objectName: "startup-tile"

    StartupSettingsTileModel {
        id: tileModel
        startup: tile.startup
        blocked: tile.blocked
    }

    Column {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 8
        SettingsSwitchRow {
            width: parent.width
            switchObjectName: "windows-startup"
            title: "Windows oturumu açıldığında Quenlo’yu aç"
            subtitle: "Bu Windows kullanıcısı için geçerlidir. Uygulamayı açar; telefon bağlantısını veya kontrolü kendiliğinden başlatmaz. Windows Başlangıç uygulamaları izni de gereklidir."
            on: tileModel.on
            enabled: tileModel.switchEnabled
            onToggled: function(checked) { tileModel.change(checked) }
        }
        ProgressBar {
            objectName: "startup-progress"
            width: parent.width
            indeterminate: true
            visible: tileModel.loading
        }
        AppText {
            objectName: "startup-foreign"
            width: parent.width
            visible: tileModel.foreign
            text: "Başlangıçta farklı bir Quenlo kopyası kayıtlı."
            wrapMode: Text.Wrap
            font.pixelSize: 13
        }
        AppText {
            id: message
            objectName: "startup-message"
            width: parent.width
            visible: tileModel.message !== ""
            text: tileModel.message
            color: tile.errorColor
            wrapMode: Text.Wrap
            font.pixelSize: 13
            // A live region for assistive technology (Qt 6.4 has no announcements of its own).
            Accessible.role: Accessible.AlertMessage
            Accessible.name: shownText
        }
        IconTextButton {
            objectName: "startup-refresh"
            glyph: tile.icons.refresh
            label: "Başlangıç durumunu yenile"
            outlined: true
            enabled: tileModel.refreshEnabled
            onClicked: tileModel.refresh()
        }
    }

    // The page's busy state: the tile stays as it is but takes no pointer input.
    MouseArea {
        anchors.fill: parent
        z: 10
        visible: tile.blocked
        enabled: tile.blocked
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: function(wheel) { wheel.accepted = false }
    }

    AppDialog {
        id: replace
        objectName: "startup-replace"
        modal: true
        // Centred over the window but owned by the tile, so it speaks the page's language.
        anchors.centerIn: Overlay.overlay
        width: Math.min(480, (Overlay.overlay ? Overlay.overlay.width : 528) - 48)
        closePolicy: Popup.CloseOnEscape
        readonly property bool asked: tileModel.confirming
        onAskedChanged: asked ? open() : close()
        header: DialogTitle {
            objectName: "startup-replace-title"
            text: "Başlangıç kaydı değiştirilsin mi?"
        }
        contentItem: AppText {
            text: "Quenlo başlangıç kaydı başka bir kopyaya veya ayara ait. Bu uygulama kopyasıyla değiştirilsin mi?"
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "startup-replace-no"
                flat: true
                // As written: Material's upper case would lose the Turkish dotted capital I.
                font.capitalization: Font.MixedCase
                text: AppLanguageScope.texts.get("Vazgeç")
                onClicked: tileModel.answerReplace(false)
            }
            Button {
                objectName: "startup-replace-yes"
                flat: true
                // As written: Material's upper case would lose the Turkish dotted capital I.
                font.capitalization: Font.MixedCase
                text: AppLanguageScope.texts.get("Bu kopyayı kullan")
                onClicked: tileModel.answerReplace(true)
            }
        }
        onClosed: tileModel.answerReplace(false)
    }
}
