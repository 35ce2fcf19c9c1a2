import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The all-time detailed counters of a usage summary, in a collapsed card: clicks per mouse button,
// clicks of no known button (only when there are any), game-controller control starts.
Pane {
    id: panel
    // A Turkish text key.
    property string title
    // Five {label (Turkish key), value}.
    property var buttons: []
    // Shown only when not empty.
    property string unclassified: ""
    property string gamepadStarts: "0"
    property bool expanded: false
    readonly property var scheme: QuenloTheme.scheme(Material.theme === Material.Dark)

    padding: 0
    background: Rectangle { radius: QuenloTheme.cornerRadius; color: panel.scheme.surfaceVariant }

    contentItem: ColumnLayout {
        spacing: 0
        ItemDelegate {
            objectName: panel.objectName + "-header"
            Layout.fillWidth: true
            Accessible.name: AppLanguageScope.texts.get(panel.title)
            onClicked: panel.expanded = !panel.expanded
            contentItem: RowLayout {
                spacing: 12
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    AppText {
                        Layout.fillWidth: true
                        text: panel.title
                        font.pixelSize: 16
                        font.weight: Font.Medium
                    }
                    AppText {
                        Layout.fillWidth: true
                        text: "Tüm zamanlar • ayrıntılı sayaçlar"
                        color: panel.scheme.textOnSurfaceVariant
                    }
                }
                AppIcon { glyph: panel.expanded ? Icons.expandLess : Icons.expandMore }
            }
        }
        ColumnLayout {
            objectName: panel.objectName + "-body"
            Layout.fillWidth: true
            Layout.margins: 16
            Layout.topMargin: 0
            visible: panel.expanded
            spacing: 8
            Repeater {
                model: panel.buttons
                RowLayout {
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    AppText { Layout.fillWidth: true; text: modelData.label }
                    Label {
                        objectName: panel.objectName + "-button-" + index
                        text: modelData.value
                        textFormat: Text.PlainText
                        font.bold: true
                    }
                }
            }
            RowLayout {
                objectName: panel.objectName + "-unclassified"
                Layout.fillWidth: true
                visible: panel.unclassified !== ""
                AppText { Layout.fillWidth: true; text: "Türü bilinmeyen / eski tıklamalar" }
                Label {
                    objectName: panel.objectName + "-unclassified-value"
                    text: panel.unclassified
                    textFormat: Text.PlainText
                    font.bold: true
                }
            }
            MenuSeparator { Layout.fillWidth: true }
            RowLayout {
                Layout.fillWidth: true
                AppText { Layout.fillWidth: true; text: "Gamepad kontrol başlatmaları" }
                Label {
                    objectName: panel.objectName + "-gamepad-starts"
                    text: panel.gamepadStarts
                    textFormat: Text.PlainText
                    font.bold: true
                }
            }
            AppText {
                Layout.fillWidth: true
                text: "Tuş dağılımı ve başlatma sayısı bu sürümden itibaren tutulur. Basılı tutulan tuş tekrar sayılmaz; durdurup yeniden etkinleştirmek yeni bir kontrol başlatmasıdır."
                wrapMode: Text.Wrap
                color: panel.scheme.textOnSurfaceVariant
                font.pixelSize: 12
            }
        }
    }
}
