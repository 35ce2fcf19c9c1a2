import QtQuick
import QtQuick.Dialogs

// The folder a phone's file goes to. The chooser sets the confirm text ("Bu klasöre kaydet", the
// same in both languages) and reads selectedFolder when it is accepted.
FolderDialog {
    objectName: "transfer-folder-dialog"
}
