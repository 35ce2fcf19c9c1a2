import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// A read-only list of a profile's settings against a second profile.
Page {
    id: page
    required property ControlProfileSummaryModel model
    signal done()

    focus: true
    Keys.onEscapePressed: page.done()

    header: PageHeader {
        title: "Profil ayrıntıları"
        backObjectName: "details-back"
        onBack: page.done()
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true
        ScrollBar.vertical: ScrollBar {}
        ColumnLayout {
            id: column
            width: Math.min(640, flick.width - 32)
            x: (flick.width - width) / 2
            y: 24
            spacing: 16
            Label {
                objectName: "details-name"
                Layout.fillWidth: true
                text: page.model.profileName
                textFormat: Text.PlainText
                font.pixelSize: 24
                wrapMode: Text.Wrap
            }
            AppText {
                Layout.fillWidth: true
                text: "Kayıtlı ayarlar aşağıdadır. Farklı alanlarda mevcut değer de gösterilir. Bu ekran ayarları değiştirmez."
                wrapMode: Text.Wrap
            }
            ControlProfileSummary {
                Layout.fillWidth: true
                model: page.model
            }
        }
    }
}
