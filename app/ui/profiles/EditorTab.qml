import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// One tab of the profile editor: a scrolling list that starts with the notice, the saving hint,
// the result of the last save (and, after a conflict, the copy button) and the preview status,
// then the tab's own controls.
Flickable {
    id: tab
    required property ControlProfileEditorModel model
    default property alias controls: column.data
    readonly property ControlIcons icons: ControlIcons {}

    contentHeight: intro.implicitHeight + column.implicitHeight + 48
    clip: true
    ScrollBar.vertical: ScrollBar {}

    ColumnLayout {
        id: intro
        x: 16
        y: 16
        width: tab.width - 32
        spacing: 8
        Label {
            objectName: tab.objectName + "-notice"
            Layout.fillWidth: true
            visible: tab.model.hasNotice
            text: tab.model.notice
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        AppText {
            Layout.fillWidth: true
            text: "Kaydetmek etkin kontrol ayarlarını değiştirmez. Telefonda profili ayrıca uygulayın."
            wrapMode: Text.Wrap
            color: QuenloTheme.scheme(Material.theme === Material.Dark).secondaryText
        }
        AppText {
            objectName: tab.objectName + "-message"
            Layout.fillWidth: true
            visible: tab.model.message !== ""
            text: tab.model.message
            wrapMode: Text.Wrap
            color: Material.color(Material.Red)
            Accessible.role: Accessible.AlertMessage
            Accessible.name: AppLanguageScope.texts.get(tab.model.message)
        }
        Button {
            objectName: tab.objectName + "-copy"
            visible: tab.model.conflict
            enabled: !tab.model.saving
            flat: true
            text: AppLanguageScope.texts.get("Taslağı kopya olarak kaydet")
            onClicked: tab.model.save(true)
        }
        Label {
            objectName: tab.objectName + "-preview-status"
            Layout.fillWidth: true
            visible: tab.model.previewStatus !== ""
            text: tab.model.previewStatus
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
    }
    ColumnLayout {
        id: column
        x: 16
        y: intro.y + intro.implicitHeight + 16
        width: tab.width - 32
        spacing: 12
    }
}
