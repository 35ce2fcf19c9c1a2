// The Win32 test programs' entry: the GoogleTest run, or one child mode when started as
// `--child <mode> ...` by a test that needs a second process.
#include "support/win32_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string(argv[1]) == "--child") {
        const auto& modes = quenlo::win32test::childModes();
        auto it = modes.find(argv[2]);
        if (it == modes.end()) {
            std::fprintf(stderr, "unknown child mode %s\n", argv[2]);
            return 2;
        }
        return it->second(std::vector<std::string>(argv + 3, argv + argc));
    }
    ::testing::InitGoogleTest(&argc, argv);
    std::printf("Win32 port tests %s\n",
                quenlo::win32test::runningUnderWine() ? "under Wine: Windows-only checks are skipped" : "on Windows");
    return RUN_ALL_TESTS();
}
