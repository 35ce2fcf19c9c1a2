import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Qt.labs.folderlistmodel
import Quenlo.Ui

// The file to send to a phone: one existing file, no type filter. The application's own dialog:
// the folder's listing runs on the folder model's own thread and a typed path (Ctrl+L, or the edit
// button) is looked up on a pool thread, so nothing here holds the UI thread, whose loop serves the
// phones' lines (Qt's own file dialog listed and sorted a whole folder on it when a path was typed).
// A click on a folder opens it, a click on a file chooses it, a double click or the confirm button
// sends it; Escape cancels. The chooser places it in the window's language scope and reads
// selectedFile when it is accepted.
AppDialog {
    id: dialog
    objectName: "transfer-file-dialog"

    property url currentFolder
    property url selectedFile
    // The window the chooser opened it over.
    property var parentWindow: null
    // The path row is a text field (Ctrl+L or the edit button) rather than the folder's name.
    property bool typing: false
    // The typed path named nothing.
    property bool missing: false

    readonly property string shownPath: localPath(currentFolder)
    readonly property url parentFolder: parentOf(currentFolder)

    modal: true
    // Keys reach the dialog (Escape cancels) from its opening on.
    focus: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(600, (Overlay.overlay ? Overlay.overlay.width : 600) - 48)
    height: Math.min(560, (Overlay.overlay ? Overlay.overlay.height : 560) - 48)
    closePolicy: Popup.CloseOnEscape

    header: DialogTitle { objectName: "transfer-file-title"; text: "Telefona dosya gönder" }

    onCurrentFolderChanged: selectedFile = ""
    // Leaving the path field gives the keys back to the list, so Escape then cancels the dialog.
    onTypingChanged: if (!typing) list.forceActiveFocus()

    function startTyping() {
        dialog.missing = false
        dialog.typing = true
        pathField.text = dialog.shownPath
        pathField.forceActiveFocus()
        pathField.selectAll()
    }

    // From the dialog's appearing on, not only once its opening transition has ended: keys typed
    // as it appears are not lost.
    Shortcut {
        sequence: "Ctrl+L"
        enabled: dialog.visible
        onActivated: dialog.startTyping()
    }

    TransferPathProbe {
        id: probe
        onProbed: (typed, url, kind) => {
            if (!dialog.visible || typed !== pathField.text)
                return
            if (kind === TransferPathProbe.Folder) {
                dialog.typing = false
                dialog.currentFolder = url
            } else if (kind === TransferPathProbe.File) {
                dialog.typing = false
                dialog.selectedFile = url
                dialog.accept()
            } else {
                dialog.missing = true
            }
        }
    }

    contentItem: ColumnLayout {
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            spacing: 4
            ToolButton {
                objectName: "transfer-file-up"
                enabled: dialog.parentFolder.toString() !== ""
                text: "\ue5d8"
                font.family: Icons.family
                font.pixelSize: 22
                onClicked: {
                    dialog.typing = false
                    dialog.currentFolder = dialog.parentFolder
                }
                Accessible.name: AppLanguageScope.texts.get("Üst klasör")
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: AppLanguageScope.texts.get("Üst klasör")
            }
            Label {
                objectName: "transfer-file-path"
                Layout.fillWidth: true
                visible: !dialog.typing
                text: dialog.shownPath
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                font.pixelSize: 15
                font.weight: Font.Medium
            }
            TextField {
                id: pathField
                objectName: "transfer-file-path-field"
                Layout.fillWidth: true
                visible: dialog.typing
                selectByMouse: true
                inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                Accessible.name: AppLanguageScope.texts.get("Dosyanın yolu")
                placeholderText: AppLanguageScope.texts.get("Dosyanın yolu")
                onTextEdited: dialog.missing = false
                onAccepted: probe.probe(text, dialog.currentFolder)
                Keys.onEscapePressed: (event) => {
                    dialog.typing = false
                    dialog.missing = false
                    event.accepted = true
                }
            }
            ToolButton {
                objectName: "transfer-file-type-path"
                text: "\ue3c9"
                font.family: Icons.family
                font.pixelSize: 20
                onClicked: dialog.typing ? probe.probe(pathField.text, dialog.currentFolder) : dialog.startTyping()
                Accessible.name: AppLanguageScope.texts.get("Dosyanın yolu")
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: AppLanguageScope.texts.get("Dosyanın yolu")
            }
        }
        AppText {
            objectName: "transfer-file-missing"
            Layout.fillWidth: true
            visible: dialog.typing && dialog.missing
            text: "Bu konumda dosya veya klasör yok."
            color: Material.color(Material.Red, Material.theme === Material.Dark ? Material.Shade300 : Material.Shade700)
            wrapMode: Text.Wrap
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
                objectName: "transfer-file-list"
                anchors.fill: parent
                anchors.margins: 1
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                model: FolderListModel {
                    id: entries
                    folder: dialog.currentFolder
                    showDirsFirst: true
                    showHidden: false
                    showDotAndDotDot: false
                    sortCaseSensitive: false
                }
                delegate: ItemDelegate {
                    id: entry
                    required property string fileName
                    required property url fileUrl
                    required property bool fileIsDir
                    objectName: "transfer-file-entry-" + fileName
                    width: ListView.view.width
                    highlighted: !fileIsDir && dialog.selectedFile.toString() === fileUrl.toString()
                    onClicked: {
                        dialog.typing = false
                        if (entry.fileIsDir)
                            dialog.currentFolder = entry.fileUrl
                        else
                            dialog.selectedFile = entry.fileUrl
                    }
                    onDoubleClicked: {
                        if (!entry.fileIsDir) {
                            dialog.selectedFile = entry.fileUrl
                            dialog.accept()
                        }
                    }
                    Accessible.name: entry.fileName
                    contentItem: RowLayout {
                        spacing: 12
                        AppIcon { glyph: entry.fileIsDir ? "\ue2c7" : "\ue873"; size: 20; opacity: 0.7 }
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
                objectName: "transfer-file-empty"
                anchors.centerIn: parent
                width: parent.width - 32
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                visible: list.count === 0 && entries.status === FolderListModel.Ready
                text: "Bu klasör boş."
                opacity: 0.7
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "transfer-file-cancel"
            flat: true
            font.capitalization: Font.MixedCase
            text: AppLanguageScope.texts.get("İptal")
            onClicked: dialog.reject()
        }
        FilledButton {
            objectName: "transfer-file-accept"
            font.capitalization: Font.MixedCase
            enabled: dialog.selectedFile.toString() !== ""
            text: AppLanguageScope.texts.get("Gönder")
            onClicked: dialog.accept()
        }
    }

    function parentOf(url) {
        let text = url.toString()
        if (!text.startsWith("file:///") || /^file:\/\/\/([A-Za-z]:)?\/?$/.test(text))
            return ""
        if (text.endsWith("/"))
            text = text.substring(0, text.length - 1)
        const parent = text.substring(0, text.lastIndexOf("/") + 1)
        return /^file:\/\/\/([A-Za-z]:\/)?$/.test(parent) ? parent : parent.substring(0, parent.length - 1)
    }

    function localPath(url) {
        const text = url.toString()
        if (!text.startsWith("file://"))
            return ""
        let path = decodeURIComponent(text.substring(7))
        if (/^\/[A-Za-z]:/.test(path))
            path = path.substring(1)
        return path
    }
}
