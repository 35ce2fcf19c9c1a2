import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The account's control profiles: list, search and sort, create, rename, update, delete, edit
// and review. Pushed on the workspace's page navigator; leaving returns no profile and is refused
// while a load or save runs.
Page {
    id: page
    required property ControlProfilesPageModel model
    signal closed()
    readonly property ControlIcons icons: ControlIcons {}

    focus: true
    Keys.onEscapePressed: page.leave()

    function leave() {
        // Over a page navigator the navigator asks the model, which closes itself when it agrees.
        const view = page.StackView.view
        if (view && view.navigator) {
            view.navigator.back()
            return
        }
        if (!page.model.requestClose())
            return
        if (StackView.view && StackView.view.currentItem === page)
            StackView.view.pop()
        page.closed()
    }

    Connections {
        target: page.model
        function onNotice(text, durationMs) {
            const messenger = SnackBarMessenger.messenger
            if (messenger)
                messenger.show(text, {}, durationMs)
        }
        function onDetailsRequested(summary) {
            if (page.StackView.view)
                page.StackView.view.push(detailsPage, { model: summary })
        }
        function onEditorOpened(editor) {
            if (page.StackView.view)
                page.StackView.view.push(editorPage, { model: editor })
            else
                page.model.editorClosed()
        }
    }

    header: PageHeader {
        title: "Kontrol profilleri"
        backObjectName: "profiles-back"
        onBack: page.leave()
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
            spacing: 16

            AppText {
                Layout.fillWidth: true
                text: "Profilleri bu bilgisayarda düzenleyin. Telefonda bulut eşitlemesini yapıp profili ayrıca uygulayın. Burada kaydetmek telefondaki etkin kontrolü değiştirmez."
                wrapMode: Text.Wrap
            }
            FilledButton {
                objectName: "profiles-create"
                enabled: page.model.canCreate
                text: "+  " + AppLanguageScope.texts.get("Mevcut ayarlardan profil oluştur")
                onClicked: page.model.create()
            }
            RowLayout {
                Layout.fillWidth: true
                visible: page.model.loaded && page.model.profileCount > 0
                AppTextField {
                    id: search
                    objectName: "profiles-search"
                    Layout.fillWidth: true
                    maximumLength: 64
                    enabled: !page.model.busy && !page.model.dialogOpen
                    placeholderText: AppLanguageScope.texts.get("Profil adı ara")
                    leftPadding: 40
                    text: page.model.search
                    onTextEdited: page.model.search = text
                    AppIcon {
                        glyph: page.icons.search
                        anchors.left: parent.left
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.leftMargin: 8
                        color: QuenloTheme.scheme(Material.theme === Material.Dark).secondaryText
                    }
                    ToolButton {
                        objectName: "profiles-search-clear"
                        visible: search.text !== ""
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        contentItem: AppIcon { glyph: page.icons.clear }
                        ToolTip.visible: hovered
                        ToolTip.text: AppLanguageScope.texts.get("Profil aramasını temizle")
                        Accessible.name: AppLanguageScope.texts.get("Profil aramasını temizle")
                        onClicked: page.model.search = ""
                    }
                }
                ToolButton {
                    objectName: "profiles-sort"
                    enabled: !page.model.busy && !page.model.dialogOpen
                    contentItem: AppIcon { glyph: page.icons.sort }
                    ToolTip.visible: hovered
                    ToolTip.text: AppLanguageScope.texts.get("Profil sıralaması")
                    Accessible.name: AppLanguageScope.texts.get("Profil sıralaması")
                    onClicked: sortMenu.open()
                    AppMenu {
                        id: sortMenu
                        objectName: "profiles-sort-menu"
                        AppMenuItem {
                            objectName: "profiles-sort-saved"
                            label: "Kaydedilme sırası"
                            current: !page.model.sortByName
                            onTriggered: page.model.sortByName = false
                        }
                        AppMenuItem {
                            objectName: "profiles-sort-name"
                            label: "Ada göre A–Z"
                            current: page.model.sortByName
                            onTriggered: page.model.sortByName = true
                        }
                    }
                }
            }
            AppText {
                objectName: "profiles-count"
                visible: page.model.loaded && page.model.profileCount > 0
                text: "{value1} / {value2} profil"
                values: ({ value1: String(page.model.visibleProfiles.length), value2: String(page.model.profileCount) })
            }
            RowLayout {
                visible: page.model.loaded && page.model.profileCount > 0 && page.model.visibleProfiles.length === 0
                AppText { objectName: "profiles-no-match"; text: "Bu aramaya uygun profil yok." }
                Button {
                    objectName: "profiles-no-match-clear"
                    flat: true
                    enabled: !page.model.busy
                    text: AppLanguageScope.texts.get("Aramayı temizle")
                    onClicked: page.model.search = ""
                }
            }
            ProgressBar {
                objectName: "profiles-progress"
                Layout.fillWidth: true
                visible: page.model.busy
                indeterminate: true
            }
            RowLayout {
                Layout.fillWidth: true
                visible: page.model.error !== ""
                AppText {
                    objectName: "profiles-error"
                    Layout.fillWidth: true
                    text: page.model.error
                    wrapMode: Text.Wrap
                    color: Material.color(Material.Red)
                }
                Button {
                    objectName: "profiles-reload"
                    flat: true
                    enabled: !page.model.busy
                    text: AppLanguageScope.texts.get("Yeniden yükle")
                    onClicked: page.model.load()
                }
            }
            AppText {
                objectName: "profiles-empty"
                visible: page.model.loaded && page.model.profileCount === 0
                text: "Henüz kontrol profili yok."
            }
            Repeater {
                model: page.model.visibleProfiles
                ProfileCard {
                    Layout.fillWidth: true
                    pageModel: page.model
                }
            }
            AppText {
                Layout.fillWidth: true
                text: "Profil silmek uygulanmış ayarları geri almaz. En fazla 20 profil kaydedebilirsiniz."
                wrapMode: Text.Wrap
                color: QuenloTheme.scheme(Material.theme === Material.Dark).secondaryText
            }
        }
    }

    Component {
        id: editorPage
        ControlProfileEditorPage {
            onClosed: page.model.editorClosed()
        }
    }
    Component {
        id: detailsPage
        ControlProfileDetailsPage {
            onDone: StackView.view.pop()
        }
    }

    ProfileNameDialog {
        objectName: "profiles-name-dialog"
        model: page.model.nameDialog
        visible: page.model.dialogKind === "name" && page.model.nameDialog !== null
    }

    AppDialog {
        id: confirm
        objectName: "profiles-confirm"
        modal: true
        anchors.centerIn: Overlay.overlay
        width: Math.min(480, page.width - 48)
        closePolicy: Popup.CloseOnEscape
        visible: page.model.dialogKind === "update" || page.model.dialogKind === "delete"
        readonly property bool updating: page.model.dialogKind === "update"
        header: DialogTitle {
            objectName: "profiles-confirm-title"
            text: confirm.updating ? "“{value1}” güncellensin mi?" : "Profil silinsin mi?"
            values: ({ value1: page.model.dialogProfileName })
        }
        contentItem: ColumnLayout {
            AppText {
                Layout.fillWidth: true
                visible: confirm.updating
                text: "Bu profilin kayıtlı ayarları, bu ekran açılırken kullanılan fare, klavye, ses ve gamepad ayarlarıyla değiştirilecek. Profil adı korunur. Ayarlar uygulanmaz ve kontrol etkinleştirilmez."
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "profiles-confirm-name"
                Layout.fillWidth: true
                visible: !confirm.updating
                text: page.model.dialogProfileName
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
            }
        }
        footer: DialogButtonBox {
            Button {
                objectName: "profiles-confirm-no"
                flat: true
                text: AppLanguageScope.texts.get("Vazgeç")
                onClicked: page.model.answerConfirmation(false)
            }
            Button {
                objectName: "profiles-confirm-yes"
                flat: true
                text: AppLanguageScope.texts.get(confirm.updating ? "Güncelle" : "Sil")
                onClicked: page.model.answerConfirmation(true)
            }
        }
        onRejected: page.model.answerConfirmation(false)
    }

    Component.onDestruction: if (page.model) page.model.detach()
}
