import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The phones remembered on this computer for the account: one card per trust grant with its
// state, fingerprint, dates and permissions, and the withdrawal of one phone's trust after a
// confirmation. Pushed by the workspace through the navigator.
Page {
    id: page

    property TrustedDevicesPageModel model: null
    readonly property bool busy: model !== null && model.busy
    readonly property QtObject scheme: QuenloTheme.scheme(Material.theme === Material.Dark)
    readonly property WorkspaceIcons icons: WorkspaceIcons {}

    implicitWidth: 640
    implicitHeight: 860
    objectName: "trusted-page"

    function takeKeys() {
        if (!confirm.visible)
            page.forceActiveFocus()
    }

    function goBack() {
        if (page.model && page.model.navigator)
            page.model.navigator.back()
    }

    header: PageHeader {
        title: "Güvenilen telefonlar"
        backObjectName: "trusted-back"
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
            width: Math.min(flick.width - 32, 720)
            x: (flick.width - width) / 2
            y: 16
            spacing: 12

            // Shown as written in both languages.
            Label {
                objectName: "trusted-intro"
                Layout.fillWidth: true
                text: "Bu bilgisayarda açık onayla hatırlanan telefonlar. Eşleştirme ve kontrol onayları ayrıca gereklidir."
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
            }
            ProgressBar {
                objectName: "trusted-progress"
                Layout.fillWidth: true
                visible: page.busy
                indeterminate: true
            }
            AppText {
                objectName: "trusted-error"
                Layout.fillWidth: true
                visible: page.model !== null && page.model.error !== ""
                text: page.model ? page.model.error : ""
                color: page.scheme.error
                wrapMode: Text.WordWrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: shownText
            }
            Label {
                objectName: "trusted-empty"
                Layout.fillWidth: true
                visible: page.model !== null && page.model.loaded && page.model.grants.length === 0
                text: "Henüz hatırlanan telefon yok."
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                opacity: 0.8
            }

            Repeater {
                model: page.model && page.model.loaded ? page.model.grants : []
                delegate: Pane {
                    id: card
                    required property var modelData
                    required property int index
                    readonly property string prefix: "trusted-card-" + (index + 1)
                    objectName: prefix
                    Layout.fillWidth: true
                    padding: 16
                    // The theme's surface variant, so a card stands apart in the dark theme too.
                    background: Rectangle {
                        radius: QuenloTheme.cornerRadius
                        color: page.scheme.surfaceVariant
                    }

                    ColumnLayout {
                        anchors.left: parent.left
                        anchors.right: parent.right
                        spacing: 6
                        // Shown as written in both languages.
                        Label {
                            objectName: card.prefix + "-status"
                            Layout.fillWidth: true
                            text: card.modelData.status
                            textFormat: Text.PlainText
                            font.pixelSize: 18
                            font.weight: Font.Medium
                            wrapMode: Text.WordWrap
                        }
                        AppText {
                            text: "Cihaz parmak izi"
                            font.pixelSize: 12
                            color: page.scheme.textOnSurfaceVariant
                        }
                        SelectableText {
                            objectName: card.prefix + "-pin"
                            Layout.fillWidth: true
                            text: card.modelData.pin
                            font.family: "monospace"
                            font.pixelSize: 13
                        }
                        AppText {
                            objectName: card.prefix + "-verified"
                            Layout.fillWidth: true
                            text: "Son doğrulama: {value1}"
                            values: ({ value1: card.modelData.verified })
                            wrapMode: Text.WordWrap
                        }
                        AppText {
                            objectName: card.prefix + "-expires"
                            Layout.fillWidth: true
                            text: "Geçerlilik sonu: {value1}"
                            values: ({ value1: card.modelData.expires })
                            wrapMode: Text.WordWrap
                        }
                        AppText {
                            objectName: card.prefix + "-modes"
                            Layout.fillWidth: true
                            text: "İzinler: {value1}"
                            values: ({ value1: card.modelData.modes })
                            wrapMode: Text.WordWrap
                        }
                        IconTextButton {
                            objectName: card.prefix + "-revoke"
                            visible: !card.modelData.revoked
                            outlined: true
                            glyph: page.icons.linkOff
                            label: "Güveni kaldır"
                            enabled: !page.busy
                            onClicked: page.model.requestRevoke(card.modelData.pin)
                        }
                    }
                }
            }

            IconTextButton {
                objectName: "trusted-refresh"
                glyph: Icons.refresh
                label: "Yenile"
                enabled: !page.busy
                onClicked: page.model.reload()
            }
        }
    }

    AppDialog {
        id: confirm
        objectName: "trusted-confirm"
        modal: true
        anchors.centerIn: Overlay.overlay
        width: Math.min(480, page.width - 48)
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        visible: page.model !== null && page.model.confirmPin !== ""
        // The title and body are shown as written in both languages.
        header: Item {
            implicitHeight: confirmTitle.implicitHeight + 40
            Label {
                id: confirmTitle
                objectName: "trusted-confirm-title"
                x: 24
                y: 24
                width: parent.width - 48
                text: "Telefonun güvenini kaldır?"
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 20
            }
        }
        contentItem: ColumnLayout {
            Label {
                objectName: "trusted-confirm-body"
                Layout.fillWidth: true
                text: "Bu telefona ait aktif bağlantılar da kapatılır. Yeniden hatırlamak için tekrar eşleştirip onay vermeniz gerekir."
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
            }
        }
        footer: DialogButtonBox {
            Button {
                objectName: "trusted-confirm-no"
                flat: true
                font.capitalization: Font.MixedCase
                text: AppLanguageScope.texts.get("Vazgeç")
                onClicked: page.model.answerRevoke(false)
            }
            Button {
                objectName: "trusted-confirm-yes"
                flat: true
                font.capitalization: Font.MixedCase
                text: AppLanguageScope.texts.get("Güveni kaldır")
                onClicked: page.model.answerRevoke(true)
            }
        }
        // Escape or a press outside rejects: it counts as "Vazgeç". (Not on closed(): that comes
        // after the closing transition, when the dialog may already be open again.)
        onRejected: if (page.model) page.model.answerRevoke(false)
        // Keys go back to the page, so Escape reaches the page stack's back again (later: the
        // popup hands the focus to the window's root as it finishes closing).
        onClosed: Qt.callLater(page.takeKeys)
    }
}
