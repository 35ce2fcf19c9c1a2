import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The support centre: the next step for the last connection problem and the diagnosis copy,
// then the manual release check and the download page.
Page {
    id: page

    property SupportCenterModel model: null
    readonly property color errorColor: Material.color(Material.Red, Material.theme === Material.Dark ? Material.Shade300 : Material.Shade700)

    // Fixed, so the page's size never depends on its own scrolling column.
    implicitWidth: 640
    implicitHeight: 800
    objectName: "support-page"
    // Buttons show their texts as written: Material's upper case would lose the Turkish dotted
    // capital I ("REHBERINI" for "rehberini").

    function openGuide() {
        const view = page.StackView.view
        if (view && page.model)
            view.push(helpPage, { model: page.model.helpPage })
    }

    Component {
        id: helpPage
        HelpPage {}
    }

    header: ToolBar {
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: backButton.visible ? 4 : 16
            BackButton { id: backButton; objectName: "support-back" }
            AppText {
                Layout.fillWidth: true
                text: "Yardım merkezi"
                font.pixelSize: 20
                overflow: Text.ElideRight
            }
        }
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: Math.min(scroll.availableWidth - 32, 800)
            x: (scroll.availableWidth - width) / 2
            spacing: 16

            Item { implicitHeight: 4 }

            // Connection.
            Pane {
                Layout.fillWidth: true
                Material.elevation: 1
                padding: 16
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 12
                    AppText {
                        Layout.fillWidth: true
                        text: "Bağlantı için sonraki adım"
                        font.pixelSize: 17
                        font.weight: Font.Medium
                        wrapMode: Text.WordWrap
                    }
                    AppText {
                        objectName: "support-next-step"
                        Layout.fillWidth: true
                        text: page.model ? page.model.nextStep : ""
                        wrapMode: Text.WordWrap
                    }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 8
                        Button {
                            objectName: "support-guide"
                            flat: true
                            font.capitalization: Font.MixedCase
                            text: AppLanguageScope.texts.get("Bağlantı rehberini aç")
                            onClicked: page.openGuide()
                        }
                        Button {
                            objectName: "support-copy"
                            font.capitalization: Font.MixedCase
                            enabled: page.model !== null && !page.model.copying
                            text: AppLanguageScope.texts.get("Bağlantı tanısını kopyala")
                            onClicked: page.model.copyDiagnostics()
                        }
                    }
                    AppText {
                        Layout.fillWidth: true
                        text: "Tanı yalnız olay kodu ve zaman içerir; yazılan metinler, tuş adları, hesap bilgileri ve parolalar eklenmez."
                        wrapMode: Text.WordWrap
                        opacity: 0.75
                        font.pixelSize: 13
                    }
                }
            }

            // Updates.
            Pane {
                Layout.fillWidth: true
                Material.elevation: 1
                padding: 16
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 12
                    AppText {
                        Layout.fillWidth: true
                        text: "Güncellemeler"
                        font.pixelSize: 17
                        font.weight: Font.Medium
                    }
                    AppText {
                        objectName: "support-installed"
                        Layout.fillWidth: true
                        visible: page.model !== null && page.model.installed.length === 0
                        text: "Yerel geliştirme sürümü"
                        font.weight: Font.Medium
                    }
                    Label {
                        objectName: "support-installed-version"
                        Layout.fillWidth: true
                        visible: page.model !== null && page.model.installed.length > 0
                        text: page.model ? page.model.installed : ""
                        textFormat: Text.PlainText
                        font.weight: Font.Medium
                    }
                    AppText {
                        objectName: "support-status"
                        Layout.fillWidth: true
                        text: page.model ? page.model.statusText : ""
                        wrapMode: Text.WordWrap
                        Accessible.role: Accessible.AlertMessage
                    }
                    FilledButton {
                        objectName: "support-check"
                        font.capitalization: Font.MixedCase
                        enabled: page.model !== null && !page.model.checking
                        text: AppLanguageScope.texts.get("Güncellemeleri denetle")
                        onClicked: page.model.check()
                    }
                    ProgressBar {
                        objectName: "support-progress"
                        Layout.fillWidth: true
                        visible: page.model !== null && page.model.checking
                        indeterminate: true
                    }
                    AppText {
                        Layout.fillWidth: true
                        text: "Bu ekran paket indirmez veya kurulum başlatmaz. Oyun kendiliğinden kesilmez; sürüm seçimi indirme sayfasında yapılır."
                        wrapMode: Text.WordWrap
                        opacity: 0.75
                        font.pixelSize: 13
                    }
                    Repeater {
                        model: page.model ? page.model.releases : []
                        delegate: ReleaseBlock {
                            required property var modelData
                            required property int index
                            objectName: "support-release-" + (index + 1)
                            Layout.fillWidth: true
                            release: modelData
                        }
                    }
                    Button {
                        objectName: "support-downloads"
                        font.capitalization: Font.MixedCase
                        enabled: page.model !== null && page.model.hasSite && !page.model.opening
                        text: AppLanguageScope.texts.get("İndirme sayfasını aç")
                        onClicked: page.model.openDownloads()
                    }
                    TextEdit {
                        objectName: "support-address"
                        Layout.fillWidth: true
                        visible: page.model !== null && page.model.hasSite
                        text: page.model ? page.model.address : ""
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        color: Material.foreground
                        selectionColor: Material.accent
                        wrapMode: TextEdit.WrapAnywhere
                    }
                }
            }

            AppText {
                objectName: "support-message"
                Layout.fillWidth: true
                visible: page.model !== null && page.model.message.length > 0
                text: page.model ? page.model.message : ""
                values: page.model ? page.model.messageValues : ({})
                wrapMode: Text.WordWrap
                Accessible.role: Accessible.AlertMessage
            }

            Item { implicitHeight: 12 }
        }
    }
}
