#include "desktop/desktop_exit_controller.h"

#include "core/errors.h"

#include <QString>

#include <set>
#include <string>

namespace quenlo::desktop {

Q_LOGGING_CATEGORY(exitLog, "quenlo.exit", QtWarningMsg)

std::function<void()> DesktopExitController::registerCleanup(std::string name, Cleanup cleanup)
{
    if (state_->closed)
        throw StateError("exit_closed");
    const std::uint64_t token = nextToken_++;
    if (name.empty())
        name = std::to_string(token);
    cleanups_.emplace(token, Named{std::move(name), std::move(cleanup)});
    auto alive = alive_;
    return [this, token, alive] {
        if (*alive)
            cleanups_.erase(token);
    };
}

std::function<void()> DesktopExitController::registerCleanup(Cleanup cleanup)
{
    return registerCleanup(std::string(), std::move(cleanup));
}

void DesktopExitController::tell()
{
    if (!listener_)
        return;
    try {
        listener_();
    } catch (...) {
    }
}

QCoro::Task<bool> DesktopExitController::request()
{
    if (state_->closed) {
        qCDebug(exitLog) << "exit requested after the application closed: refused";
        co_return false;
    }
    if (pending_) {
        qCDebug(exitLog) << "exit requested during a run: it shares that run's answer";
        const SharedResult<bool> running = *pending_;
        co_return co_await running;
    }
    SharedResult<bool> result;
    pending_ = result;
    exiting_ = true;
    tell();
    run(result); // runs on; its end settles the result
    co_return co_await result;
}

namespace {

QString seconds(std::int64_t micros)
{
    return QString::number(static_cast<double>(micros) / kMicrosPerSecond, 'f', 1);
}

} // namespace

// What the stall notice needs to know of a run; shared with its timer, which may fire while the
// run waits.
struct DesktopExitController::RunWatch {
    Clock* clock;
    std::int64_t started;
    std::string step; // the clean-up running now
    bool noticed = false; // the notice named `step`
    TimerHandle timer;

    void arm(const std::shared_ptr<RunWatch>& self)
    {
        const std::weak_ptr<RunWatch> weak = self;
        timer = clock->schedule(std::chrono::duration_cast<std::chrono::microseconds>(kExitStallNotice).count(),
                                [weak] {
                                    if (const auto me = weak.lock())
                                        me->notice();
                                });
    }
    void notice()
    {
        timer.detach();
        noticed = true;
        qCWarning(exitLog).noquote() << QStringLiteral("the close is waiting: clean-up \"%1\" has not finished, %2 s "
                                                       "after the exit began; the close waits until it does")
                                            .arg(QString::fromStdString(step), seconds(clock->nowMicros() - started));
    }
    // A step that the notice named has ended: say so, and watch the rest of the run afresh.
    void ended(const std::shared_ptr<RunWatch>& self, bool failed)
    {
        if (!noticed)
            return;
        noticed = false;
        const QString how = failed ? QStringLiteral("failed") : QStringLiteral("finished");
        qCWarning(exitLog).noquote()
            << QStringLiteral("the close goes on: clean-up \"%1\" %2, %3 s after the exit began")
                   .arg(QString::fromStdString(step), how, seconds(clock->nowMicros() - started));
        arm(self);
    }
};

DesktopExitController::~DesktopExitController()
{
    *alive_ = false;
    // A run may wait on past the controller; its notice goes now, while the clock surely lives.
    if (const auto watch = watch_.lock())
        watch->timer.cancel();
}

QCoro::Task<void> DesktopExitController::run(SharedResult<bool> result)
{
    auto alive = alive_;
    auto state = state_;
    const auto watch = std::make_shared<RunWatch>(RunWatch{&clock_, clock_.nowMicros(), {}, false, {}});
    watch_ = watch;
    watch->arm(watch);
    std::vector<Entry> list;
    std::set<std::uint64_t> taken;
    const auto takeNew = [&] {
        for (const auto& [token, named] : cleanups_) {
            if (taken.insert(token).second)
                list.push_back({token, named});
        }
    };
    takeNew();
    qCDebug(exitLog) << "exit run starts with" << list.size() << "clean-ups";
    bool failed = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string name = list[i].named.name;
        watch->step = name;
        qCDebug(exitLog) << "clean-up" << QString::fromStdString(name) << "starts";
        bool stepFailed = false;
        try {
            auto step = list[i].named.cleanup();
            co_await std::move(step);
            qCDebug(exitLog) << "clean-up" << QString::fromStdString(name) << "finished";
        } catch (...) {
            stepFailed = true;
            failed = true;
            qCDebug(exitLog) << "clean-up" << QString::fromStdString(name) << "failed";
        }
        if (!*alive)
            break; // the controller went away (its clock may have too): the run ends with false
        watch->ended(watch, stepFailed);
        takeNew();
    }
    watch->timer.cancel();
    if (*alive) {
        exiting_ = false;
        pending_.reset();
        if (!state->closed)
            tell();
    }
    const bool done = !failed && *alive && !state->closed;
    qCDebug(exitLog) << "exit run ends:" << (done ? "exit goes ahead" : "exit refused");
    result.resolve(done);
}

void DesktopExitController::close()
{
    state_->closed = true;
    listener_ = nullptr;
    cleanups_.clear();
}

} // namespace quenlo::desktop
