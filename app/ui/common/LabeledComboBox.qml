import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// A labelled drop-down over {value, label} choices; labels are Turkish texts shown through
// appText. chosen(value) on a pick.
ColumnLayout {
    id: root
    property string label
    property var choices: []
    property var current
    property string boxObjectName
    signal chosen(var value)
    spacing: 0

    AppText { text: root.label; font.pixelSize: 12 }
    ComboBox {
        id: box
        objectName: root.boxObjectName
        Layout.fillWidth: true
        model: root.choices
        currentIndex: {
            for (let i = 0; i < root.choices.length; ++i)
                if (root.choices[i].value === root.current)
                    return i
            return -1
        }
        displayText: currentIndex >= 0 ? AppLanguageScope.texts.get(root.choices[currentIndex].label) : ""
        delegate: ItemDelegate {
            required property int index
            required property var modelData
            objectName: root.boxObjectName ? root.boxObjectName + "-" + modelData.value : ""
            width: ListView.view ? ListView.view.width : implicitWidth
            contentItem: AppText { text: modelData.label; overflow: Text.ElideRight }
        }
        onActivated: function(index) { root.chosen(root.choices[index].value) }
    }
}
