// Shared main of the test programs: one QCoreApplication (the code under test needs an event
// loop) around GoogleTest.
//
// A test program must never end with success unless every test ran: a crash ends it with a
// signal, which CTest counts as a failure, and an exit() from inside a test (or a library under
// test) is turned into a failure here, so no test after it is silently lost.
#include "support/ending_threads.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

std::atomic<bool> testsFinished{false};

void refuseEarlyExit()
{
    if (testsFinished.load())
        return;
    static const char message[] = "test program ended before all its tests finished\n";
    (void)!::write(2, message, sizeof message - 1);
    ::_exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    std::atexit(refuseEarlyExit);
    std::at_quick_exit(refuseEarlyExit);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    testsFinished.store(true);
    quenlo::test::waitForEndingThreads();
    return result;
}
