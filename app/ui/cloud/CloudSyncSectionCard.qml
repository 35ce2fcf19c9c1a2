import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// One section of the cloud sync page: its title, the status of its last run, the comparison of a
// conflict with its two choices, and its sync button.
Pane {
    id: card
    required property CloudSyncSection section
    property bool busy: false
    signal syncRequested()
    signal choiceRequested(bool useLocal)
    readonly property var scheme: QuenloTheme.scheme(Material.theme === Material.Dark)

    padding: 16
    background: Rectangle {
        radius: QuenloTheme.cornerRadius
        color: card.scheme.surfaceVariant
    }

    contentItem: ColumnLayout {
        spacing: 12
        AppText {
            objectName: card.objectName + "-title"
            Layout.fillWidth: true
            text: card.section.title
            font.pixelSize: 18
            font.weight: Font.Medium
        }
        Label {
            objectName: card.objectName + "-status"
            Layout.fillWidth: true
            text: card.section.status
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: card.scheme.textOnSurfaceVariant
        }

        ColumnLayout {
            objectName: card.objectName + "-comparison"
            Layout.fillWidth: true
            visible: card.section.conflict
            spacing: 8
            AppText { text: "Bu cihaz"; font.bold: true }
            Loader {
                objectName: card.objectName + "-local"
                Layout.fillWidth: true
                active: card.section.conflict
                sourceComponent: card.section.kind === "profile" ? profilePreview : controlsPreview
                property var preview: card.section.local
                property string prefix: card.objectName + "-local"
            }
            AppText { text: "Bulut"; font.bold: true }
            AppText {
                objectName: card.objectName + "-cloud-missing"
                Layout.fillWidth: true
                visible: card.section.cloudMissing
                text: "Bulut kaydı silinmiş. Yerel kopyanız korunuyor."
                wrapMode: Text.Wrap
            }
            Loader {
                objectName: card.objectName + "-cloud"
                Layout.fillWidth: true
                active: card.section.conflict && !card.section.cloudMissing
                visible: active
                sourceComponent: card.section.kind === "profile" ? profilePreview : controlsPreview
                property var preview: card.section.cloud
                property string prefix: card.objectName + "-cloud"
            }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                Button {
                    objectName: card.objectName + "-use-local"
                    enabled: !card.busy
                    font.capitalization: Font.MixedCase
                    text: AppLanguageScope.texts.get("Bu cihazı kullan")
                    onClicked: card.choiceRequested(true)
                }
                Button {
                    objectName: card.objectName + "-use-cloud"
                    enabled: !card.busy && !card.section.cloudMissing
                    font.capitalization: Font.MixedCase
                    text: AppLanguageScope.texts.get("Bulutu kullan")
                    onClicked: card.choiceRequested(false)
                }
            }
        }

        FilledButton {
            id: syncButton
            objectName: card.objectName + "-sync"
            enabled: !card.busy
            font.capitalization: Font.MixedCase
            // "{value1} eşitle" with the section's title in the language.
            readonly property string label: AppLanguageScope.texts.fill(AppLanguageScope.texts.get("{value1} eşitle"),
                                                                        { value1: AppLanguageScope.texts.get(card.section.title) })
            Accessible.name: label
            onClicked: card.syncRequested()
            contentItem: RowLayout {
                spacing: 8
                AppIcon {
                    glyph: "\ue627"
                    size: 18
                    color: syncButton.textColor
                }
                Label {
                    objectName: card.objectName + "-sync-text"
                    text: syncButton.label
                    textFormat: Text.PlainText
                    font.pixelSize: 14
                    font.weight: Font.Medium
                    color: syncButton.textColor
                }
            }
        }
    }

    Component {
        id: profilePreview
        RowLayout {
            id: profileRoot
            // The Loader that shows this preview carries what it shows.
            readonly property var preview: parent ? parent.preview : ({})
            readonly property string prefix: parent ? parent.prefix : ""
            spacing: 12
            ProfileAvatar {
                objectName: profileRoot.prefix + "-avatar"
                radius: 32
                photo: profileRoot.preview.photo
            }
            Label {
                objectName: profileRoot.prefix + "-nickname"
                Layout.fillWidth: true
                text: profileRoot.preview.nickname ? profileRoot.preview.nickname : "Takma ad yok"
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 16
            }
        }
    }

    Component {
        id: controlsPreview
        ColumnLayout {
            id: controlsRoot
            readonly property var preview: parent ? parent.preview : ({})
            readonly property string prefix: parent ? parent.prefix : ""
            readonly property var profiles: preview && preview.profiles ? preview.profiles : []
            spacing: 4
            AppText {
                objectName: controlsRoot.prefix + "-empty"
                visible: controlsRoot.profiles.length === 0
                text: "Kayıtlı profil yok"
            }
            Repeater {
                model: controlsRoot.profiles
                ColumnLayout {
                    id: row
                    required property var modelData
                    required property int index
                    property bool expanded: false
                    objectName: controlsRoot.prefix + "-profile-" + index
                    Layout.fillWidth: true
                    spacing: 0
                    ItemDelegate {
                        objectName: row.objectName + "-header"
                        Layout.fillWidth: true
                        Accessible.name: row.modelData.name
                        onClicked: row.expanded = !row.expanded
                        contentItem: RowLayout {
                            spacing: 12
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Label {
                                    objectName: row.objectName + "-name"
                                    Layout.fillWidth: true
                                    text: row.modelData.name
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    font.pixelSize: 15
                                }
                                AppText {
                                    Layout.fillWidth: true
                                    text: row.modelData.layout
                                    color: card.scheme.textOnSurfaceVariant
                                }
                            }
                            AppIcon { glyph: row.expanded ? Icons.expandLess : Icons.expandMore }
                        }
                    }
                    Loader {
                        Layout.fillWidth: true
                        Layout.leftMargin: 16
                        Layout.bottomMargin: 8
                        active: row.expanded
                        visible: active
                        sourceComponent: ControlProfileSummary {
                            objectName: row.objectName + "-summary"
                            model: row.modelData.summary
                        }
                    }
                }
            }
        }
    }
}
