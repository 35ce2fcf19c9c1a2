import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// One profile of the list: its name, layout and appearance, and its options menu. A tap edits.
ItemDelegate {
    id: card
    required property var modelData
    required property int index
    required property ControlProfilesPageModel pageModel
    readonly property ControlIcons icons: ControlIcons {}
    objectName: "profiles-card-" + index

    Accessible.name: modelData.name
    onClicked: if (!pageModel.busy) pageModel.choose(modelData.id, "edit")

    background: Rectangle {
        radius: 8
        color: card.Material.theme === Material.Dark ? "#2C2C2C" : "#F3F3F3"
        border.color: card.hovered ? card.Material.accentColor : "transparent"
    }

    contentItem: RowLayout {
        spacing: 16
        AppIcon { glyph: card.icons.tune; color: card.Material.accentColor }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: card.objectName + "-name"
                Layout.fillWidth: true
                text: card.modelData.name
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 16
            }
            Label {
                Layout.fillWidth: true
                text: card.modelData.layout + " • " + card.modelData.appearance
                textFormat: Text.PlainText
                color: QuenloTheme.scheme(card.Material.theme === Material.Dark).secondaryText
            }
        }
        ToolButton {
            objectName: card.objectName + "-menu"
            enabled: !card.pageModel.busy && !card.pageModel.dialogOpen
            contentItem: AppIcon { glyph: card.icons.moreVert }
            ToolTip.visible: hovered
            ToolTip.text: AppLanguageScope.texts.get("Profil seçenekleri")
            Accessible.name: AppLanguageScope.texts.get("Profil seçenekleri")
            onClicked: menu.open()
            AppMenu {
                id: menu
                objectName: card.objectName + "-options"
                Repeater {
                    model: [
                        { value: "edit", text: "Ayarları düzenle" },
                        { value: "details", text: "Ayarları incele" },
                        { value: "rename", text: "Adı değiştir" },
                        { value: "update", text: "Mevcut ayarlarla güncelle" },
                        { value: "delete", text: "Profili sil" }
                    ]
                    AppMenuItem {
                        required property var modelData
                        objectName: card.objectName + "-" + modelData.value
                        label: modelData.text
                        onTriggered: card.pageModel.choose(card.modelData.id, modelData.value)
                    }
                }
            }
        }
    }
}
