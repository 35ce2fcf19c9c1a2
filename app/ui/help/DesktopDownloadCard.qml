import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The download card: one row that opens the download page, a copy button, and the card's last
// error notice below it.
ColumnLayout {
    id: card

    property DesktopDownloadCardModel model: null

    spacing: 6

    Connections {
        target: card.model
        function onNotice(text, values) {
            const messenger = card.SnackBarMessenger.messenger
            if (messenger)
                messenger.show(text, values)
        }
    }

    Pane {
        Layout.fillWidth: true
        Material.elevation: 1
        padding: 0
        ItemDelegate {
            id: row
            objectName: "download-card-open"
            anchors.left: parent.left
            anchors.right: parent.right
            enabled: card.model !== null && card.model.hasSite && !card.model.opening
            onClicked: card.model.open()
            Accessible.name: AppLanguageScope.texts.get(card.model && card.model.opening ? "Site açılıyor…" : (card.model ? card.model.title : ""))
            contentItem: RowLayout {
                spacing: 16
                AppIcon { glyph: Icons.download; opacity: row.enabled ? 1 : 0.5 }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    AppText {
                        objectName: "download-card-title"
                        Layout.fillWidth: true
                        text: card.model && card.model.opening ? "Site açılıyor…" : (card.model ? card.model.title : "")
                        font.pixelSize: 15
                        font.weight: Font.Medium
                        wrapMode: Text.WordWrap
                    }
                    AppText {
                        objectName: "download-card-subtitle"
                        Layout.fillWidth: true
                        text: card.model && card.model.hasSite ? "{host} · Kurulum ve indirmeler" : "Kurulum ve indirmeler"
                        values: ({ host: card.model ? card.model.host : "" })
                        opacity: 0.7
                        wrapMode: Text.WordWrap
                    }
                }
                ToolButton {
                    objectName: "download-card-copy"
                    enabled: card.model !== null && card.model.hasSite
                    text: Icons.copy
                    font.family: Icons.family
                    font.pixelSize: 20
                    onClicked: card.model.copy()
                    ToolTip.visible: hovered
                    ToolTip.text: AppLanguageScope.texts.get("Site adresini kopyala")
                    Accessible.name: AppLanguageScope.texts.get("Site adresini kopyala")
                }
            }
        }
        implicitHeight: row.implicitHeight
    }
    AppText {
        objectName: "download-card-message"
        Layout.fillWidth: true
        visible: card.model !== null && card.model.message.length > 0
        text: card.model ? card.model.message : ""
        values: card.model ? card.model.messageValues : ({})
        color: Material.color(Material.Red, Material.theme === Material.Dark ? Material.Shade300 : Material.Shade700)
        wrapMode: Text.WordWrap
        Accessible.role: Accessible.AlertMessage
    }
}
