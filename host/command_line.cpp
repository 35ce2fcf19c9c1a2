#include "command_line.h"

#include "core/text.h"
#include "startup_cleanup.h"

#include <algorithm>

namespace quenlo::host {

namespace {

constexpr std::size_t kMaxConvertedUnits = 32767;

} // namespace

std::string ConvertToUtf8(const char16_t* text)
{
    if (!text)
        return {};
    std::size_t units = 0;
    while (units < kMaxConvertedUnits && text[units] != u'\0')
        ++units;
    std::string out;
    out.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= units || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return {};
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return {};
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

#ifndef _WIN32
std::vector<std::string> ReadCommandLineArguments(int argc, char** argv)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc && argv; ++i) {
        std::string argument = argv[i] ? argv[i] : "";
        arguments.push_back(isValidUtf8(argument) ? std::move(argument) : std::string());
    }
    return arguments;
}
#endif

std::optional<int> startupCleanupExitCode(const std::vector<std::string>& arguments)
{
    if (std::find(arguments.begin(), arguments.end(), kCleanupStartupSwitch) == arguments.end())
        return std::nullopt;
    if (arguments.size() != 1)
        return 1;
    return RunStartupCleanup();
}

} // namespace quenlo::host
