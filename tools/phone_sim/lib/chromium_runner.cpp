#include "chromium_runner.h"

#include <QStandardPaths>

#include <X11/Xlib.h>

#include <algorithm>

#include <signal.h>
#include <unistd.h>

namespace quenlo::phonesim {

namespace {
// The profile is thrown away; the browser needs a moment to let go of it on a kill.
constexpr int kStopWaitMillis = 10'000;
constexpr int kStartWaitMillis = 30'000;
} // namespace

ChromiumRunner::~ChromiumRunner()
{
    stop();
}

QString ChromiumRunner::executable()
{
    return QStandardPaths::findExecutable(QStringLiteral("chromium"));
}

QStringList ChromiumRunner::baseArguments(bool headless)
{
    QStringList arguments;
    if (headless)
        arguments << QStringLiteral("--headless=new");
    arguments << QStringLiteral("--no-sandbox") << QStringLiteral("--allow-loopback-in-peer-connection")
              << QStringLiteral("--disable-features=WebRtcHideLocalIpsWithMdns")
              << QStringLiteral("--disable-background-networking") << QStringLiteral("--disable-component-update")
              << QStringLiteral("--no-first-run") << QStringLiteral("--autoplay-policy=no-user-gesture-required");
    return arguments;
}

QStringList ChromiumRunner::windowArguments(int screenWidth, int screenHeight)
{
    const int width = std::max(kMinWindowWidth, screenWidth / kWindowWidthShare);
    const int height = std::max(kMinWindowHeight, screenHeight / kWindowHeightShare);
    const int x = std::max(0, screenWidth - width - kWindowMargin);
    const int y = std::max(0, screenHeight - height - kWindowMargin);
    return {QStringLiteral("--window-position=%1,%2").arg(x).arg(y),
            QStringLiteral("--window-size=%1,%2").arg(width).arg(height)};
}

QStringList ChromiumRunner::windowArgumentsForDisplay()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return {};
    const int screen = DefaultScreen(display);
    const int width = DisplayWidth(display, screen);
    const int height = DisplayHeight(display, screen);
    XCloseDisplay(display);
    return windowArguments(width, height);
}

bool ChromiumRunner::start(const QUrl& page, const ChromiumOptions& options)
{
    if (process_) {
        error_ = QStringLiteral("already_started");
        return false;
    }
    const QString binary = executable();
    if (binary.isEmpty()) {
        error_ = QStringLiteral("chromium_not_installed");
        return false;
    }
    profile_ = std::make_unique<QTemporaryDir>();
    if (!profile_->isValid()) {
        error_ = QStringLiteral("profile_failed");
        return false;
    }
    arguments_ = baseArguments(options.headless);
    arguments_ << options.extraArguments;
    arguments_ << QStringLiteral("--user-data-dir=") + profile_->path() << page.toString(QUrl::FullyEncoded);
    process_ = std::make_unique<QProcess>();
    if (options.forwardOutput)
        process_->setProcessChannelMode(QProcess::ForwardedChannels);
    else {
        process_->setStandardOutputFile(QProcess::nullDevice());
        process_->setStandardErrorFile(QProcess::nullDevice());
    }
    // Its own process group, so the renderer and GPU processes go with the browser.
    process_->setChildProcessModifier([] { ::setpgid(0, 0); });
    process_->start(binary, arguments_);
    if (!process_->waitForStarted(kStartWaitMillis)) {
        error_ = QStringLiteral("start_failed");
        process_.reset();
        return false;
    }
    error_.clear();
    return true;
}

bool ChromiumRunner::running() const
{
    return process_ && process_->state() != QProcess::NotRunning;
}

void ChromiumRunner::stop()
{
    if (!process_)
        return;
    if (process_->state() != QProcess::NotRunning) {
        const qint64 pid = process_->processId();
        if (pid > 0)
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
        process_->kill();
        process_->waitForFinished(kStopWaitMillis);
    }
    process_.reset();
    profile_.reset();
}

} // namespace quenlo::phonesim
