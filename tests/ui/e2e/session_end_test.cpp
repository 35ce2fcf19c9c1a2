// The whole program, started the way main() starts it, ended by SIGTERM as a logoff or a shutdown
// ends it: the safe exit's clean-ups run (the workspace's among them, when one is shown) and the
// event loop ends with code 0, also when a clean-up fails, since the session ends either way.
#include "core/app_config.h"
#include "core/errors.h"
#include "desktop/desktop_exit_controller.h"
#include "fakes/fake_encrypted_store.h"
#include "program/program.h"
#include "support/run_task.h"
#include "ui/shell/app_root.h"

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace quenlo {
namespace {

TEST(ProgramSessionEnd, TerminationTakesTheSafeExitAndEndsTheEventLoop)
{
    struct Case {
        const char* name;
        bool cleanupFails;
    } cases[] = {
        {"the clean-ups finish", false},
        {"a clean-up fails", true},
    };
    for (const auto& c : cases) {
        test::FakeEncryptedStore store;
        host::ProgramOptions options;
        options.config = AppConfig::fromSources([](std::string_view) { return std::optional<std::string>(); },
                                                std::nullopt, "settings.json");
        options.store = &store;
        host::Program program(options);
        ASSERT_TRUE(program.ready()) << c.name;
        program.start();
        ASSERT_TRUE(test::pumpUntil([&] { return !program.root().loading(); })) << c.name;

        int cleanups = 0;
        auto remove = program.root().exitController().registerCleanup([&]() -> QCoro::Task<void> {
            ++cleanups;
            if (c.cleanupFails)
                throw StateError("cleanup_failed");
            co_return;
        });
        // The signal arrives once the event loop runs; a watchdog ends a loop nothing ends.
        QTimer::singleShot(0, [] { ::kill(::getpid(), SIGTERM); });
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        watchdog.start(30000);
        const int code = QApplication::exec();
        watchdog.stop();
        EXPECT_EQ(code, 0) << c.name;
        EXPECT_EQ(cleanups, 1) << c.name;
        remove();
    }
}

} // namespace
} // namespace quenlo
