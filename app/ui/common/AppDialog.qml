import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

// A dialog of the application. Material draws a dialog in the page's own background colour with a
// shadow, which on the dark theme's navy page does not show: the dialog melts into the page. Here
// it has a surface of its own (a lighter navy on the dark theme, white on the light one) and a
// frame in the outline colour, so it reads as a dialog in both themes. The window's overlay dims
// the page behind it (QuenloApp).
Dialog {
    id: dialog
    readonly property QtObject dialogScheme: QuenloTheme.scheme(Material.theme === Material.Dark)

    // The header, footer and content draw on the dialog's surface too.
    Material.background: dialogScheme.dialogSurface
    background: Rectangle {
        objectName: dialog.objectName ? dialog.objectName + "-frame" : ""
        color: dialog.dialogScheme.dialogSurface
        radius: QuenloTheme.fieldRadius
        border.width: 1
        border.color: dialog.dialogScheme.dialogBorder
    }
}
