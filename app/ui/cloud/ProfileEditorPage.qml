import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The local profile editor: nickname and photo, saved with a compare-and-set. Pushed through the
// workspace's navigator; a successful save closes it with the saved profile; back is refused
// while an action runs.
Page {
    id: page
    objectName: "profile-page"
    required property ProfileEditorPageModel model
    readonly property WorkspaceIcons icons: WorkspaceIcons {}
    readonly property QtObject scheme: QuenloTheme.scheme(Material.theme === Material.Dark)

    focus: true
    Component.onDestruction: if (page.model) page.model.detach()

    header: PageHeader {
        title: "Profili düzenle"
        backObjectName: "profile-back"
        backEnabled: !page.model.busy
        onBack: page.model.requestClose()
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(640, flick.width - 32)
            x: (flick.width - width) / 2
            y: 24
            spacing: 12

            // The avatar: the round photo, or the person symbol without one.
            Rectangle {
                objectName: "profile-avatar"
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 96
                implicitHeight: 96
                radius: 48
                color: page.model.hasPhoto ? "transparent" : page.scheme.primaryContainer
                Image {
                    objectName: "profile-avatar-photo"
                    anchors.fill: parent
                    visible: page.model.hasPhoto
                    source: page.model.avatarSource
                    fillMode: Image.PreserveAspectFit
                    smooth: true
                    mipmap: true
                }
                AppIcon {
                    objectName: "profile-avatar-person"
                    anchors.centerIn: parent
                    visible: !page.model.hasPhoto
                    glyph: page.icons.person
                    size: 56
                    color: page.scheme.textOnPrimaryContainer
                }
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 8
                IconTextButton {
                    objectName: "profile-pick-photo"
                    flat: true
                    label: "Fotoğraf seç"
                    enabled: !page.model.busy
                    onClicked: page.model.pickPhoto()
                }
                IconTextButton {
                    objectName: "profile-remove-photo"
                    flat: true
                    visible: page.model.hasPhoto
                    label: "Fotoğrafı kaldır"
                    enabled: !page.model.busy
                    onClicked: page.model.removePhoto()
                }
            }
            AppText {
                objectName: "profile-photo-note"
                Layout.fillWidth: true
                text: "Fotoğraf bu cihazda saklanır. Bulut eşitlemeyle aynı hesaptaki diğer cihazlara da aktarılabilir."
                wrapMode: Text.Wrap
                color: page.scheme.textOnSurfaceVariant
            }

            AppText {
                Layout.topMargin: 8
                text: "Takma ad"
                font.pixelSize: 12
                color: nickname.activeFocus ? page.Material.accentColor : page.scheme.textOnSurfaceVariant
            }
            AppTextField {
                id: nickname
                objectName: "profile-nickname"
                Layout.fillWidth: true
                enabled: !page.model.busy
                text: page.model.name
                inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                Accessible.name: AppLanguageScope.texts.get("Takma ad")
                // The field counts characters: a letter outside the Basic Multilingual Plane is one
                // character here and two units for the save's rule, which decides.
                onTextEdited: {
                    const limited = page.model.limitField(text)
                    if (limited !== text) {
                        const at = Math.min(cursorPosition, limited.length)
                        text = limited
                        cursorPosition = at
                    }
                    page.model.name = text
                }
                Connections {
                    target: page.model
                    function onNameChanged() {
                        if (nickname.text !== page.model.name)
                            nickname.text = page.model.name
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                AppText {
                    objectName: "profile-nickname-hint"
                    Layout.fillWidth: true
                    text: "Boş bırakırsanız cihaz adı kullanılır."
                    wrapMode: Text.Wrap
                    maxLines: 2
                    font.pixelSize: 12
                    color: page.scheme.textOnSurfaceVariant
                }
                Label {
                    objectName: "profile-nickname-counter"
                    Layout.alignment: Qt.AlignTop
                    text: page.model.countField(nickname.text) + "/32"
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: page.scheme.textOnSurfaceVariant
                }
            }
            AppText {
                objectName: "profile-name-note"
                Layout.fillWidth: true
                text: "Yeni bağlantılarda bilgisayarın cihaz listesinde bu adla görünürsünüz."
                wrapMode: Text.Wrap
                color: page.scheme.textOnSurfaceVariant
            }
            AppText {
                objectName: "profile-message"
                Layout.fillWidth: true
                visible: page.model.message !== ""
                text: page.model.message
                wrapMode: Text.Wrap
                color: page.scheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: shownText
            }
            IconTextButton {
                objectName: "profile-repair"
                visible: page.model.unreadable
                enabled: !page.model.busy
                outlined: true
                label: "Bozuk yerel kaydı sıfırla"
                onClicked: page.model.repair()
            }
            IconTextButton {
                objectName: "profile-reload"
                visible: page.model.conflict
                enabled: !page.model.busy
                outlined: true
                label: "Güncel profili yükle"
                onClicked: page.model.reload()
            }
            FilledButton {
                objectName: "profile-save"
                Layout.topMargin: 8
                Layout.alignment: Qt.AlignRight
                enabled: !page.model.busy
                font.capitalization: Font.MixedCase
                // "Fotoğraf hazırlanıyor…" has no English entry: the lookup shows it as written.
                text: AppLanguageScope.texts.get(!page.model.busy ? "Profili kaydet"
                                                 : page.model.preparingPhoto ? "Fotoğraf hazırlanıyor…"
                                                                             : "Kaydediliyor…")
                onClicked: page.model.save()
            }
        }
    }

    AppDialog {
        id: confirm
        objectName: "profile-confirm"
        modal: true
        anchors.centerIn: Overlay.overlay
        width: Math.min(480, page.width - 48)
        closePolicy: Popup.CloseOnEscape
        visible: page.model.dialogKind !== ""
        readonly property bool reloading: page.model.dialogKind === "reload"
        header: DialogTitle {
            objectName: "profile-confirm-title"
            text: confirm.reloading ? "Güncel profil yüklensin mi?" : "Bozuk yerel profil sıfırlansın mı?"
        }
        contentItem: AppText {
            objectName: "profile-confirm-text"
            text: confirm.reloading
                  ? "Bu ekrandaki kaydedilmemiş taslak, güncel kayıtla değiştirilecek."
                  : "Bu cihazdaki okunamayan profil kaydı silinip boş bir kayıt oluşturulacak. Ekrandaki taslağınız ve buluttaki kopya korunur."
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "profile-confirm-no"
                flat: true
                text: AppLanguageScope.texts.get("Vazgeç")
                onClicked: page.model.answerConfirmation(false)
            }
            Button {
                objectName: "profile-confirm-yes"
                flat: true
                text: AppLanguageScope.texts.get(confirm.reloading ? "Güncel kaydı yükle" : "Yerel kaydı sıfırla")
                onClicked: page.model.answerConfirmation(true)
            }
        }
        onRejected: page.model.answerConfirmation(false)
        // The keys go back to the page (Escape is the page stack's back).
        onClosed: Qt.callLater(page.forceActiveFocus)
    }
}
