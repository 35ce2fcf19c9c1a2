import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The last step of every pairing: the user compares the phrase with the phone's and allows or
// rejects. Modal; a click outside does not close it; Escape closes it without an answer.
AppDialog {
    id: dialog
    objectName: "pair-approval"

    // Made by the workspace from the session host's pairing request.
    property PairApprovalDialogModel model: null

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(480, (Overlay.overlay ? Overlay.overlay.width : 480) - 48)
    height: Math.min(implicitHeight, (Overlay.overlay ? Overlay.overlay.height : implicitHeight) - 48)
    closePolicy: Popup.CloseOnEscape

    header: DialogTitle { objectName: "pair-approval-title"; text: "Telefon bağlanmak istiyor" }

    contentItem: ScrollView {
        id: scroll
        objectName: "pair-approval-scroll"
        clip: true
        contentWidth: availableWidth
        implicitHeight: body.implicitHeight

        ColumnLayout {
            id: body
            width: scroll.availableWidth
            spacing: 10

            // The phone's own texts: plain text, each in its own element.
            Label {
                objectName: "pair-approval-name"
                Layout.fillWidth: true
                text: dialog.model ? dialog.model.name : ""
                textFormat: Text.PlainText
                wrapMode: Text.WrapAnywhere
                font.pixelSize: 16
                font.weight: Font.Medium
            }
            Label {
                objectName: "pair-approval-email"
                Layout.fillWidth: true
                text: dialog.model ? dialog.model.email : ""
                textFormat: Text.PlainText
                wrapMode: Text.WrapAnywhere
                opacity: 0.8
            }
            AppText {
                Layout.fillWidth: true
                Layout.topMargin: 6
                text: "Telefondaki ifade ile aynı olmalı:"
                wrapMode: Text.WordWrap
            }
            SelectableText {
                objectName: "pair-approval-phrase"
                accessibleLabel: "Telefondaki ifade ile aynı olmalı:"
                Layout.fillWidth: true
                text: dialog.model ? dialog.model.phrase : ""
                font.pixelSize: 28
                font.family: "DejaVu Sans Mono"
                font.letterSpacing: 2
            }
            AppText {
                objectName: "pair-approval-scope"
                Layout.fillWidth: true
                text: dialog.model && dialog.model.guest
                      ? "Oyun misafiri: yalnız gamepad kullanabilir. Fare ve klavye erişimi verilmez."
                      : "Onay, bu bilgisayarın desteklediği kontrol modlarına bu oturum için izin verir."
                wrapMode: Text.WordWrap
            }
            CheckBox {
                objectName: "pair-approval-remember"
                Layout.fillWidth: true
                visible: dialog.model !== null && dialog.model.canRemember
                checked: dialog.model !== null && dialog.model.remember
                text: AppLanguageScope.texts.get("Bu telefonu hatırla")
                onToggled: dialog.model.remember = checked
            }
            AppText {
                objectName: "pair-approval-remember-note"
                Layout.fillWidth: true
                visible: dialog.model !== null && dialog.model.canRemember
                text: "Cihaz kimliği bu bilgisayarda en fazla 30 gün saklanır. Eşleştirme ve kontrol onayları devam eder."
                wrapMode: Text.WordWrap
                opacity: 0.75
                font.pixelSize: 12
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "pair-approval-reject"
            flat: true
            font.capitalization: Font.MixedCase
            text: AppLanguageScope.texts.get("Reddet")
            onClicked: if (dialog.model) dialog.model.finish(false)
        }
        FilledButton {
            objectName: "pair-approval-allow"
            font.capitalization: Font.MixedCase
            text: AppLanguageScope.texts.get("İzin ver")
            onClicked: if (dialog.model) dialog.model.finish(true)
        }
    }

    Connections {
        target: dialog.model
        function onCloseRequested() { dialog.close() }
    }
    // The phone may have left before the dialog showed: the answer is in, nothing to ask.
    onOpened: if (dialog.model && dialog.model.finished) dialog.close()
    // However it closed: Escape is a dismissal; after an answer this does nothing.
    onClosed: if (dialog.model) { dialog.model.dismiss(); dialog.model.unmount() }
}
