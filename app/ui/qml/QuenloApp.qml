import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

// The application's window and root: theme, language scope, the exit guard and the home screen.
// `appRoot` (AppRoot) is given by the host program.
ApplicationWindow {
    id: window
    objectName: "quenlo-window"
    required property AppRoot appRoot

    title: "Quenlo"
    visible: true
    x: 10
    y: 10
    width: 1280
    height: 720

    Material.theme: appRoot.dark ? Material.Dark : Material.Light
    Material.accent: "#2563EB"
    Material.primary: "#2563EB"
    Material.background: appRoot.dark ? "#0B1733" : "#FFFFFF"
    Material.foreground: appRoot.dark ? "#FFFFFF" : "#0B1733"
    Behavior on color { ColorAnimation { duration: 200 } }

    AppLanguageScope {
        objectName: "app-language-scope"
        anchors.fill: parent
        controller: window.appRoot.languageController

        SnackBarHost {
            id: messenger
            objectName: "messenger"
            anchors.fill: parent

            // Home: the account page (the brand alone when the host gave none).
            AccountPage {
                id: home
                anchors.fill: parent
                model: window.appRoot.accountPage
                visible: model !== null
                // The workspace screen in the account page's workspace slot (a Loader whose
                // `workspace` is the account page's current workspace).
                workspaceDelegate: Component {
                    Item {
                        id: slot
                        readonly property var shownWorkspace: parent ? parent.workspace : null
                        Loader {
                            anchors.fill: parent
                            active: slot.shownWorkspace !== null
                            sourceComponent: Component {
                                WorkspacePage { model: slot.shownWorkspace }
                            }
                        }
                    }
                }
            }
            BrandLogo {
                visible: !home.visible
                anchors.left: parent.left
                anchors.top: parent.top
                anchors.margins: 24
            }

            // While an exit runs, the whole window ignores the mouse and the keyboard.
            MouseArea {
                objectName: "exit-input-absorber"
                anchors.fill: parent
                z: 999
                visible: window.appRoot.exiting
                enabled: visible
                hoverEnabled: true
                acceptedButtons: Qt.AllButtons
                onWheel: (wheel) => { wheel.accepted = true }
            }
            Item {
                id: focusSink
                objectName: "exit-focus-sink"
                focus: window.appRoot.exiting
                Keys.onPressed: (event) => { event.accepted = true }
            }
        }
    }

    Connections {
        target: window.appRoot
        function onExitFailed(text) { messenger.show(text, {}, 4000) }
        function onExitingChanged() {
            if (window.appRoot.exiting)
                focusSink.forceActiveFocus()
        }
    }
}
