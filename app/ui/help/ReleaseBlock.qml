import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// One published release: a collapsed tile titled "Yayın bilgisi" or "Önceki yayın bilgisi" with
// the version; open, each artifact's label, size, address and digest (the previous release
// first warns about going back).
ExpandableTile {
    id: block

    property var release: ({})

    title: release.title || ""
    subtitle: release.version || ""

    AppText {
        objectName: block.objectName + "-warning"
        Layout.fillWidth: true
        visible: release.previous === true
        text: "Windows geri dönüşünde mevcut uygulamayı güvenli çıkışla kapatın ve önceki kurulumu kullanın. Eski sürüm yeni profil biçimlerini açamayabilir; ayarları silmeyin."
        wrapMode: Text.WordWrap
        color: Material.color(Material.Orange, Material.theme === Material.Dark ? Material.Shade300 : Material.Shade900)
    }
    Repeater {
        model: release.artifacts || []
        delegate: ColumnLayout {
            required property var modelData
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 2
            AppText {
                Layout.fillWidth: true
                text: modelData.label
                font.weight: Font.Bold
            }
            Label {
                text: modelData.size
                textFormat: Text.PlainText
            }
            TextEdit {
                Layout.fillWidth: true
                text: modelData.url
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                color: Material.foreground
                selectionColor: Material.accent
                font.pixelSize: 13
            }
            Label {
                text: "SHA-256"
                textFormat: Text.PlainText
                opacity: 0.7
                font.pixelSize: 12
            }
            TextEdit {
                Layout.fillWidth: true
                text: modelData.sha256
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                color: Material.foreground
                selectionColor: Material.accent
                font.family: "DejaVu Sans Mono"
                font.pixelSize: 12
            }
        }
    }
}
