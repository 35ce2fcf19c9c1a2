#pragma once
// The screens and dialogs the tool renders. Each screen is a QML document whose root is an Item
// (placed inside the application's scopes: AppLanguageScope outermost, then the snack-bar
// messenger, as the app root places them) and a list of states; a state's `prepare` brings the
// shown screen into that state (open a menu, show a notice, fill a view model ...).
#include <QByteArray>
#include <QSize>
#include <QString>

#include <functional>
#include <vector>

class QObject;
class QQuickItem;
class QQuickWindow;

namespace quenlo::screenshots {

// What a state's preparation can reach.
struct Stage {
    QQuickWindow* window;
    QQuickItem* screen; // the screen's root item
    // The object with this objectName in the scene (popups included), or null.
    std::function<QObject*(const QString& objectName)> find;
};

struct ScreenState {
    QString name;
    std::function<void(Stage&)> prepare; // may be empty
};

struct Screen {
    QString name;
    QByteArray qml;
    QSize size;
    std::vector<ScreenState> states;
};

// Every screen, in the order rendered. Later screens add themselves here.
std::vector<Screen> allScreens();

// The control-profile screens (profile_screens.cpp).
std::vector<Screen> profileScreens();

// The account page in each of its modes (account_screens.cpp).
std::vector<Screen> accountScreens();

// The workspace screen (workspace_screens.cpp).
std::vector<Screen> workspaceScreens();

// The pairing dialogs and cards (pairing_screens.cpp).
std::vector<Screen> pairingScreens();

// The Settings page and the profile picture (settings_screens.cpp).
std::vector<Screen> settingsScreens();

// The Google link page and the trusted phones page (link_trust_screens.cpp).
std::vector<Screen> linkTrustScreens();

// The cloud sync and account statistics pages (cloud_screens.cpp).
std::vector<Screen> cloudScreens();
// The phone settings manager and the local profile editor (cloud_page_screens.cpp).
std::vector<Screen> cloudPageScreens();
// The incoming-file question and the file transfer's notices (file_screens.cpp).
std::vector<Screen> fileScreens();

// The screen-share picker and control card (share_screens.cpp).
std::vector<Screen> shareScreens();

} // namespace quenlo::screenshots
