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

    readonly property QtObject scheme: QuenloTheme.scheme(appRoot.dark)
    font.family: QuenloTheme.fontFamily
    // Texts as written: the style's upper-casing loses the dotted İ ("Profili" → "PROFILI").
    font.capitalization: Font.MixedCase
    Material.theme: appRoot.dark ? Material.Dark : Material.Light
    Material.primary: QuenloTheme.brandBlue
    Material.accent: scheme.primary
    Material.background: scheme.background
    Material.foreground: scheme.textOnBackground
    Behavior on color { ColorAnimation { duration: QuenloTheme.changeDuration } }

    // Outermost first: the language, the notices, the safe exit with its input guard, the tray,
    // the start-at-login manager; every screen sits inside all of them.
    AppLanguageScope {
        objectName: "app-language-scope"
        anchors.fill: parent
        controller: window.appRoot.languageController

        SnackBarHost {
            id: messenger
            objectName: "messenger"
            anchors.fill: parent

            DesktopExitScope {
                objectName: "desktop-exit-scope"
                anchors.fill: parent
                controller: window.appRoot.exitModel

                ExitInputGuard {
                    anchors.fill: parent

                    DesktopTrayScope {
                        objectName: "desktop-tray-scope"
                        anchors.fill: parent
                        controller: window.appRoot.trayController

                        DesktopPreferencesScope {
                            objectName: "desktop-preferences-scope"
                            anchors.fill: parent
                            startup: window.appRoot.startupModel

                            // Home: the account page (the brand alone when the host gave none).
                            AccountPage {
                                id: home
                                anchors.fill: parent
                                model: window.appRoot.accountPage
                                visible: model !== null
                                // The workspace screen in the account page's workspace slot (a
                                // Loader whose `workspace` is the account page's current workspace).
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
                        }
                    }
                }
            }
        }
    }

    Connections {
        target: window.appRoot
        function onExitFailed(text) { messenger.show(text, {}, 4000) }
    }
}
