#pragma once
// The program's command line as the application sees it, and the one switch the host handles
// itself before anything else starts.
#include <optional>
#include <string>
#include <vector>

namespace quenlo::host {

// Run by an uninstaller: removes this copy's start-at-login entries and exits without a window.
inline constexpr const char* kCleanupStartupSwitch = "--quenlo-cleanup-startup";

// UTF-8 form of a UTF-16 text, at most its first 32767 units (up to a zero unit); empty for no
// text and for text the strict conversion refuses (a lone surrogate).
std::string ConvertToUtf8(const char16_t* text);

// The arguments after the program name, each as UTF-8. On Windows the process command line split
// the system's way (argc and argv unused); elsewhere argv, where an argument that is not valid
// UTF-8 becomes an empty string in its place.
std::vector<std::string> ReadCommandLineArguments(int argc, char** argv);

// The exit code when the clean-up switch is present (byte-exact, case-sensitive): the clean-up's
// code when it is the only argument, else 1. Nothing when the switch is absent.
std::optional<int> startupCleanupExitCode(const std::vector<std::string>& arguments);

} // namespace quenlo::host
