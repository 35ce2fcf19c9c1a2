import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The audio-credits dialog: what the control sounds are and where they come from, as selectable
// plain text shown as written in both languages, and one "Kapat" button. closed() when it closes.
AppDialog {
    id: dialog
    objectName: "audio-credits"
    modal: true
    // Centred over the window; its parent (the item it is opened over) gives it its language.
    anchors.centerIn: Overlay.overlay
    width: Math.min(560, (Overlay.overlay ? Overlay.overlay.width : 608) - 48)
    height: Math.min(implicitHeight, (Overlay.overlay ? Overlay.overlay.height : 648) - 48)
    closePolicy: Popup.CloseOnEscape

    // The four sounds are the program's own, synthesised when it is built; no recording of anyone
    // else is used, so no recording is credited.
    readonly property string body: "Kullanılan ses dosyaları\n\n"
        + "Fare: mouse_soft.wav ve mouse_crisp.wav; klavye: keyboard_soft.wav ve keyboard_mechanical.wav. "
        + "Dördü de bu uygulamanın derleme sırasında kendi ürettiği kısa tıklama sesleridir (mono PCM WAV); "
        + "gerçek bir cihaz kaydı veya başka bir kaynaktan alınmış ses kullanılmaz, bu yüzden kaynak veya lisans bildirimi gerekmez.\n\n"
        + "Sesler yalnızca telefonda, ses açık seçildiğinde oynatılır; sistemin sessiz ayarı korunur."

    header: DialogTitle {
        objectName: "audio-credits-title"
        text: "Ses kayıtları ve lisanslar"
    }
    contentItem: Flickable {
        implicitHeight: credits.implicitHeight
        contentHeight: credits.implicitHeight
        clip: true
        ScrollBar.vertical: ScrollBar {}
        SelectableText {
            id: credits
            objectName: "audio-credits-body"
            width: parent.width
            text: dialog.body
            wrapMode: TextEdit.Wrap
        }
    }
    footer: DialogButtonBox {
        Button {
            objectName: "audio-credits-close"
            flat: true
            // As written: Material's upper case would lose the Turkish dotted capital I.
            font.capitalization: Font.MixedCase
            text: AppLanguageScope.texts.get("Kapat")
            onClicked: dialog.close()
        }
    }
}
