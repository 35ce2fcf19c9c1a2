#pragma once
// The last stretch of a close: from the end of the event loop to the end of the process (the
// program's teardown, then the toolkit's). Nothing can answer the user any more, so a teardown
// that hangs would leave a window on screen that ignores every close. The watch says so instead:
// when the teardown has not ended `limit` after it began, one warning on "quenlo.exit" (shown
// without any setting) names the last step it reached, and a second line follows if it ends after
// all. It runs on a thread of its own because the event loop, and with it every timer, has ended.
#include "desktop/desktop_exit_controller.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quenlo::desktop {

class TeardownWatch {
public:
    // Receives each line; the default writes it as a warning on "quenlo.exit".
    using Report = std::function<void(const std::string& line)>;

    explicit TeardownWatch(std::chrono::milliseconds limit = kExitStallNotice, Report report = {});
    // finish(), so a watch in main's outermost scope covers the toolkit's teardown too.
    ~TeardownWatch();
    TeardownWatch(const TeardownWatch&) = delete;
    TeardownWatch& operator=(const TeardownWatch&) = delete;

    // The event loop has ended: the teardown begins now. Later calls do nothing.
    void begin();
    // The teardown reached `name` ("the window is gone"); the warning names the last one.
    void step(std::string name);
    // The teardown has ended: a warning already given is followed by the line saying so.
    void finish();

private:
    void watch();

    const std::chrono::milliseconds limit_;
    const Report report_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string step_ = "the event loop has ended";
    bool begun_ = false;
    bool finished_ = false;
    std::thread thread_;
};

} // namespace quenlo::desktop
