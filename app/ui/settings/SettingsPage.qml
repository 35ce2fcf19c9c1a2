import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The Settings page: one scrolling column of language and theme, start-up and tray, the entries
// to the credits, the guide, the support centre and cloud sync, the account rows and this
// computer's resets. Everything it does runs through its model; while the model is busy every
// control is disabled and the page refuses to close.
Page {
    id: page

    property SettingsPageModel model: null
    readonly property SettingsIcons icons: SettingsIcons {}
    readonly property bool dark: Material.theme === Material.Dark
    readonly property color errorColor: dark ? "#F2B8B5" : "#B3261E"
    readonly property bool busy: model ? model.busy : false
    readonly property var startupManager: DesktopPreferencesScope.startup
    readonly property var trayController: DesktopTrayScope.controller

    objectName: "settings-page"
    implicitWidth: 640
    implicitHeight: 800

    // Opens the audio-credits dialog over this page; it is destroyed when it closes. A dialog
    // still open when the page goes is closed by its own destruction: it is on its way already
    // and has no destroy() left to call.
    function showAudioCredits() {
        const dialog = creditsComponent.createObject(page)
        if (!dialog)
            return null
        dialog.closed.connect(function() {
            if (typeof dialog.destroy === "function")
                dialog.destroy()
        })
        dialog.open()
        return dialog
    }

    Component {
        id: creditsComponent
        AudioCreditsDialog {}
    }

    // The view tells the model the scope it speaks through and the start-up tile it shows.
    Binding {
        target: page.model
        property: "languageScope"
        value: page.AppLanguageScope.scope
        when: page.model !== null
    }
    Binding {
        target: page.model
        property: "startupTile"
        value: startupLoader.item ? startupLoader.item.model : null
        when: page.model !== null
    }

    header: PageHeader {
        title: "Ayarlar"
        backObjectName: "settings-back"
        backEnabled: !page.busy
        onBack: if (page.model) page.model.requestClose()
    }

    Flickable {
        id: flick
        objectName: "settings-flick"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(flick.width - 48, 760)
            x: (flick.width - width) / 2
            y: 24
            spacing: 12

            // 1: language.
            RowLayout {
                Layout.fillWidth: true
                visible: page.model ? page.model.languageShown : false
                spacing: 16
                AppText { text: "Dil"; font.pixelSize: 15 }
                ComboBox {
                    id: languageBox
                    objectName: "app-language"
                    Layout.preferredWidth: 240
                    enabled: page.model ? page.model.languageEnabled : false
                    readonly property var choices: [
                        { value: AppLanguageScope.Turkish, label: "Türkçe" },
                        { value: AppLanguageScope.English, label: "English" },
                        { value: AppLanguageScope.System, label: "Sistem dili" }
                    ]
                    model: choices
                    currentIndex: page.AppLanguageScope.language
                    displayText: currentIndex >= 0 ? AppLanguageScope.texts.get(choices[currentIndex].label) : ""
                    delegate: ItemDelegate {
                        required property int index
                        required property var modelData
                        objectName: "app-language-" + index
                        width: ListView.view ? ListView.view.width : implicitWidth
                        contentItem: AppText { text: modelData.label }
                    }
                    onActivated: function(index) {
                    page.model.chooseLanguage(choices[index].value)
                    // The shown value is always the scope's language (kept on failure).
                    currentIndex = Qt.binding(function() { return page.AppLanguageScope.language })
                }
                }
            }

            // 2-5: appearance.
            AppText {
                Layout.fillWidth: true
                text: "Genel görünüm"
                font.pixelSize: 20
                font.weight: Font.Medium
            }
            AppText {
                Layout.fillWidth: true
                text: "Ayarları düzenlerken bağlı telefonların bağlantısı korunur. Kimlik yenileme ve hesap silme bağlantıları kapatır."
                wrapMode: Text.Wrap
            }
            ComboBox {
                id: themeBox
                objectName: "settings-theme"
                Layout.preferredWidth: 280
                enabled: !page.busy
                readonly property var choices: [ "Sistem teması", "Açık tema", "Koyu tema" ]
                model: choices
                currentIndex: page.model ? page.model.themeMode : 2
                displayText: AppLanguageScope.texts.get(choices[currentIndex])
                delegate: ItemDelegate {
                    required property int index
                    required property var modelData
                    objectName: "settings-theme-" + index
                    width: ListView.view ? ListView.view.width : implicitWidth
                    contentItem: AppText { text: modelData }
                }
                onActivated: function(index) {
                    page.model.chooseTheme(index)
                    // The shown value always comes from the model (kept on failure).
                    currentIndex = Qt.binding(function() { return page.model ? page.model.themeMode : 2 })
                }
            }
            AppText {
                Layout.fillWidth: true
                text: "Genel tema bu cihazdaki giriş ve kullanım ekranlarına uygulanır. Klavye tuş görünümü Keyboard bölümünden ayrıca değiştirilebilir."
                wrapMode: Text.Wrap
                font.pixelSize: 13
                opacity: 0.8
            }

            // 6: start with Windows.
            ColumnLayout {
                Layout.fillWidth: true
                visible: page.startupManager !== null
                spacing: 8
                AppText {
                    Layout.fillWidth: true
                    text: "Windows başlangıcı"
                    font.pixelSize: 20
                    font.weight: Font.Medium
                }
                Loader {
                    id: startupLoader
                    Layout.fillWidth: true
                    active: page.startupManager !== null
                    sourceComponent: StartupSettingsTile {
                        startup: page.startupManager
                        blocked: page.busy
                    }
                }
                MenuSeparator { Layout.fillWidth: true }
            }

            // 7: system tray.
            ColumnLayout {
                Layout.fillWidth: true
                visible: page.trayController !== null
                spacing: 8
                AppText {
                    Layout.fillWidth: true
                    text: "Sistem tepsisi"
                    font.pixelSize: 20
                    font.weight: Font.Medium
                }
                Loader {
                    Layout.fillWidth: true
                    active: page.trayController !== null
                    sourceComponent: DesktopTraySettings {
                        controller: page.trayController
                        blocked: page.busy
                    }
                }
                MenuSeparator { Layout.fillWidth: true }
            }

            // 8: the theme warning.
            AppText {
                objectName: "settings-theme-warning"
                Layout.fillWidth: true
                visible: page.model ? page.model.themeWarning !== "" : false
                text: page.model ? page.model.themeWarning : ""
                color: page.errorColor
                wrapMode: Text.Wrap
            }

            // 9-12: entries.
            SettingsEntry {
                objectName: "settings-audio-credits"
                glyph: page.icons.soundWave
                title: "Ses kayıtları ve lisanslar"
                // The sounds are the program's own (see the dialog): no recording is credited.
                subtitle: "Uygulamanın kendi ürettiği sesler ve kaynak bilgisi"
                enabled: !page.busy
                onClicked: page.showAudioCredits()
            }
            SettingsEntry {
                objectName: "settings-help"
                glyph: page.icons.help
                title: "Yardım ve bağlantı rehberi"
                subtitle: "QR, farklı ağ, Bluetooth ve gamepad adımları"
                enabled: !page.busy
                onClicked: page.model.openHelp()
            }
            SettingsEntry {
                objectName: "settings-support"
                glyph: page.icons.update
                title: "Sorun giderme ve güncellemeler"
                subtitle: "Bağlantı çözümü, sürüm denetimi ve indirme bilgisi"
                enabled: !page.busy
                onClicked: page.model.openSupport()
            }
            SettingsEntry {
                objectName: "settings-cloud-sync"
                visible: page.model ? page.model.cloudSyncShown : false
                glyph: page.icons.cloudSync
                title: "Bulut eşitleme"
                subtitle: "Profil ve kayıtlı kontrol profillerini diğer cihazlara aktar"
                enabled: !page.busy
                onClicked: page.model.openCloudSync()
            }

            // 13: account.
            MenuSeparator { Layout.fillWidth: true }
            AppText {
                Layout.fillWidth: true
                text: "Hesap"
                font.pixelSize: 20
                font.weight: Font.Medium
            }

            // 14: linked sign-in methods.
            ColumnLayout {
                objectName: "settings-methods"
                Layout.fillWidth: true
                visible: page.model ? page.model.methodsShown : false
                spacing: 8
                AppText { text: "Bağlı giriş yöntemleri"; font.pixelSize: 13 }
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    Rectangle {
                        objectName: "settings-chip-password"
                        visible: page.model ? page.model.passwordMethod : false
                        implicitWidth: passwordChip.implicitWidth + 24
                        implicitHeight: 32
                        radius: 8
                        color: "transparent"
                        border.color: QuenloTheme.scheme(page.dark).outline
                        RowLayout {
                            id: passwordChip
                            anchors.centerIn: parent
                            spacing: 6
                            AppIcon { glyph: page.icons.password; size: 18; color: Material.foreground }
                            AppText { text: "E-posta ve şifre"; font.pixelSize: 13 }
                        }
                    }
                    Rectangle {
                        objectName: "settings-chip-google"
                        visible: page.model ? page.model.googleLinked : false
                        implicitWidth: googleChip.implicitWidth + 24
                        implicitHeight: 32
                        radius: 8
                        color: "transparent"
                        border.color: QuenloTheme.scheme(page.dark).outline
                        RowLayout {
                            id: googleChip
                            anchors.centerIn: parent
                            spacing: 6
                            AppIcon { glyph: page.icons.check; size: 18; color: Material.foreground }
                            // A name: shown as written in both languages.
                            Label { text: "Google"; textFormat: Text.PlainText; font.pixelSize: 13 }
                        }
                    }
                }
            }

            // 15: Google link.
            SettingsEntry {
                objectName: "settings-google-link"
                visible: page.model ? page.model.googleEntryShown : false
                glyph: page.model && page.model.googleLinked ? page.icons.checkCircle : page.icons.link
                title: page.model && page.model.googleLinked ? "Google hesabı bağlı" : "Google hesabını bağla"
                subtitle: "Bu ekrandan bağlamak için onayınız ve şifreniz gerekir."
                enabled: page.model ? page.model.googleEntryEnabled : false
                onClicked: page.model.openGoogleLink()
            }

            // 16: password-reset mail.
            IconTextButton {
                objectName: "settings-password-reset"
                visible: page.model ? page.model.passwordResetShown : false
                glyph: page.icons.password
                label: "Şifre yenileme e-postası"
                outlined: true
                enabled: !page.busy
                onClicked: page.model.requestPasswordEmail()
            }

            // 17: re-authentication for the deletion.
            AppText {
                objectName: "settings-reauth-text"
                Layout.fillWidth: true
                text: page.model && page.model.reauthProvider !== ""
                      ? "Hesabı silmek için {value1} hesabınızla yeniden doğrulama gerekir."
                      : "Hesabı silmek için mevcut şifrenizle yeniden doğrulama gerekir."
                values: ({ value1: page.model ? page.model.reauthProvider : "" })
                wrapMode: Text.Wrap
            }
            AppText {
                Layout.fillWidth: true
                visible: passwordField.visible
                text: "Mevcut şifre"
                font.pixelSize: 13
            }
            AppTextField {
                id: passwordField
                objectName: "settings-password"
                Layout.fillWidth: true
                visible: page.model ? page.model.reauthProvider === "" : false
                enabled: page.model ? !page.busy && page.model.deleteOffered : false
                Accessible.name: AppLanguageScope.texts.get("Mevcut şifre")
                echoMode: TextInput.Password
                passwordCharacter: "•"
                inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                onTextEdited: page.model.password = text
                // The model empties the password after a deletion attempt; the field follows.
                Connections {
                    target: page.model
                    function onPasswordChanged() {
                        if (passwordField.text !== page.model.password)
                            passwordField.text = page.model.password
                    }
                }
            }

            // 18: deletion.
            IconTextButton {
                objectName: "settings-delete"
                glyph: page.icons.deleteForever
                label: "Hesabı sil"
                outlined: true
                enabled: page.model ? !page.busy && page.model.deleteOffered : false
                onClicked: page.model.requestDelete()
            }

            // 19, 20: the message lines.
            AppText {
                objectName: "settings-error"
                Layout.fillWidth: true
                visible: page.model ? page.model.error !== "" : false
                text: page.model ? (page.model.errorEnglish !== "" && AppLanguageScope.isEnglish
                                    ? page.model.errorEnglish : page.model.error) : ""
                color: page.errorColor
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: shownText
            }
            AppText {
                objectName: "settings-notice"
                Layout.fillWidth: true
                visible: page.model ? page.model.notice !== "" : false
                text: page.model ? (page.model.noticeEnglish !== "" && AppLanguageScope.isEnglish
                                    ? page.model.noticeEnglish : page.model.notice) : ""
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: shownText
            }

            // 21: identity reset.
            IconTextButton {
                objectName: "settings-reset-identity"
                glyph: page.icons.key
                label: "Bağlantı kimliğini yenile"
                outlined: true
                enabled: !page.busy
                onClicked: page.model.requestResetIdentity()
            }

            // 22: this computer.
            MenuSeparator { Layout.fillWidth: true }
            AppText {
                Layout.fillWidth: true
                text: "Bu bilgisayar"
                font.pixelSize: 20
                font.weight: Font.Medium
            }
            AppText {
                Layout.fillWidth: true
                text: "Cihaz etiketi bilgisayar listelerini ayırır; sertifika veya giriş onayı değildir."
                wrapMode: Text.Wrap
            }
            IconTextButton {
                objectName: "settings-reset-device"
                label: "Bilgisayar etiketini yenile"
                outlined: true
                enabled: !page.busy
                onClicked: page.model.requestResetDevice()
            }

            // 23: busy.
            ProgressBar {
                objectName: "settings-progress"
                Layout.fillWidth: true
                indeterminate: true
                visible: page.busy
            }
        }
    }

    // The page's confirmations: "Vazgeç" and one confirm button; any other way of closing is a no.
    AppDialog {
        id: confirm
        objectName: "settings-confirm"
        modal: true
        // Centred over the window but owned by the page, so it speaks the page's language.
        anchors.centerIn: Overlay.overlay
        width: Math.min(520, page.width - 48)
        height: Math.min(implicitHeight, page.height - 48)
        closePolicy: Popup.CloseOnEscape
        readonly property string kind: page.model ? page.model.dialog : ""
        readonly property var texts: ({
            "reset-mail": {
                title: "Şifre yenileme bağlantısı gönderilsin mi?",
                body: "Bağlantı {value1} adresine gönderilir. Şifreniz ancak e-postadaki adımı tamamladığınızda değişir.",
                yes: "Bağlantıyı gönder"
            },
            "delete": {
                title: "Hesap kalıcı olarak silinsin mi?",
                body: "Bu işlem geri alınamaz. Hesabınız, bulut profiliniz, kayıtlı kontrol profilleriniz ve bulut kullanım kayıtlarınız silinir. Silme başlayınca bulut eşitlemesi durdurulur; bağlantı kesilirse silmeyi yeniden deneyin. Bu cihazdaki hesap verileri temizlenir ve bağlantılar kapatılır. Diğer cihazlardaki yerel veriler otomatik silinmez.",
                yes: "Hesabımı kalıcı olarak sil"
            },
            "reset-identity": {
                title: "Bağlantı kimliği yenilensin mi?",
                body: "Bilgisayarın TLS anahtarı silinir. Açık telefon bağlantıları kapatılır. Sonraki bağlantıda yeni QR veya parmak izi ile eşleştirme gerekir. Hesabınız ve kontrol profilleriniz korunur.",
                yes: "Kimliği yenile"
            },
            "reset-device": {
                title: "Bilgisayar etiketi yenilensin mi?",
                body: "Sonraki dinleyici açılışında yeni bir etiket oluşur. Telefonlardaki eski bilgisayar kayıtları otomatik güncellenmez; yeniden kaydetmeniz gerekebilir. Hesabınız silinmez.",
                yes: "Etiketi yenile"
            }
        })
        readonly property var current: texts[kind] || { title: "", body: "", yes: "" }
        // Opened and closed by the model's question (a binding on visible would break when Escape closes it).
        onKindChanged: kind !== "" ? open() : close()
        header: DialogTitle {
            objectName: "settings-confirm-title"
            text: confirm.current.title
        }
        contentItem: Flickable {
            implicitHeight: confirmBody.implicitHeight
            contentHeight: confirmBody.implicitHeight
            clip: true
            ScrollBar.vertical: ScrollBar {}
            AppText {
                id: confirmBody
                objectName: "settings-confirm-body"
                width: parent.width
                text: confirm.current.body
                values: ({ value1: page.model ? page.model.maskedEmail : "" })
                wrapMode: Text.Wrap
            }
        }
        footer: DialogButtonBox {
            Button {
                objectName: "settings-confirm-no"
                flat: true
                // As written: Material's upper case would lose the Turkish dotted capital I.
                font.capitalization: Font.MixedCase
                text: AppLanguageScope.texts.get("Vazgeç")
                onClicked: page.model.answerDialog(false)
            }
            Button {
                objectName: "settings-confirm-yes"
                flat: true
                // As written: Material's upper case would lose the Turkish dotted capital I.
                font.capitalization: Font.MixedCase
                text: AppLanguageScope.texts.get(confirm.current.yes)
                onClicked: page.model.answerDialog(true)
            }
        }
        onClosed: if (page.model) page.model.answerDialog(false)
    }
}
