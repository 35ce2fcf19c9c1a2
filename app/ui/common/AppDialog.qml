import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

// A dialog of the application. Material draws a dialog in the page's own background colour with a
// shadow, which on the dark theme's navy page does not show: the dialog melts into the page. Here
// it has a surface of its own (a lighter navy on the dark theme, white on the light one) and a
// frame in the outline colour, so it reads as a dialog in both themes. Behind a modal one the page
// is dimmed darker in both themes (Material's own dim is a light wash over the navy page).
Dialog {
    id: dialog
    readonly property QtObject dialogScheme: QuenloTheme.scheme(Material.theme === Material.Dark)

    // The header, footer and content draw on the dialog's surface too.
    Material.background: dialogScheme.dialogSurface
    // The frame lies just outside the dialog, where the header's and footer's own backgrounds
    // cannot cover it.
    topInset: -1
    bottomInset: -1
    leftInset: -1
    rightInset: -1
    background: Rectangle {
        objectName: dialog.objectName ? dialog.objectName + "-frame" : ""
        color: dialog.dialogScheme.dialogSurface
        radius: QuenloTheme.fieldRadius
        border.width: 1
        border.color: dialog.dialogScheme.dialogBorder
    }
    Overlay.modal: Rectangle {
        color: dialog.dialogScheme.modalDim
        Behavior on opacity { NumberAnimation { duration: 150 } }
    }
}
