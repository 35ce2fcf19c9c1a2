import QtQuick
import QtQuick.Dialogs

// The file to send to a phone: one existing file, no type filter. Native where the platform has
// one (Windows), Qt Quick's own dialog inside the window elsewhere.
FileDialog {
    objectName: "transfer-file-dialog"
    fileMode: FileDialog.OpenFile
}
