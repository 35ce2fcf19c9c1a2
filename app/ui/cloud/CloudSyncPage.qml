import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// Cloud sync: the local profile and the control profiles against their cloud copies, each section
// on its own button, a conflict compared side by side until a side is chosen; the automatic-sync
// switch and the entries to the statistics and phone settings screens. Pushed by the workspace's
// page navigator; back and Escape go through it.
Page {
    id: page
    objectName: "cloud-sync-page"
    required property CloudSyncPageModel model
    readonly property var scheme: QuenloTheme.scheme(Material.theme === Material.Dark)

    function goBack() {
        const view = page.StackView.view
        if (view && typeof view.goBack === "function")
            view.goBack()
        else
            page.model.requestClose()
    }

    header: PageHeader {
        title: "Bulut eşitleme"
        backObjectName: "cloud-sync-back"
        onBack: page.goBack()
    }

    Flickable {
        id: flick
        objectName: "cloud-sync-list"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(720, flick.width - 32)
            x: (flick.width - width) / 2
            y: 24
            spacing: 16

            AppText {
                Layout.fillWidth: true
                text: "Aynı hesapla Windows ve Android arasında takma adınızı, profil fotoğrafınızı ve kayıtlı kontrol profillerinizi aktarın. Eşitleme düğmeleri seçtiğiniz kayıtları hesabınıza özel bulut alanına gönderir veya oradan alır."
                wrapMode: Text.Wrap
            }
            AppText {
                Layout.fillWidth: true
                text: "Farklı iki dolu kopya varsa seçim istenir. Alınan kontrol profilleri etkin kontrole kendiliğinden uygulanmaz."
                wrapMode: Text.Wrap
                color: page.scheme.textOnSurfaceVariant
            }
            ColumnLayout {
                Layout.fillWidth: true
                visible: page.model.busy
                spacing: 4
                ProgressBar {
                    objectName: "cloud-sync-progress"
                    Layout.fillWidth: true
                    indeterminate: true
                }
                AppText { text: "Eşitleniyor…" }
            }
            AppText {
                objectName: "cloud-sync-message"
                Layout.fillWidth: true
                visible: page.model.message !== ""
                text: page.model.message
                wrapMode: Text.Wrap
                color: page.scheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: shownText
            }

            CloudSyncEntry {
                objectName: "cloud-sync-usage"
                Layout.fillWidth: true
                glyph: "\ue24b"
                title: "Hesap istatistikleri"
                subtitle: "Cihaz toplamları, ilk aktarım ve ortak sıfırlama"
                enabled: !page.model.busy
                onClicked: page.model.openUsage()
            }
            CloudSyncEntry {
                objectName: "cloud-sync-devices"
                Layout.fillWidth: true
                glyph: "\ue326"
                title: "Telefon ayarlarını yönet"
                subtitle: "Bu telefonu kaydet veya hedef telefona ayar öner"
                enabled: !page.model.busy
                onClicked: page.model.openControlDevices()
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    AppText {
                        Layout.fillWidth: true
                        text: "Otomatik eşitleme"
                        font.pixelSize: 16
                    }
                    Label {
                        objectName: "cloud-sync-auto-subtitle"
                        Layout.fillWidth: true
                        text: page.model.automaticSubtitle
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: page.scheme.textOnSurfaceVariant
                    }
                }
                Switch {
                    id: automatic
                    objectName: "cloud-sync-auto"
                    enabled: !page.model.busy
                    checked: page.model.automatic
                    Accessible.name: AppLanguageScope.texts.get("Otomatik eşitleme")
                    onToggled: {
                        const wanted = checked
                        // The switch shows the stored value; the model changes it on success.
                        checked = Qt.binding(() => page.model.automatic)
                        page.model.changeAutomatic(wanted)
                    }
                }
            }

            CloudSyncSectionCard {
                objectName: "cloud-sync-profile"
                Layout.fillWidth: true
                section: page.model.profile
                busy: page.model.busy
                onSyncRequested: page.model.synchronize("profile")
                onChoiceRequested: (useLocal) => page.model.choose("profile", useLocal)
            }
            CloudSyncSectionCard {
                objectName: "cloud-sync-controls"
                Layout.fillWidth: true
                section: page.model.controls
                busy: page.model.busy
                onSyncRequested: page.model.synchronize("controls")
                onChoiceRequested: (useLocal) => page.model.choose("controls", useLocal)
            }
        }
    }

    // The confirmation follows the model (opened and closed only here, so no binding breaks).
    Connections {
        target: page.model
        function onStateChanged() {
            if (page.model.dialog !== "" && !dialog.visible)
                dialog.open()
            else if (page.model.dialog === "" && dialog.visible)
                dialog.close()
        }
    }

    AppDialog {
        id: dialog
        objectName: "cloud-sync-dialog"
        modal: true
        anchors.centerIn: Overlay.overlay
        width: Math.min(480, page.width - 48)
        height: Math.min(implicitHeight, page.height - 48)
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        header: DialogTitle {
            objectName: "cloud-sync-dialog-title"
            text: "Hangi kopya kullanılsın?"
        }
        contentItem: Flickable {
            implicitHeight: dialogText.implicitHeight
            contentHeight: dialogText.implicitHeight
            clip: true
            Label {
                id: dialogText
                objectName: "cloud-sync-dialog-text"
                width: parent.width
                text: page.model.dialogText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
            }
        }
        footer: DialogButtonBox {
            Button {
                objectName: "cloud-sync-dialog-no"
                flat: true
                font.capitalization: Font.MixedCase
                text: AppLanguageScope.texts.get("Vazgeç")
                onClicked: page.model.answerDialog(false)
            }
            FilledButton {
                objectName: "cloud-sync-dialog-yes"
                font.capitalization: Font.MixedCase
                text: AppLanguageScope.texts.get("Seçimi uygula")
                onClicked: page.model.answerDialog(true)
            }
        }
        // Escape or a click outside counts as no.
        onClosed: {
            if (page.model.dialog !== "")
                page.model.answerDialog(false)
        }
    }
}
