import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The phone settings manager: the account's phones as last synchronised, a draft per phone and
// its delivery. Pushed through the workspace's navigator; back is refused while an action runs.
Page {
    id: page
    objectName: "devices-page"
    required property ControlDevicesPageModel model
    readonly property ControlIcons icons: ControlIcons {}
    readonly property QtObject scheme: QuenloTheme.scheme(Material.theme === Material.Dark)

    focus: true
    Component.onDestruction: if (page.model) page.model.detach()

    // An action takes the keyboard focus away from whatever control started it.
    Connections {
        target: page.model
        function onStateChanged() { if (page.model.busy) page.forceActiveFocus() }
        function onScrollToTop() { Qt.callLater(page.scrollUp) }
    }
    function scrollUp() {
        if (list.contentY !== list.originY)
            scroll.createObject(page, { target: list }).start()
    }
    Component {
        id: scroll
        NumberAnimation {
            property: "contentY"
            to: list.originY
            duration: 180
            easing.type: Easing.OutCubic
        }
    }

    header: PageHeader {
        title: "Telefon ayarlarını yönet"
        backObjectName: "devices-back"
        backEnabled: !page.model.busy
        onBack: page.model.requestClose()
    }

    ListView {
        id: list
        objectName: "devices-list"
        anchors.fill: parent
        clip: true
        model: page.model.devices
        spacing: 12
        bottomMargin: 24
        ScrollBar.vertical: ScrollBar {}

        header: ColumnLayout {
            width: Math.min(720, list.width - 32)
            x: (list.width - width) / 2
            spacing: 12

            Item { Layout.preferredHeight: 4 }
            Label {
                objectName: "devices-explanation"
                Layout.fillWidth: true
                text: "Telefonda Ayarlar / Bulut eşitleme / Telefon ayarlarını yönet bölümünü açıp eşitleyin. Burada hedef telefonu seçin. Yerel kayıt ve hesaba gönderim durumu ayrı gösterilir."
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
            }
            AppText {
                objectName: "devices-offline"
                Layout.fillWidth: true
                visible: !page.model.online
                text: "Çevrimdışı • yalnız yerel kayıtlar ve taslaklar kullanılabilir."
                wrapMode: Text.Wrap
                color: page.scheme.textOnSurfaceVariant
            }
            AppText {
                objectName: "devices-message"
                Layout.fillWidth: true
                visible: page.model.message !== ""
                text: page.model.message
                wrapMode: Text.Wrap
                color: page.scheme.error
                // Qt 6.4 has no announcements: the line carries an alert role and its text.
                Accessible.role: Accessible.AlertMessage
                Accessible.name: shownText
            }
            IconTextButton {
                objectName: "devices-reset"
                visible: page.model.unreadable
                enabled: !page.model.busy
                flat: true
                label: "Bozuk yerel kaydı sıfırla"
                onClicked: page.model.resetCache()
            }
            AppText {
                objectName: "devices-notice"
                Layout.fillWidth: true
                visible: page.model.notice !== ""
                text: page.model.notice
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: shownText
            }
            FilledButton {
                id: refreshButton
                objectName: "devices-refresh"
                enabled: !page.model.busy
                font.capitalization: Font.MixedCase
                // Both labels are shown as written, in every language.
                Accessible.name: refreshLabel.text
                contentItem: RowLayout {
                    spacing: 8
                    AppIcon {
                        glyph: "\ue627"
                        size: 18
                        color: refreshButton.textColor
                    }
                    Label {
                        id: refreshLabel
                        objectName: "devices-refresh-label"
                        text: page.model.online ? "Telefon listesini yenile" : "Yerel kaydı yenile"
                        textFormat: Text.PlainText
                        font.pixelSize: 14
                        font.weight: Font.Medium
                        color: refreshButton.textColor
                    }
                }
                onClicked: page.model.refresh()
            }
            ProgressBar {
                objectName: "devices-progress"
                Layout.fillWidth: true
                visible: page.model.busy
                indeterminate: true
            }
            AppText {
                objectName: "devices-empty"
                Layout.fillWidth: true
                visible: !page.model.busy && page.model.devices.length === 0
                text: "Henüz eşitlenmiş telefon kaydı yok."
                wrapMode: Text.Wrap
            }
            Item { Layout.preferredHeight: 4 }
        }

        delegate: Pane {
            id: card
            required property var modelData
            required property int index
            objectName: "devices-card-" + index
            width: Math.min(720, list.width - 32)
            x: (list.width - width) / 2
            padding: 16
            Material.elevation: 1
            background: Rectangle {
                radius: QuenloTheme.cornerRadius
                color: page.scheme.surfaceVariant
            }

            ColumnLayout {
                width: parent.width
                spacing: 6
                Label {
                    objectName: card.objectName + "-name"
                    Layout.fillWidth: true
                    text: card.modelData.name
                    textFormat: Text.PlainText
                    font.pixelSize: 18
                    font.weight: Font.Medium
                    elide: Text.ElideRight
                    color: page.scheme.textOnSurfaceVariant
                }
                AppText {
                    objectName: card.objectName + "-id"
                    text: "Cihaz etiketi: {value1}"
                    values: ({ value1: card.modelData.shortId })
                    color: page.scheme.textOnSurfaceVariant
                }
                AppText {
                    objectName: card.objectName + "-layout"
                    Layout.fillWidth: true
                    text: "Son eşitlenen düzen: {value1}"
                    values: ({ value1: AppLanguageScope.texts.get(card.modelData.layout) })
                    wrapMode: Text.Wrap
                    color: page.scheme.textOnSurfaceVariant
                }
                AppText {
                    objectName: card.objectName + "-offer"
                    Layout.fillWidth: true
                    visible: card.modelData.hasOffer
                    text: "Öneri bekliyor • {value1}"
                    values: ({ value1: card.modelData.offerSource })
                    overflow: Text.ElideRight
                    color: page.scheme.textOnSurfaceVariant
                }
                AppText {
                    objectName: card.objectName + "-draft"
                    Layout.fillWidth: true
                    visible: card.modelData.hasDraft
                    text: "Bu bilgisayarda taslak var • eşitleme bekliyor"
                    wrapMode: Text.Wrap
                    color: page.scheme.textOnSurfaceVariant
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    IconTextButton {
                        objectName: card.objectName + "-edit"
                        outlined: true
                        glyph: page.icons.tune
                        label: "Hedef telefon ayarlarını düzenle"
                        enabled: !page.model.busy && !page.model.editing
                        onClicked: page.model.edit(card.modelData.id)
                    }
                    IconTextButton {
                        objectName: card.objectName + "-deliver"
                        visible: card.modelData.hasDraft
                        flat: true
                        label: "Bekleyen öneriyi gönder"
                        enabled: !page.model.busy
                        onClicked: page.model.deliver(card.modelData.id)
                    }
                    IconTextButton {
                        objectName: card.objectName + "-discard"
                        visible: card.modelData.hasDraft
                        flat: true
                        label: "Yerel taslağı bırak"
                        enabled: !page.model.busy
                        onClicked: page.model.discard(card.modelData.id)
                    }
                }
            }
        }
    }

    AppDialog {
        id: confirm
        objectName: "devices-confirm"
        modal: true
        anchors.centerIn: Overlay.overlay
        width: Math.min(480, page.width - 48)
        closePolicy: Popup.CloseOnEscape
        visible: page.model.dialogKind !== ""
        readonly property bool discarding: page.model.dialogKind === "discard"
        header: DialogTitle {
            objectName: "devices-confirm-title"
            text: confirm.discarding ? "Yerel taslak bırakılsın mı?" : "Bozuk yerel kayıt sıfırlansın mı?"
        }
        contentItem: AppText {
            objectName: "devices-confirm-text"
            text: confirm.discarding
                  ? "Bu bilgisayardaki gönderilmemiş ayar taslağı silinir. Hesaba daha önce gönderilmiş öneriler korunur."
                  : "Bu cihazdaki okunamayan telefon listesi ve gönderilmemiş taslaklar silinir. Hesaptaki telefon ayarları korunur."
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "devices-confirm-no"
                flat: true
                text: AppLanguageScope.texts.get("Vazgeç")
                onClicked: page.model.answerConfirmation(false)
            }
            FilledButton {
                objectName: "devices-confirm-yes"
                text: AppLanguageScope.texts.get(confirm.discarding ? "Taslağı bırak" : "Yerel kaydı sıfırla")
                onClicked: page.model.answerConfirmation(true)
            }
        }
        onRejected: page.model.answerConfirmation(false)
        // The keys go back to the page (Escape is the page stack's back).
        onClosed: Qt.callLater(page.forceActiveFocus)
    }
}
