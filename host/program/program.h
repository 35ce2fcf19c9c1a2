#pragma once
// The program's start-up after the clean-up switch: settings, the shared services, the application
// root with the account page and its workspace, the window "Quenlo", the tray over
// "quenlo/desktop_tray" and the window's close guard. main() makes one inside its QApplication;
// the end-to-end tests make one the same way, with the options below, which no user setting
// reaches.
#include "core/app_config.h"
#include "core/storage/encrypted_store.h"
#include "workspace/workspace_state.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QQuickWindow;

namespace quenlo::ui {
class AppRoot;
}

namespace quenlo::host {

class TrayController;

struct ProgramOptions {
    // The service settings (the environment and the settings file when empty).
    std::optional<AppConfig> config;
    // The encrypted store (the user's secure store when null).
    EncryptedStore* store = nullptr;
    // Adjusts what every workspace gets: the listener's ports and address, the address source,
    // the clock, the input sink (tests).
    std::function<void(workspace::WorkspaceServices&)> workspace;
    // Opens the download page's address (the desktop's browser when empty).
    std::function<bool(const std::string& address)> openBrowser;
};

class Program {
public:
    // Needs the QApplication. ready() tells whether the window was made.
    explicit Program(ProgramOptions options = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool ready() const;
    // Starts the root's loading (theme, language, tray); exec() does it too.
    void start();
    // start(), then the event loop until the application exits.
    int exec();

    QQuickWindow* window() const;
    ui::AppRoot& root();
    TrayController& tray();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace quenlo::host
