import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Qt.labs.folderlistmodel
import Quenlo.Ui

// The folder a phone's file goes to. The folder shown is the one chosen: the confirm button (the
// chooser sets its text, "Bu klasöre kaydet" in both languages) saves into it, a click on a folder
// in the list opens that folder, the up button its parent. Qt's own folder dialog chooses the
// folder highlighted in its list instead, so the folder it showed could not be chosen at all and
// an empty one greyed the button out. The chooser places the dialog in the window's language scope
// and reads selectedFolder when it is accepted; Escape cancels.
AppDialog {
    id: dialog
    objectName: "transfer-folder-dialog"

    property string acceptLabel
    property url currentFolder
    property url selectedFolder
    // The window the chooser opened it over.
    property var parentWindow: null

    // The shown folder as the system writes it (the URL's local path, decoded).
    readonly property string shownPath: localPath(currentFolder)
    // Its parent, or nothing at the top (read from the address: the folder model tells it only
    // once it has listed the folder).
    readonly property url parentFolder: parentOf(currentFolder)

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(560, (Overlay.overlay ? Overlay.overlay.width : 560) - 48)
    height: Math.min(520, (Overlay.overlay ? Overlay.overlay.height : 520) - 48)
    closePolicy: Popup.CloseOnEscape

    header: DialogTitle { objectName: "transfer-folder-title"; text: "Kayıt yeri seç" }

    contentItem: ColumnLayout {
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            spacing: 4
            ToolButton {
                objectName: "transfer-folder-up"
                enabled: dialog.parentFolder.toString() !== ""
                text: "\ue5d8"
                font.family: Icons.family
                font.pixelSize: 22
                onClicked: dialog.currentFolder = dialog.parentFolder
                Accessible.name: AppLanguageScope.texts.get("Üst klasör")
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: AppLanguageScope.texts.get("Üst klasör")
            }
            Label {
                objectName: "transfer-folder-path"
                Layout.fillWidth: true
                text: dialog.shownPath
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                font.pixelSize: 15
                font.weight: Font.Medium
            }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 96
            color: "transparent"
            radius: 8
            border.width: 1
            border.color: dialog.Material.dividerColor

            ListView {
                id: list
                objectName: "transfer-folder-list"
                anchors.fill: parent
                anchors.margins: 1
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                model: FolderListModel {
                    id: folders
                    folder: dialog.currentFolder
                    showFiles: false
                    showHidden: false
                    sortCaseSensitive: false
                }
                delegate: ItemDelegate {
                    id: entry
                    required property string fileName
                    required property url fileUrl
                    objectName: "transfer-folder-entry-" + fileName
                    width: ListView.view.width
                    onClicked: dialog.currentFolder = entry.fileUrl
                    Accessible.name: entry.fileName
                    contentItem: RowLayout {
                        spacing: 12
                        AppIcon { glyph: "\ue2c7"; size: 20; opacity: 0.7 }
                        Label {
                            Layout.fillWidth: true
                            text: entry.fileName
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                        }
                    }
                }
            }
            AppText {
                objectName: "transfer-folder-empty"
                anchors.centerIn: parent
                width: parent.width - 32
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                visible: list.count === 0 && folders.status === FolderListModel.Ready
                text: "Bu klasörün içinde klasör yok."
                opacity: 0.7
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "transfer-folder-cancel"
            flat: true
            font.capitalization: Font.MixedCase
            text: AppLanguageScope.texts.get("İptal")
            onClicked: dialog.reject()
        }
        FilledButton {
            objectName: "transfer-folder-accept"
            font.capitalization: Font.MixedCase
            enabled: dialog.shownPath !== ""
            text: dialog.acceptLabel
            onClicked: {
                dialog.selectedFolder = dialog.currentFolder
                dialog.accept()
            }
        }
    }

    function parentOf(url) {
        let text = url.toString()
        if (!text.startsWith("file:///") || /^file:\/\/\/([A-Za-z]:)?\/?$/.test(text))
            return ""
        if (text.endsWith("/"))
            text = text.substring(0, text.length - 1)
        const parent = text.substring(0, text.lastIndexOf("/") + 1)
        // file:///home/ -> file:///home, file:/// and file:///C:/ stay as they are.
        return /^file:\/\/\/([A-Za-z]:\/)?$/.test(parent) ? parent : parent.substring(0, parent.length - 1)
    }

    function localPath(url) {
        const text = url.toString()
        if (!text.startsWith("file://"))
            return ""
        let path = decodeURIComponent(text.substring(7))
        // file:///C:/... on Windows
        if (/^\/[A-Za-z]:/.test(path))
            path = path.substring(1)
        return path
    }
}
