import QtQuick
import QtQuick.Dialogs

// The profile photo's open-file dialog: one existing file. Native where the platform has one
// (Windows), Qt Quick's own dialog inside the window elsewhere. ProfilePhotoChooser sets the type
// group and the confirm text and reads selectedFile when it is accepted.
FileDialog {
    objectName: "profile-photo-dialog"
    fileMode: FileDialog.OpenFile
}
