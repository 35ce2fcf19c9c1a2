#pragma once
// Helpers of the Win32 port tests: whether Wine runs them, the program itself as a second
// process, and a top-level window that records the input it is given.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quenlo::win32test {

// Wine's ntdll exports wine_get_version; Windows' does not.
bool runningUnderWine();

// A check whose documented Windows behaviour Wine does not reproduce: skipped under Wine with the
// reason, run unchanged on Windows.
#define QUENLO_WINDOWS_ONLY(reason)                                                                                     \
    do {                                                                                                               \
        if (::quenlo::win32test::runningUnderWine())                                                                   \
            GTEST_SKIP() << "Wine differs from Windows here: " << (reason);                                            \
    } while (false)

// A mode of the program run as a child process: `name` is the word after --child.
using ChildMain = int (*)(const std::vector<std::string>& args);
struct ChildMode {
    ChildMode(const char* name, ChildMain main);
};
// The registered child modes (filled before main by ChildMode objects).
std::map<std::string, ChildMain>& childModes();

struct ChildResult {
    DWORD exitCode = 0;
    std::string output; // what the child wrote to its standard output
};
// Runs this program again as `--child <mode> <args...>` and waits at most 60 s for it;
// `creationFlags` go to CreateProcessW (DETACHED_PROCESS: a child without the parent's console).
ChildResult runChild(const std::string& mode, const std::vector<std::string>& args, DWORD creationFlags = 0);

std::wstring ownFolder();
std::string narrow(const std::wstring& text);
std::wstring widen(const std::string& text);
// Windows' UTF-16 text (wchar_t) as the ports' std::u16string.
std::u16string u16(const std::wstring& text);
std::string hex(const std::string& bytes);

// Runs the thread's message loop until `done` answers true or `timeout` passes; answers `done()`.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));

} // namespace quenlo::win32test
