import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// Who controls the desktop now and, with a pending handoff, the desktop user's answer to it.
// Keeps no state: the host panel rebuilds it when the session host reports a change.
ColumnLayout {
    id: card

    // Display name of the phone that owns desktop input, or empty/null for none.
    property var ownerName: null
    // The pending handoff (HandoffRequestModel), or null.
    property HandoffRequestModel request: null
    // answer(id, serial, accept): the session host's answer operation; its result is not used.
    property var answer: null

    readonly property bool hasOwner: ownerName !== null && ownerName !== undefined && String(ownerName) !== ""

    spacing: 8

    AppText {
        Layout.fillWidth: true
        text: "Fare / klavye kontrolü"
        opacity: 0.7
    }
    Label {
        objectName: "handoff-owner"
        Layout.fillWidth: true
        visible: card.hasOwner
        text: card.hasOwner ? String(card.ownerName) : ""
        textFormat: Text.PlainText
        wrapMode: Text.WrapAnywhere
        maximumLineCount: 3
        elide: Text.ElideRight
        font.pixelSize: 16
        font.weight: Font.Medium
    }
    AppText {
        objectName: "handoff-no-owner"
        Layout.fillWidth: true
        visible: !card.hasOwner
        text: "Şu anda etkin kontrol sahibi yok."
        wrapMode: Text.WordWrap
    }
    ColumnLayout {
        objectName: "handoff-request"
        Layout.fillWidth: true
        visible: card.request !== null
        spacing: 8

        MenuSeparator { Layout.fillWidth: true; padding: 0 }
        AppText {
            Layout.fillWidth: true
            text: "Kontrol isteyen telefon"
            opacity: 0.7
        }
        Label {
            objectName: "handoff-requester"
            Layout.fillWidth: true
            text: card.request ? card.request.requesterName : ""
            textFormat: Text.PlainText
            wrapMode: Text.WrapAnywhere
            maximumLineCount: 3
            elide: Text.ElideRight
            font.pixelSize: 16
            font.weight: Font.Medium
        }
        AppText {
            objectName: "handoff-mode"
            Layout.fillWidth: true
            text: card.request ? card.request.modeText : ""
        }
        AppText {
            objectName: "handoff-explain"
            Layout.fillWidth: true
            visible: card.request !== null && !card.request.reserved
            text: "Bilgisayar sahibi olarak devri onaylayabilir veya reddedebilirsiniz. Onay mevcut telefonun kontrolünü durdurur."
            wrapMode: Text.WordWrap
        }
        AppText {
            objectName: "handoff-waiting"
            Layout.fillWidth: true
            visible: card.request !== null && card.request.reserved
            text: "Önceki girdiler bırakıldı. Yeni telefonun etkinleşmesi bekleniyor."
            wrapMode: Text.WordWrap
        }
        Flow {
            objectName: "handoff-buttons"
            Layout.fillWidth: true
            visible: card.request !== null && !card.request.reserved
            spacing: 8
            layoutDirection: Qt.RightToLeft
            IconTextButton {
                objectName: "handoff-accept"
                highlighted: true
                glyph: Icons.swapHoriz
                label: "Kontrolü devret"
                onClicked: card.respond(true)
            }
            IconTextButton {
                objectName: "handoff-reject"
                flat: true
                label: "Reddet"
                onClicked: card.respond(false)
            }
        }
    }

    function respond(accept) {
        if (card.request && typeof card.answer === "function")
            card.answer(card.request.id, card.request.serial, accept)
    }
}
