import QtQuick
import Quenlo.Ui

// The action labels of the on-screen controller.
LabeledComboBox {
    property int legend
    label: "Aksiyon etiketleri"
    boxObjectName: "gamepad-legend"
    current: legend
}
