import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The bottom bar of the mapping pages: "İptal" and "Atamaları uygula".
Pane {
    id: bar
    signal cancelled()
    signal applied()
    Material.elevation: 4
    RowLayout {
        anchors.fill: parent
        spacing: 12
        Item { Layout.fillWidth: true }
        Button {
            objectName: "mapping-cancel"
            flat: true
            text: AppLanguageScope.texts.get("İptal")
            onClicked: bar.cancelled()
        }
        FilledButton {
            objectName: "mapping-apply"
            text: AppLanguageScope.texts.get("Atamaları uygula")
            onClicked: bar.applied()
        }
    }
}
