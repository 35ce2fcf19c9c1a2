import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

// The sign-in screen's language button: the translate icon, and a menu of the three choices.
// Shows nothing outside an AppLanguageScope.
ToolButton {
    id: control
    objectName: "login-language"

    readonly property AppLanguageScope scope: AppLanguageScope.scope

    visible: scope !== null
    enabled: model.canChange
    font.family: Icons.family
    font.pixelSize: 24
    text: Icons.translate
    Accessible.name: AppLanguageScope.texts.get("Dil")
    ToolTip.text: AppLanguageScope.texts.get("Dil")
    ToolTip.visible: hovered || visualFocus
    ToolTip.delay: 500
    onClicked: menu.open()

    AppLanguageButtonModel {
        id: model
        scope: control.scope
        onFailed: {
            const messenger = control.SnackBarMessenger.messenger
            if (messenger)
                messenger.show("Dil kaydedilemedi. Önceki dil korunuyor.")
        }
    }

    AppMenu {
        id: menu
        objectName: "login-language-menu"
        y: control.height

        AppMenuItem {
            objectName: "login-language-turkish"
            label: "Türkçe"
            current: control.AppLanguageScope.language === AppLanguageScope.Turkish
            onTriggered: model.choose(AppLanguageScope.Turkish)
        }
        AppMenuItem {
            objectName: "login-language-english"
            label: "English"
            current: control.AppLanguageScope.language === AppLanguageScope.English
            onTriggered: model.choose(AppLanguageScope.English)
        }
        AppMenuItem {
            objectName: "login-language-system"
            label: "Sistem dili"
            current: control.AppLanguageScope.language === AppLanguageScope.System
            onTriggered: model.choose(AppLanguageScope.System)
        }
    }
}
