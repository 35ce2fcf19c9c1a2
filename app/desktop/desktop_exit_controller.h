#pragma once
// The application's safe exit: clean-ups registered by whoever holds live connections (the
// workspace) run one after another, in registration order, before the process may end. One run
// at a time; every request made during a run gets that run's answer.
#include "core/clock.h"
#include "core/shared_result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QLoggingCategory>

#include <qcoro/qcorotask.h>

namespace quenlo::desktop {

// "quenlo.exit" at debug level (QT_LOGGING_RULES="quenlo.exit.debug=true", with
// QT_MESSAGE_PATTERN="%{time process} %{category}: %{message}" for the times) follows a close or an
// exit request through every step of the safe exit; quiet by default.
Q_DECLARE_LOGGING_CATEGORY(exitLog)

// A close waits for every clean-up, however long, but not silently: a run still going this long
// after it began says so in one warning on "quenlo.exit" (shown without any setting) naming the
// clean-up it waits for, and again when that clean-up ends; the rest of the run is then watched
// afresh. Far above a normal run (milliseconds), about as long as a user waits before deciding a
// close was ignored.
inline constexpr std::chrono::seconds kExitStallNotice{5};

class DesktopExitController {
public:
    using Cleanup = std::function<QCoro::Task<void>()>;

    // The stall notice's timer runs on `clock`.
    explicit DesktopExitController(Clock& clock = systemClock()) : clock_(clock) {}
    ~DesktopExitController();
    DesktopExitController(const DesktopExitController&) = delete;
    DesktopExitController& operator=(const DesktopExitController&) = delete;

    // `name` tells the stall notice which clean-up a close waits for ("workspace"); without one a
    // clean-up goes by its number in registration order. The returned remover takes the clean-up
    // out (a second call does nothing). Fails with StateError "exit_closed" after close().
    std::function<void()> registerCleanup(std::string name, Cleanup cleanup);
    std::function<void()> registerCleanup(Cleanup cleanup);
    // True when every clean-up finished without error and the controller was not closed meanwhile.
    QCoro::Task<bool> request();
    // Closed for good: the listener is dropped, every clean-up forgotten, requests answer false.
    void close();

    bool exiting() const { return exiting_; }
    bool closed() const { return state_->closed; }
    // Called whenever `exiting` changes.
    void setListener(std::function<void()> listener) { listener_ = std::move(listener); }

private:
    struct RunWatch;
    struct Named {
        std::string name;
        Cleanup cleanup;
    };
    struct Entry {
        std::uint64_t token;
        Named named;
    };
    struct State {
        bool closed = false;
    };
    QCoro::Task<void> run(SharedResult<bool> result);
    void tell();

    Clock& clock_;
    std::map<std::uint64_t, Named> cleanups_; // tokens rise with registration order
    std::uint64_t nextToken_ = 1;
    std::optional<SharedResult<bool>> pending_;
    bool exiting_ = false;
    std::function<void()> listener_;
    // Shared with removers and a run in flight, so either may outlive the controller.
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::weak_ptr<RunWatch> watch_; // the run in flight's stall notice
};

} // namespace quenlo::desktop
