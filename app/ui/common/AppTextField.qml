import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The application's text field: Material's field with an outlined border (the theme's shape for
// text fields), the outline in the scheme's outline colour, the accent while focused, the error
// colour when `error` is set. Use it wherever a text field is needed.
TextField {
    id: field
    property bool error: false
    readonly property QtObject scheme: QuenloTheme.scheme(Material.theme === Material.Dark)
    leftPadding: 12
    rightPadding: 12
    topPadding: 10
    bottomPadding: 10
    background: Rectangle {
        objectName: field.objectName === "" ? "" : field.objectName + "-outline"
        implicitWidth: 120
        implicitHeight: 44
        radius: QuenloTheme.fieldRadius
        color: "transparent"
        border.width: field.activeFocus || field.error ? 2 : 1
        border.color: field.error ? field.scheme.error
                    : field.activeFocus ? field.Material.accentColor
                    : field.enabled ? field.scheme.outline : field.Material.hintTextColor
    }
}
