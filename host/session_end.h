#pragma once
// The end of the desktop session (logoff, shutdown) and a polite termination (SIGTERM) take the
// same safe exit as the window's close and the tray's exit item: every registered clean-up runs,
// so held input is released and the phones are told before the process goes. The system does not
// wait for ever, so the program then ends whether the clean-ups succeeded or not, and at the
// latest when the limit has passed.
//
// Routes: SIGTERM (POSIX), through a socket pair to the UI thread; the toolkit's session manager
// (commitDataRequest), which Qt raises for an X11 session's save-yourself and for Windows'
// WM_QUERYENDSESSION, and after which it ends the application itself on WM_ENDSESSION.
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>

#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

class QEventLoop;
class QSessionManager;
class QSocketNotifier;

namespace quenlo::host {

// What a session end may take: Windows gives a program about five seconds before it offers the
// user to end it anyway.
inline constexpr std::chrono::milliseconds kSessionEndLimit{4500};

class SessionEnd final : public QObject {
public:
    // The application's safe exit (true when every clean-up finished).
    using RequestExit = std::function<QCoro::Task<bool>()>;

    // quit ends the program; it is called once. Only one instance at a time catches SIGTERM (a
    // second one still answers the session manager and begin()).
    SessionEnd(RequestExit requestExit, std::function<void()> quit, std::chrono::milliseconds limit = kSessionEndLimit);
    ~SessionEnd() override;
    SessionEnd(const SessionEnd&) = delete;
    SessionEnd& operator=(const SessionEnd&) = delete;

    // Starts the safe exit of an ending session; later calls join the one under way.
    void begin();
    // The session manager asks before the session ends: the answer goes back when this returns,
    // and the process may be ended right after, so it returns only once the exit has run (or the
    // limit has passed), with the event loop running meanwhile.
    void commitData(QSessionManager& manager);

    bool started() const { return started_; }
    bool finished() const { return finished_; }
    // Whether this instance catches SIGTERM.
    bool catchesTermination() const { return notifier_ != nullptr; }

private:
    void finish();

    RequestExit requestExit_;
    std::function<void()> quit_;
    std::chrono::milliseconds limit_;
    bool started_ = false;
    bool finished_ = false;
    QEventLoop* waiting_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
    int pipe_[2] = {-1, -1};
};

} // namespace quenlo::host
