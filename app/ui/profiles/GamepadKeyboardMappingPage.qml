import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// Key chords typed by game-controller buttons in place of their commands.
Page {
    id: page
    required property GamepadKeyboardMappingModel model
    signal applied()
    signal cancelled()

    focus: true
    Keys.onEscapePressed: page.cancelled()

    header: PageHeader {
        title: "Gamepad klavye atamaları"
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
            implicitHeight: column.implicitHeight + 24
            ColumnLayout {
                id: column
                width: Math.min(640, list.width - 32)
                anchors.horizontalCenter: parent.horizontalCenter
                y: 16
                AppText {
                    Layout.fillWidth: true
                    text: "Atanan düğme gamepad komutu yerine klavye üretir. Bilgisayar klavyesini aynı anda bir telefon kullanabilir. Oyun misafirlerinde kullanılamaz."
                    wrapMode: Text.Wrap
                }
                Button {
                    objectName: "mapping-clear"
                    flat: true
                    text: AppLanguageScope.texts.get("Klavye atamalarını temizle")
                    onClicked: page.model.clear()
                }
            }
        }
        delegate: Item {
            required property var modelData
            width: list.width
            implicitHeight: tile.implicitHeight
            KeyBindingTile {
                id: tile
                objectName: "gamepad-key-binding-" + modelData.button
                width: Math.min(640, list.width - 32)
                anchors.horizontalCenter: parent.horizontalCenter
                label: modelData.title
                fallback: "Gamepad düğmesi"
                keys: modelData.keys
                onChanged: function(keys) { page.model.setChord(modelData.button, keys) }
            }
        }
    }

    footer: MappingBottomBar {
        onCancelled: page.cancelled()
        onApplied: page.applied()
    }
}
