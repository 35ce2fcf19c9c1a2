import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

// The pages opened over a screen, as its PageNavigator holds them: a page is the module's QML file
// of the pushed name, given the pushed model as its `model`. Laid over the screen it belongs to;
// while a page is open it covers that screen and takes its clicks and keys. Escape is the system
// back: the top page may refuse it.
StackView {
    id: stack

    property PageNavigator navigator: null

    visible: depth > 0
    focus: depth > 0
    // Nothing of the screen below may be reached through a page or during a transition.
    MouseArea {
        anchors.fill: parent
        z: -1
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: (wheel) => wheel.accepted = true
    }
    Rectangle {
        anchors.fill: parent
        z: -2
        color: stack.Material.backgroundColor
    }

    // The items shown for the navigator's pages, bottom first. A page may push its own sub-pages
    // (views of its own model, such as the editor's mapping pages) on this stack too; those are
    // not the navigator's and go back by a plain pop.
    property var pageItems: []

    function isNavigatorPage(item) {
        return stack.pageItems.indexOf(item) >= 0
    }

    // Back for the item shown on top: the item's own `requestBack()` when it has one, else the
    // navigator's system back for its pages, else a pop of the sub-page.
    function goBack() {
        const item = stack.currentItem
        if (!item)
            return
        if (typeof item.requestBack === "function")
            item.requestBack()
        else if (stack.isNavigatorPage(item) && stack.navigator)
            stack.navigator.back()
        else
            stack.pop()
    }

    Keys.onEscapePressed: (event) => {
        stack.goBack()
        event.accepted = true
    }

    function pageUrl(component) {
        // A full address (tests) is taken as it is; a name is a file of this module.
        return component.indexOf(":") >= 0 ? component : Qt.resolvedUrl(component + ".qml")
    }

    // Rebuilds the whole stack from the navigator, without transitions: used when a page below
    // the top leaves (a StackView can only take items off its top).
    function rebuild() {
        stack.clear(StackView.Immediate)
        const items = []
        if (stack.navigator) {
            for (let i = 0; i < stack.navigator.depth; ++i)
                items.push(stack.push(pageUrl(stack.navigator.componentAt(i)), { model: stack.navigator.modelAt(i) }, StackView.Immediate))
        }
        stack.pageItems = items
    }

    onNavigatorChanged: rebuild()

    Connections {
        target: stack.navigator
        function onPushed(component, model) {
            const item = stack.push(stack.pageUrl(component), { model: model })
            stack.pageItems = stack.pageItems.concat([item])
            stack.forceActiveFocus()
        }
        function onRemoved(index) {
            if (index === stack.pageItems.length - 1) {
                // The top page of the navigator, with any sub-pages it pushed above it.
                const items = stack.pageItems.slice(0, index)
                stack.pageItems = items
                if (items.length === 0)
                    stack.clear(StackView.Immediate)
                else
                    stack.pop(items[items.length - 1])
            } else {
                stack.rebuild()
            }
            if (stack.depth > 0)
                stack.forceActiveFocus()
        }
    }
}
