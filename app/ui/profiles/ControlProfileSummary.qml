import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The ten settings rows of a profile; "Mevcut: …" under the rows where the compared profile reads
// differently.
ColumnLayout {
    id: summary
    required property ControlProfileSummaryModel model
    spacing: 12

    Binding { target: summary.model; property: "english"; value: summary.AppLanguageScope.isEnglish }

    Repeater {
        model: summary.model.rows
        ColumnLayout {
            required property var modelData
            required property int index
            objectName: "summary-row-" + index
            Layout.fillWidth: true
            spacing: 2
            Label {
                text: modelData.label
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: QuenloTheme.scheme(Material.theme === Material.Dark).secondaryText
            }
            Label {
                objectName: "summary-value-" + index
                Layout.fillWidth: true
                text: modelData.value
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
            }
            AppText {
                objectName: "summary-current-" + index
                Layout.fillWidth: true
                visible: modelData.current !== ""
                text: "Mevcut: {value1}"
                values: ({ value1: modelData.current })
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Material.accentColor
            }
        }
    }
}
