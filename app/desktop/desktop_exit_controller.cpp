#include "desktop/desktop_exit_controller.h"

#include "core/errors.h"

#include <set>

namespace quenlo::desktop {

Q_LOGGING_CATEGORY(exitLog, "quenlo.exit", QtWarningMsg)

std::function<void()> DesktopExitController::registerCleanup(Cleanup cleanup)
{
    if (state_->closed)
        throw StateError("exit_closed");
    const std::uint64_t token = nextToken_++;
    cleanups_.emplace(token, std::move(cleanup));
    auto alive = alive_;
    return [this, token, alive] {
        if (*alive)
            cleanups_.erase(token);
    };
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

QCoro::Task<void> DesktopExitController::run(SharedResult<bool> result)
{
    auto alive = alive_;
    auto state = state_;
    std::vector<Entry> list;
    std::set<std::uint64_t> taken;
    const auto takeNew = [&] {
        for (const auto& [token, cleanup] : cleanups_) {
            if (taken.insert(token).second)
                list.push_back({token, cleanup});
        }
    };
    takeNew();
    qCDebug(exitLog) << "exit run starts with" << list.size() << "clean-ups";
    bool failed = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        qCDebug(exitLog) << "clean-up" << list[i].token << "starts";
        try {
            auto step = list[i].cleanup();
            co_await std::move(step);
            qCDebug(exitLog) << "clean-up" << list[i].token << "finished";
        } catch (...) {
            failed = true;
            qCDebug(exitLog) << "clean-up" << list[i].token << "failed";
        }
        if (!*alive)
            break; // the controller went away: the run ends with false
        takeNew();
    }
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
