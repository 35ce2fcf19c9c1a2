import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// Which controller button each on-screen button of the phone produces. applied() hands the
// draft back; cancelled() leaves the caller's map as it was.
Page {
    id: page
    required property GamepadMappingModel model
    signal applied()
    signal cancelled()

    focus: true
    Keys.onEscapePressed: page.cancelled()

    header: PageHeader {
        title: "Gamepad tuş atamaları"
        backObjectName: "mapping-back"
        onBack: page.cancelled()
    }

    ListView {
        id: list
        anchors.fill: parent
        clip: true
        ScrollBar.vertical: ScrollBar {}
        model: page.model.rows
        header: Item {
            width: list.width
            implicitHeight: intro.implicitHeight + 32
            AppText {
                id: intro
                width: Math.min(640, list.width - 32)
                anchors.horizontalCenter: parent.horizontalCenter
                y: 16
                text: "Ekrandaki düğmenin bilgisayarda hangi gamepad tuşuna karşılık geleceğini seçin. Analoglar ve tetikler değişmez."
                wrapMode: Text.Wrap
            }
        }
        delegate: Item {
            required property var modelData
            width: list.width
            implicitHeight: 56
            RowLayout {
                width: Math.min(640, list.width - 32)
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.verticalCenter: parent.verticalCenter
                Label {
                    Layout.fillWidth: true
                    text: modelData.title
                    textFormat: Text.PlainText
                    font.bold: true
                }
                ComboBox {
                    objectName: "mapping-" + modelData.button
                    Layout.preferredWidth: 200
                    model: page.model.choices
                    currentIndex: model.indexOf(modelData.value)
                    displayText: modelData.value === "disabled" ? AppLanguageScope.texts.get("Devre dışı") : modelData.value.toUpperCase()
                    delegate: ItemDelegate {
                        required property int index
                        required property string modelData
                        width: ListView.view ? ListView.view.width : implicitWidth
                        contentItem: Label {
                            text: modelData === "disabled" ? AppLanguageScope.texts.get("Devre dışı") : modelData.toUpperCase()
                            textFormat: Text.PlainText
                        }
                    }
                    onActivated: function(index) { page.model.choose(modelData.button, model[index]) }
                }
            }
        }
        footer: Item {
            width: list.width
            implicitHeight: 64
            Button {
                objectName: "mapping-defaults"
                anchors.centerIn: parent
                flat: true
                text: AppLanguageScope.texts.get("Varsayılan atamaları kullan")
                onClicked: page.model.useDefaults()
            }
        }
    }

    footer: MappingBottomBar {
        onCancelled: page.cancelled()
        onApplied: page.applied()
    }
}
