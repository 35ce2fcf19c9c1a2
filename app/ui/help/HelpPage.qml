import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The connection guide: eight topics (the first open), then the download card and its note.
Page {
    id: page

    property HelpPageModel model: null

    // Fixed, so the page's size never depends on its own scrolling column.
    implicitWidth: 640
    implicitHeight: 800
    objectName: "help-page"
    header: ToolBar {
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: backButton.visible ? 4 : 16
            BackButton { id: backButton; objectName: "help-back" }
            AppText {
                Layout.fillWidth: true
                text: "Yardım ve bağlantı rehberi"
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
            spacing: 12

            Item { implicitHeight: 4 }

            Repeater {
                model: page.model ? page.model.topics : []
                delegate: Pane {
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    Material.elevation: 1
                    padding: 0
                    implicitHeight: topic.implicitHeight
                    ExpandableTile {
                        id: topic
                        objectName: "help-topic-" + (index + 1)
                        anchors.left: parent.left
                        anchors.right: parent.right
                        title: modelData.title
                        expanded: index === 0
                        AppText {
                            objectName: "help-topic-" + (index + 1) + "-text"
                            Layout.fillWidth: true
                            text: modelData.body
                            wrapMode: Text.WordWrap
                        }
                    }
                }
            }

            DesktopDownloadCard {
                objectName: "help-download-card"
                Layout.fillWidth: true
                Layout.topMargin: 8
                model: page.model ? page.model.downloadCard : null
            }

            AppText {
                Layout.fillWidth: true
                text: "İndirme dosyaları yayınlandığında sitede yer alır. Bu ekran otomatik güncelleme yapmaz."
                wrapMode: Text.WordWrap
                opacity: 0.75
            }

            Item { implicitHeight: 12 }
        }
    }
}
