import QtQuick
import QtQuick.Controls
import Quenlo.Ui

// Goes back one page of the StackView that shows the page holding this button; hidden when there
// is nothing to go back to.
ToolButton {
    id: button

    // The page inside the StackView (found along the parents).
    readonly property Item page: {
        for (let item = button.parent; item; item = item.parent)
            if (item.StackView.view)
                return item
        return null
    }

    visible: page !== null && page.StackView.index > 0
    text: "\ue5c4"
    font.family: Icons.family
    font.pixelSize: 22
    onClicked: page.StackView.view.pop()
    Accessible.name: AppLanguageScope.texts.get("Geri")
}
