// The program's command line as Windows hands it over: split by CommandLineToArgvW (quotes,
// backslashes before quotes, empty arguments), each argument converted to UTF-8, the program name
// dropped; and the clean-up switch read from that list.
#include "command_line.h"
#include "support/win32_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace quenlo::host {

// The clean-up itself is the start-up registration's (its own tests); here only its exit code
// is told apart from the switch's 1.
int RunStartupCleanup()
{
    return 7;
}

namespace {

// The child prints each argument after "--child command-line" in hex, each followed by a comma,
// then the clean-up switch's verdict (its own stdout is in text mode, so no line breaks).
int childCommandLine(const std::vector<std::string>&)
{
    const std::vector<std::string> arguments = ReadCommandLineArguments(0, nullptr);
    std::string out;
    for (std::size_t i = 2; i < arguments.size(); ++i)
        out += win32test::hex(arguments[i]) + ",";
    const std::vector<std::string> own(arguments.begin() + std::min<std::size_t>(2, arguments.size()),
                                       arguments.end());
    const auto code = startupCleanupExitCode(own);
    out += code ? std::to_string(*code) : std::string("run");
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    return arguments.size() >= 2 && arguments[0] == "--child" && arguments[1] == "command-line" ? 0 : 1;
}
const win32test::ChildMode commandLineMode("command-line", childCommandLine);

TEST(CommandLineWin32, ArgumentsArriveSplitAndInUtf8)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* verdict;
    };
    const Case cases[] = {
        {"no arguments", {}, "run"},
        {"spaces, quotes, backslashes, an empty one",
         {"plain", "with space", "quo\"te", "C:\\dir\\", "back\\\\\"slash", ""}, "run"},
        {"text beyond ASCII", {"\xC3\xBC" "ber", "\xF0\x9F\x98\x80"}, "run"},
        {"the clean-up switch alone", {"--quenlo-cleanup-startup"}, "7"},
        {"the switch with another argument", {"--quenlo-cleanup-startup", "x"}, "1"},
        {"the switch in other letter case is an ordinary argument", {"--QUENLO-CLEANUP-STARTUP"}, "run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = win32test::runChild("command-line", c.args);
        EXPECT_EQ(result.exitCode, 0u);
        std::string expected;
        for (const std::string& arg : c.args)
            expected += win32test::hex(arg) + ",";
        EXPECT_EQ(result.output, expected + c.verdict);
    }
}

} // namespace
} // namespace quenlo::host
