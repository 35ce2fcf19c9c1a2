import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// Links Google sign-in to the signed-in password account: the current password and an explicit
// consent, then the account screen's Google link (the browser opens for the Google account).
// Pushed by the settings page through the navigator; the model closes the page with its result.
Page {
    id: page

    property GoogleAccountLinkModel model: null
    readonly property bool busy: model !== null && model.busy
    readonly property QtObject scheme: QuenloTheme.scheme(Material.theme === Material.Dark)
    // The Material "link" glyph.
    readonly property string linkGlyph: "\ue157"

    implicitWidth: 640
    implicitHeight: 860
    objectName: "google-link-page"

    // When a link ends the field is enabled again and empty: it takes the keys, so the password
    // can be typed again at once and Escape reaches the page stack.
    onBusyChanged: if (!busy && !(model && model.done)) passwordField.forceActiveFocus()

    function goBack() {
        if (page.model && page.model.navigator)
            page.model.navigator.back()
    }

    header: PageHeader {
        title: "Google hesabını bağla"
        backObjectName: "google-link-back"
        backEnabled: !page.busy
        onBack: page.goBack()
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(flick.width - 48, 560)
            x: (flick.width - width) / 2
            y: 24
            spacing: 16

            AppIcon {
                Layout.alignment: Qt.AlignHCenter
                glyph: page.linkGlyph
                size: 64
                color: page.scheme.primary
            }
            AppText {
                Layout.fillWidth: true
                text: "Mevcut Quenlo hesabınız"
                font.pixelSize: 20
                font.weight: Font.Medium
                wrapMode: Text.WordWrap
            }
            SelectableText {
                objectName: "google-link-email"
                Layout.fillWidth: true
                text: page.model ? page.model.email : ""
                font.pixelSize: 16
            }
            AppText {
                Layout.fillWidth: true
                text: "Önce mevcut şifreniz doğrulanır, ardından bağlamak istediğiniz Google hesabını seçersiniz. Profiliniz ve istatistikleriniz aynı hesapta kalır. Başka bir Quenlo hesabına bağlı Google hesabı birleştirilmez."
                wrapMode: Text.WordWrap
            }
            AppText {
                Layout.fillWidth: true
                text: "Google hesabının e-postası bu hesapla aynı olmalıdır."
                wrapMode: Text.WordWrap
                opacity: 0.8
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                AppText {
                    text: "Mevcut şifre"
                    font.pixelSize: 12
                    opacity: 0.75
                }
                AppTextField {
                    id: passwordField
                    objectName: "google-link-password"
                    Layout.fillWidth: true
                    enabled: !page.busy
                    echoMode: TextInput.Password
                    passwordCharacter: "•"
                    inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase | Qt.ImhSensitiveData
                                      | Qt.ImhHiddenText
                    Accessible.name: AppLanguageScope.texts.get("Mevcut şifre")
                    text: page.model ? page.model.password : ""
                    onTextEdited: page.model.password = text
                    onAccepted: if (page.model.canLink) page.model.link()
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 4
                CheckBox {
                    objectName: "google-link-consent"
                    Layout.alignment: Qt.AlignTop
                    enabled: !page.busy
                    checked: page.model ? page.model.consent : false
                    onToggled: page.model.consent = checked
                    Accessible.name: AppLanguageScope.texts.get("Seçeceğim Google hesabını bu Quenlo hesabına bağlamayı onaylıyorum.")
                }
                AppText {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    text: "Seçeceğim Google hesabını bu Quenlo hesabına bağlamayı onaylıyorum."
                    wrapMode: Text.WordWrap
                }
            }

            // The message line; Qt 6.4 has no live-region announcements, so it carries the alert
            // role and its text as the accessible name.
            AppText {
                objectName: "google-link-message"
                Layout.fillWidth: true
                visible: page.model !== null && page.model.message !== ""
                text: !page.model ? ""
                    : (AppLanguageScope.isEnglish && page.model.messageEnglish !== ""
                       ? page.model.messageEnglish : page.model.message)
                color: page.scheme.error
                wrapMode: Text.WordWrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: shownText
            }

            ColumnLayout {
                objectName: "google-link-progress"
                Layout.fillWidth: true
                visible: page.busy
                spacing: 8
                ProgressBar {
                    Layout.fillWidth: true
                    indeterminate: true
                }
                AppText {
                    Layout.fillWidth: true
                    text: "Şifre doğrulanıyor veya Google hesabı bekleniyor…"
                    wrapMode: Text.WordWrap
                }
            }

            IconTextButton {
                objectName: "google-link-submit"
                Layout.fillWidth: true
                highlighted: true
                glyph: page.linkGlyph
                label: "Doğrula ve Google hesabını seç"
                enabled: page.model !== null && page.model.canLink
                onClicked: page.model.link()
            }
            Button {
                objectName: "google-link-cancel"
                Layout.fillWidth: true
                flat: true
                font.capitalization: Font.MixedCase
                enabled: !page.busy
                text: AppLanguageScope.texts.get("Vazgeç")
                onClicked: page.model.cancel()
            }
        }
    }
}
