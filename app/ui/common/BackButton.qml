import QtQuick
import QtQuick.Controls
import Quenlo.Ui

// Goes back one page of the StackView that shows the page holding this button; hidden when there
// is nothing to go back to. On a PageStack going back is the navigator's system back, which the
// page may refuse (while it is busy, for example).
ToolButton {
    id: button

    // The page inside the StackView (found along the parents).
    readonly property Item page: {
        for (let item = button.parent; item; item = item.parent)
            if (item.StackView.view)
                return item
        return null
    }

    // A page stack (PageStack.qml) decides what back means there: the page's navigator or a pop.
    function pageStack() {
        const view = page !== null ? page.StackView.view : null
        return view && typeof view.goBack === "function" ? view : null
    }

    visible: page !== null && page.StackView.view !== null && (pageStack() !== null || page.StackView.index > 0)
    text: "\ue5c4"
    font.family: Icons.family
    font.pixelSize: 22
    onClicked: {
        const stack = pageStack()
        if (stack)
            stack.goBack()
        else
            page.StackView.view.pop()
    }
    Accessible.name: AppLanguageScope.texts.get("Geri")
}
