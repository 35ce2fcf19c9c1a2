#pragma once
// Debian's Chromium as a WebRTC phone: one browser process on a page, with a throwaway profile,
// killed and reaped when the runner goes. Used by the phone simulator's media bridge and by the
// tests that answer a webrtcbin offer with a real browser.
//
//   ChromiumRunner chromium;
//   if (!ChromiumRunner::available()) skip("chromium is not installed");
//   chromium.start(QUrl::fromLocalFile(page));   // false with chromium.error() set
//
// Chromium reaches out to outside hosts at start-up whatever the flags say; runs that must stay on
// the machine start it inside a network namespace that holds only loopback.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

namespace quenlo::phonesim {

struct ChromiumOptions {
    // Without a window (the default); false opens a normal browser window on the display.
    bool headless = true;
    // Where the browser's own messages go: forwarded to this process's standard error, or dropped.
    bool forwardOutput = false;
    // Flags added after the fixed ones.
    QStringList extraArguments = {};
};

class ChromiumRunner {
public:
    ChromiumRunner() = default;
    ~ChromiumRunner();
    ChromiumRunner(const ChromiumRunner&) = delete;
    ChromiumRunner& operator=(const ChromiumRunner&) = delete;

    // The browser binary ("chromium" on the PATH); empty when it is not installed.
    static QString executable();
    static bool available() { return !executable().isEmpty(); }
    // The fixed flags every run gets (the profile and page come after them).
    static QStringList baseArguments(bool headless);
    // A window's place on a screen of that size: a quarter of its width and a fifth of its height
    // (at least kMinWindowWidth x kMinWindowHeight), in the lower right corner kWindowMargin in
    // from the edges, so it stays below the computer's dialogs, which open in the middle of its
    // window (the approval dialog's lower edge is at y 580 on a 1280 x 800 screen). Chromium's own
    // default (10,10) put the phone's screen over the approval dialog; a quarter of the height
    // still covered its lower edge.
    static constexpr int kMinWindowWidth = 500; // Chromium widens a narrower window to 508
    static constexpr int kMinWindowHeight = 150; // Chromium makes no window lower than 147
    static constexpr int kWindowWidthShare = 4;
    static constexpr int kWindowHeightShare = 5;
    static constexpr int kWindowMargin = 16;
    static QStringList windowArguments(int screenWidth, int screenHeight);
    // windowArguments for the default screen of $DISPLAY; empty when no display answers.
    static QStringList windowArgumentsForDisplay();

    // Starts the browser on the page in a fresh profile; false (with error()) when the binary is
    // missing ("chromium_not_installed"), the profile cannot be made or the process did not start.
    // A runner starts once.
    bool start(const QUrl& page, const ChromiumOptions& options = {});
    bool running() const;
    // Kills the browser and waits for it (also done by the destructor).
    void stop();
    const QString& error() const { return error_; }
    // The arguments of the last start, for logs.
    const QStringList& arguments() const { return arguments_; }

private:
    std::unique_ptr<QTemporaryDir> profile_;
    std::unique_ptr<QProcess> process_;
    QStringList arguments_;
    QString error_;
};

} // namespace quenlo::phonesim
