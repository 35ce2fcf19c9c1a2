// The Windows command line: split the system's way, the program name dropped, each argument
// converted strictly to UTF-8 (a refused one becomes an empty string in its place).
#include "command_line.h"

#include <windows.h>

#include <shellapi.h>

namespace quenlo::host {

std::vector<std::string> ReadCommandLineArguments(int, char**)
{
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!split)
        return arguments;
    for (int i = 1; i < count; ++i)
        arguments.push_back(ConvertToUtf8(reinterpret_cast<const char16_t*>(split[i])));
    LocalFree(split);
    return arguments;
}

} // namespace quenlo::host
