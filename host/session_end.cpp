#include "session_end.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace quenlo::host {

namespace {

#ifndef _WIN32
// The write end the signal handler reports to; -1 while no instance catches SIGTERM.
volatile std::sig_atomic_t gTerminationFd = -1;
struct sigaction gPreviousTermination;

extern "C" void onTermination(int)
{
    // Only async-signal-safe calls here: one byte to the UI thread's notifier.
    const int fd = gTerminationFd;
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
}
#endif

} // namespace

SessionEnd::SessionEnd(RequestExit requestExit, std::function<void()> quit, std::chrono::milliseconds limit)
    : requestExit_(std::move(requestExit)), quit_(std::move(quit)), limit_(limit)
{
#ifndef _WIN32
    if (gTerminationFd < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe_) == 0) {
        ::fcntl(pipe_[0], F_SETFL, ::fcntl(pipe_[0], F_GETFL) | O_NONBLOCK);
        ::fcntl(pipe_[1], F_SETFL, ::fcntl(pipe_[1], F_GETFL) | O_NONBLOCK);
        notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] {
            char bytes[16];
            while (::read(pipe_[0], bytes, sizeof bytes) > 0) {
            }
            begin();
        });
        gTerminationFd = pipe_[1];
        struct sigaction action {};
        action.sa_handler = onTermination;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, &gPreviousTermination);
    }
#endif
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::commitDataRequest, this, &SessionEnd::commitData, Qt::DirectConnection);
}

SessionEnd::~SessionEnd()
{
    if (waiting_)
        waiting_->quit();
#ifndef _WIN32
    if (notifier_) {
        ::sigaction(SIGTERM, &gPreviousTermination, nullptr);
        gTerminationFd = -1;
        delete notifier_;
        notifier_ = nullptr;
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
#endif
}

void SessionEnd::begin()
{
    if (started_)
        return;
    started_ = true;
    // The system ends the process soon anyway: past the limit the program ends without waiting
    // for a clean-up that hangs.
    QTimer::singleShot(limit_, this, [this] { finish(); });
    auto run = [](QPointer<SessionEnd> self, RequestExit requestExit) -> QCoro::Task<void> {
        try {
            // A refused exit has still stopped the connections (the clean-ups ran); the session
            // ends either way, so the answer does not keep the program.
            auto exiting = requestExit();
            co_await std::move(exiting);
        } catch (...) {
        }
        if (self)
            self->finish();
    };
    auto running = run(QPointer<SessionEnd>(this), requestExit_);
    (void)running;
}

void SessionEnd::commitData(QSessionManager&)
{
    begin();
    if (finished_ || waiting_)
        return;
    QEventLoop loop;
    waiting_ = &loop;
    loop.exec();
    waiting_ = nullptr;
}

void SessionEnd::finish()
{
    if (finished_)
        return;
    finished_ = true;
    if (waiting_)
        waiting_->quit();
    if (quit_)
        quit_();
}

} // namespace quenlo::host
