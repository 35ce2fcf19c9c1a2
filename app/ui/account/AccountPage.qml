import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The home screen: the remembered sign-in check, the sign-in and sign-up form, the e-mail
// verification view, and, once signed in or offline, the workspace in its slot. All state and
// every rule is in `model` (AccountPageModel); this file is layout and bindings.
Item {
    id: page
    objectName: "account-page"

    property AccountPageModel model: null
    // What the workspace slot shows; replaced by the workspace screen. The loaded item reads
    // `accountModel` (this page's model) and `workspace` (the model's workspace object).
    property Component workspaceDelegate: accountBlock

    readonly property string mode: model ? model.mode : "restoring"
    readonly property bool busy: model ? model.busy : false
    readonly property bool dark: Material.theme === Material.Dark
    readonly property color errorColor: dark ? "#F2B8B5" : "#B3261E"
    readonly property color errorBackground: dark ? "#601410" : "#F9DEDC"
    readonly property color cardBackground: dark ? "#12234A" : "#EEF3FF"

    implicitWidth: 960
    implicitHeight: 720

    // A text for a control's own text slot (buttons render rich text: only our fixed texts go there).
    function t(text) { return AppLanguageScope.texts.get(text) }

    // 1. The remembered sign-in is being checked.
    ColumnLayout {
        objectName: "account-restoring"
        visible: page.mode === "restoring"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 500)
        spacing: 16
        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            running: parent.visible
        }
        AppText {
            Layout.alignment: Qt.AlignHCenter
            text: "Kayıtlı oturum kontrol ediliyor…"
        }
        Button {
            objectName: "account-forget-restoring"
            Layout.alignment: Qt.AlignHCenter
            flat: true
            font.capitalization: Font.MixedCase
            enabled: page.model !== null && !page.model.forgetting
            text: page.model && page.model.forgetting ? page.t("Kayıt kaldırılıyor…") : page.t("Kaydı unut ve giriş yap")
            onClicked: page.model.forgetRecord()
        }
    }

    // 2. The workspace, rebuilt whenever the account or the mode changes.
    Loader {
        id: workspaceSlot
        objectName: "account-workspace"
        anchors.fill: parent
        active: page.mode === "workspace"
        visible: active
        sourceComponent: page.workspaceDelegate
        readonly property string key: page.model ? page.model.workspaceKey : ""
        property AccountPageModel accountModel: page.model
        property QtObject workspace: page.model ? page.model.workspace : null
        onKeyChanged: {
            if (!active)
                return
            sourceComponent = null
            sourceComponent = Qt.binding(() => page.workspaceDelegate)
        }
    }

    // Until the workspace screen fills the slot: the brand and the account block.
    Component {
        id: accountBlock
        Item {
            objectName: "account-block"
            Item {
                id: blockBar
                width: parent.width
                height: 56
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 8
                    BrandLogo {}
                    Item { Layout.fillWidth: true }
                    ToolButton {
                        objectName: "account-block-logout"
                        font.family: Icons.family
                        font.pixelSize: 24
                        text: Icons.signOut
                        enabled: !page.busy
                        Accessible.name: page.t("Çıkış yap")
                        ToolTip.text: page.t("Çıkış yap")
                        ToolTip.visible: hovered
                        ToolTip.delay: 500
                        onClicked: page.model.signOut()
                    }
                }
            }
            ColumnLayout {
                anchors.top: blockBar.bottom
                anchors.topMargin: 24
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(parent.width - 48, 980)
                spacing: 8
                AppText {
                    objectName: "account-block-heading"
                    text: page.model && page.model.offline ? "Çevrimdışı hesap" : "Hesap doğrulandı"
                    font.pixelSize: 24
                    font.weight: Font.DemiBold
                }
                Label {
                    objectName: "account-block-email"
                    Layout.fillWidth: true
                    text: page.model ? page.model.accountEmail : ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    opacity: 0.8
                }
            }
        }
    }

    // 3. The account screen.
    Item {
        id: accountScreen
        objectName: "account-screen"
        anchors.fill: parent
        visible: page.mode === "form" || page.mode === "verification"

        Item {
            id: bar
            width: parent.width
            height: 56
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 8
                BrandLogo {}
                Item { Layout.fillWidth: true }
                AppLanguageButton {}
            }
        }

        ScrollView {
            id: scroll
            objectName: "account-scroll"
            anchors.top: bar.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            contentWidth: availableWidth

            ColumnLayout {
                id: column
                width: Math.min(scroll.availableWidth - 48, 500)
                x: (scroll.availableWidth - width) / 2
                spacing: 12

                Item { implicitHeight: 12 }

                AppText {
                    objectName: "account-heading"
                    Layout.fillWidth: true
                    text: page.mode === "verification" ? "E-postanı doğrula"
                        : (page.model && page.model.signUp ? "Hesap oluştur" : "Giriş yap")
                    font.pixelSize: 28
                    font.weight: Font.DemiBold
                    wrapMode: Text.WordWrap
                }
                AppText {
                    Layout.fillWidth: true
                    text: "Telefonun kontrolü sende"
                    color: page.dark ? "#8FB4FF" : Material.primary
                    font.pixelSize: 17
                    font.weight: Font.Medium
                    wrapMode: Text.WordWrap
                }
                AppText {
                    Layout.fillWidth: true
                    text: "V1.0 geliştirme sürümü • Windows ve Android"
                    opacity: 0.7
                    wrapMode: Text.WordWrap
                }

                // The notice card.
                Rectangle {
                    objectName: "account-notice"
                    Layout.fillWidth: true
                    visible: page.model !== null && page.model.message !== ""
                    radius: 12
                    color: page.model && page.model.messageIsError ? page.errorBackground : page.cardBackground
                    implicitHeight: noticeText.implicitHeight + 24
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: noticeText.shownText
                    AppText {
                        id: noticeText
                        objectName: "account-notice-text"
                        x: 12
                        y: 12
                        width: parent.width - 24
                        // Account failures bring their English text; the page's own texts are table keys.
                        text: !page.model ? ""
                            : (AppLanguageScope.isEnglish && page.model.messageEnglish !== ""
                               ? page.model.messageEnglish : page.model.message)
                        color: page.model && page.model.messageIsError ? page.errorColor : Material.foreground
                        wrapMode: Text.WordWrap
                    }
                }

                // The restore options.
                ColumnLayout {
                    objectName: "account-restore-options"
                    Layout.fillWidth: true
                    visible: page.model !== null && page.model.restoreFailed
                    spacing: 4
                    Button {
                        objectName: "account-offline"
                        Layout.fillWidth: true
                        visible: page.model !== null && page.model.offlineAvailable
                        flat: true
                        enabled: !page.busy
                        text: page.t("Güvenilen cihazlarla çevrimdışı kullan")
                        font.capitalization: Font.MixedCase
                        onClicked: page.model.offlineFromLogin()
                        background: Rectangle {
                            radius: 4
                            color: "transparent"
                            border.width: 1
                            border.color: page.dark ? "#5A6B8C" : "#B7C3DB"
                        }
                        contentItem: RowLayout {
                            spacing: 8
                            Item { Layout.fillWidth: true }
                            AppIcon {
                                glyph: Icons.wifiOff
                                size: 18
                                color: Material.accent
                                opacity: page.busy ? 0.5 : 1
                            }
                            AppText {
                                text: "Güvenilen cihazlarla çevrimdışı kullan"
                                color: Material.accent
                                opacity: page.busy ? 0.5 : 1
                            }
                            Item { Layout.fillWidth: true }
                        }
                    }
                    Button {
                        objectName: "account-retry"
                        enabled: !page.busy
                        flat: true
                        font.capitalization: Font.MixedCase
                        text: page.t("Kayıtlı oturumu yeniden dene")
                        onClicked: page.model.retryRestore()
                    }
                    Button {
                        objectName: "account-forget"
                        enabled: !page.busy
                        flat: true
                        font.capitalization: Font.MixedCase
                        text: page.t("Kaydı unut ve giriş yap")
                        onClicked: page.model.forgetRecord()
                    }
                }

                // The sign-in form.
                ColumnLayout {
                    objectName: "account-form"
                    Layout.fillWidth: true
                    visible: page.mode === "form"
                    spacing: 8

                    AppText {
                        objectName: "account-email-label"
                        text: "E-posta"
                        font.pixelSize: 12
                        opacity: 0.75
                    }
                    TextField {
                        id: emailField
                        objectName: "account-email"
                        enabled: !page.busy
                        Layout.fillWidth: true
                        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                        text: page.model ? page.model.email : ""
                        onTextEdited: page.model.email = text
                        onAccepted: page.model.submit()
                    }
                    AppText {
                        objectName: "account-email-error"
                        Layout.fillWidth: true
                        visible: page.model !== null && page.model.emailError !== ""
                        text: page.model ? page.model.emailError : ""
                        color: page.errorColor
                        font.pixelSize: 12
                        wrapMode: Text.WordWrap
                    }
                    AppText {
                        objectName: "account-password-label"
                        text: "Şifre"
                        font.pixelSize: 12
                        opacity: 0.75
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        TextField {
                            id: passwordField
                            objectName: "account-password"
                            enabled: !page.busy
                            Layout.fillWidth: true
                            echoMode: page.model && page.model.showPassword ? TextInput.Normal : TextInput.Password
                            inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase | Qt.ImhSensitiveData
                            text: page.model ? page.model.password : ""
                            onTextEdited: page.model.password = text
                            onAccepted: if (!page.busy) page.model.submit()
                        }
                        ToolButton {
                            objectName: "account-show-password"
                            enabled: !page.busy
                            font.family: Icons.family
                            font.pixelSize: 22
                            text: page.model && page.model.showPassword ? Icons.visibilityOff : Icons.visibility
                            readonly property string tip: page.model && page.model.showPassword
                                ? page.t("Şifreyi gizle") : page.t("Şifreyi göster")
                            Accessible.name: tip
                            ToolTip.text: tip
                            ToolTip.visible: hovered
                            ToolTip.delay: 500
                            onClicked: page.model.showPassword = !page.model.showPassword
                        }
                    }
                    AppText {
                        objectName: "account-password-error"
                        Layout.fillWidth: true
                        visible: page.model !== null && page.model.passwordError !== ""
                        text: page.model ? page.model.passwordError : ""
                        color: page.errorColor
                        font.pixelSize: 12
                        wrapMode: Text.WordWrap
                    }
                    AppText {
                        text: "Şifre tekrar"
                        visible: page.model !== null && page.model.signUp
                        font.pixelSize: 12
                        opacity: 0.75
                    }
                    TextField {
                        objectName: "account-confirm"
                        enabled: !page.busy
                        Layout.fillWidth: true
                        visible: page.model !== null && page.model.signUp
                        echoMode: TextInput.Password
                        inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase | Qt.ImhSensitiveData
                        text: page.model ? page.model.confirm : ""
                        onTextEdited: page.model.confirm = text
                        onAccepted: if (!page.busy) page.model.submit()
                    }
                    AppText {
                        objectName: "account-confirm-error"
                        Layout.fillWidth: true
                        visible: page.model !== null && page.model.signUp && page.model.confirmError !== ""
                        text: page.model ? page.model.confirmError : ""
                        color: page.errorColor
                        font.pixelSize: 12
                        wrapMode: Text.WordWrap
                    }
                    // The development notice (sign-up only).
                    RowLayout {
                        Layout.fillWidth: true
                        visible: page.model !== null && page.model.signUp
                        CheckBox {
                            objectName: "account-notice-accepted"
                            enabled: !page.busy
                            Layout.alignment: Qt.AlignTop
                            checked: page.model ? page.model.noticeAccepted : false
                            onToggled: page.model.noticeAccepted = checked
                            Accessible.name: page.t("Bu sürümün geliştirme ve test için olduğunu anlıyorum.")
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            AppText {
                                Layout.fillWidth: true
                                text: "Bu sürümün geliştirme ve test için olduğunu anlıyorum."
                                wrapMode: Text.WordWrap
                            }
                            AppText {
                                Layout.fillWidth: true
                                text: "Hesap bilgileri yapılandırılan Firebase projesine iletilir. Yayın için kullanım koşulları ve gizlilik metni ayrıca tamamlanacak."
                                font.pixelSize: 12
                                opacity: 0.7
                                wrapMode: Text.WordWrap
                            }
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        CheckBox {
                            objectName: "account-remember"
                            enabled: !page.busy
                            Layout.alignment: Qt.AlignTop
                            checked: page.model ? page.model.remember : false
                            onToggled: page.model.remember = checked
                            Accessible.name: page.t("Beni hatırla")
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            AppText { Layout.fillWidth: true; text: "Beni hatırla"; wrapMode: Text.WordWrap }
                            AppText {
                                Layout.fillWidth: true
                                text: "Bu cihazda oturumumu açık tut. Parolam kaydedilmez."
                                font.pixelSize: 12
                                opacity: 0.7
                                wrapMode: Text.WordWrap
                            }
                        }
                    }
                    FilledButton {
                        objectName: "account-submit"
                        enabled: !page.busy
                        Layout.fillWidth: true
                        font.capitalization: Font.MixedCase
                        text: page.model && page.model.signUp ? page.t("Hesap oluştur") : page.t("Giriş yap")
                        onClicked: page.model.submit()
                    }
                    Button {
                        objectName: "account-forgot"
                        enabled: !page.busy
                        Layout.alignment: Qt.AlignHCenter
                        flat: true
                        font.capitalization: Font.MixedCase
                        text: page.t("Şifremi unuttum")
                        onClicked: page.model.forgotPassword()
                    }
                    MenuSeparator { Layout.fillWidth: true }
                    Button {
                        objectName: "account-google"
                        Layout.fillWidth: true
                        flat: true
                        font.capitalization: Font.MixedCase
                        enabled: !page.busy && page.model !== null && page.model.googleAvailable
                        text: page.model && page.model.googleAvailable ? page.t("Google ile devam")
                                                                      : page.t("Google ile devam • hazırlanıyor")
                        onClicked: page.model.submitGoogle()
                        background: Rectangle {
                            radius: 4
                            color: "transparent"
                            border.width: 1
                            border.color: page.dark ? "#5A6B8C" : "#B7C3DB"
                        }
                    }
                    Button {
                        objectName: "account-google-cancel"
                        Layout.alignment: Qt.AlignHCenter
                        visible: page.busy && page.model !== null && page.model.googleRunning
                        flat: true
                        font.capitalization: Font.MixedCase
                        text: page.t("Google girişini iptal et")
                        onClicked: page.model.cancelGoogleSignIn()
                    }
                    Button {
                        objectName: "account-switch-mode"
                        enabled: !page.busy
                        Layout.alignment: Qt.AlignHCenter
                        flat: true
                        font.capitalization: Font.MixedCase
                        text: page.model && page.model.signUp ? page.t("Hesabım var • Giriş yap")
                                                              : page.t("Hesabın yok mu? Kayıt ol")
                        onClicked: page.model.switchMode()
                    }
                }

                // The verification view.
                ColumnLayout {
                    objectName: "account-verification"
                    Layout.fillWidth: true
                    visible: page.mode === "verification"
                    spacing: 12
                    AppIcon { glyph: Icons.unreadMail; size: 48; color: Material.primary }
                    AppText {
                        Layout.fillWidth: true
                        text: "E-postanızdaki bağlantıyı açın. Doğrulama tamamlanmadan cihaz eşleştirilemez."
                        wrapMode: Text.WordWrap
                    }
                    FilledButton {
                        objectName: "account-check"
                        enabled: !page.busy
                        Layout.fillWidth: true
                        font.capitalization: Font.MixedCase
                        text: page.t("Doğruladım • Kontrol et")
                        onClicked: page.model.checkVerification()
                    }
                    Button {
                        objectName: "account-resend"
                        enabled: !page.busy
                        Layout.fillWidth: true
                        flat: true
                        font.capitalization: Font.MixedCase
                        text: page.t("Yeniden gönder")
                        onClicked: page.model.resend()
                        background: Rectangle {
                            radius: 4
                            color: "transparent"
                            border.width: 1
                            border.color: page.dark ? "#5A6B8C" : "#B7C3DB"
                        }
                    }
                    Button {
                        objectName: "account-back-to-sign-in"
                        enabled: !page.busy
                        Layout.alignment: Qt.AlignHCenter
                        flat: true
                        font.capitalization: Font.MixedCase
                        text: page.t("Giriş ekranına dön")
                        onClicked: page.model.signOut()
                    }
                }

                ProgressBar {
                    objectName: "account-progress"
                    Layout.fillWidth: true
                    visible: page.busy
                    indeterminate: true
                    Accessible.name: page.t("İşlem sürüyor")
                }
                Item { implicitHeight: 24 }
            }
        }
    }

    // The Google consent dialog.
    AppDialog {
        id: consent
        objectName: "account-google-consent"
        modal: true
        anchors.centerIn: Overlay.overlay
        width: Math.min(520, page.width - 48)
        closePolicy: Popup.CloseOnEscape
        visible: page.model !== null && page.model.googleConsentOpen
        header: DialogTitle { objectName: "account-google-consent-title"; text: "Google ile devam et" }
        contentItem: ScrollView {
            implicitHeight: Math.min(consentText.implicitHeight, 320)
            contentWidth: availableWidth
            AppText {
                id: consentText
                width: consent.availableWidth
                text: "Google hesabınızla giriş yapılır veya hesap oluşturulur. Aynı doğrulanmış e-postaya ait mevcut Quenlo hesabınıza Google giriş yönteminin eklenebileceğini onaylarsınız. Ayrı hesapların profil ve istatistikleri birleştirilmez. Bir sonraki adımda Google hesabınızı doğrularsınız. Bu sürüm geliştirme ve test içindir. Hesap bilgileri yapılandırılan Firebase projesine iletilir. Yayın için kullanım koşulları ve gizlilik metni ayrıca tamamlanacak."
                wrapMode: Text.WordWrap
            }
        }
        footer: DialogButtonBox {
            Button {
                objectName: "account-google-consent-no"
                flat: true
                font.capitalization: Font.MixedCase
                text: page.t("Vazgeç")
                onClicked: page.model.answerGoogleConsent(false)
            }
            Button {
                objectName: "account-google-consent-yes"
                flat: true
                font.capitalization: Font.MixedCase
                text: page.t("Onayla ve devam et")
                onClicked: page.model.answerGoogleConsent(true)
            }
        }
        onRejected: if (page.model) page.model.answerGoogleConsent(false)
    }

    // The sign-out failure dialog.
    AppDialog {
        id: signOutFailure
        objectName: "account-sign-out-failed"
        modal: true
        anchors.centerIn: Overlay.overlay
        width: Math.min(440, page.width - 48)
        closePolicy: Popup.CloseOnEscape
        visible: page.model !== null && page.model.signOutFailed
        header: DialogTitle { objectName: "account-sign-out-failed-title"; text: "Çıkış tamamlanamadı" }
        contentItem: AppText {
            text: "Bu cihazdaki güvenli oturum kaydı silinemedi. Yeniden çıkış yapmayı deneyin."
            wrapMode: Text.WordWrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "account-sign-out-failed-ok"
                flat: true
                font.capitalization: Font.MixedCase
                text: page.t("Tamam")
                onClicked: page.model.acknowledgeSignOutFailure()
            }
        }
        onRejected: if (page.model) page.model.acknowledgeSignOutFailure()
    }
}
