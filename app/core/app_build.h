#pragma once
// The application's build version text, major.minor.patch+build: the one text that the
// connection diagnostics export carries as "build", the settings page shows, and the release
// check parses as the installed version. Kept here once so the three never disagree. The Windows
// resource script (host/win32/quenlo.rc) includes this file too, for the executable's version
// block, so its numbers are macros the resource compiler can read.
#define QUENLO_BUILD_MAJOR 0
#define QUENLO_BUILD_MINOR 1
#define QUENLO_BUILD_PATCH 243
#define QUENLO_BUILD_NUMBER 2189
#define QUENLO_BUILD_TEXT "0.1.243+2189"

#ifndef RC_INVOKED
#include <string_view>

namespace quenlo {

inline constexpr std::string_view kApplicationBuild = QUENLO_BUILD_TEXT;

namespace detail {
constexpr bool buildTextMatches(std::string_view text, const int (&parts)[4])
{
    const char separators[4] = {'.', '.', '+', '\0'};
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        int value = 0;
        std::size_t digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + (text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || value != parts[i])
            return false;
        if (separators[i] == '\0')
            return at == text.size();
        if (at >= text.size() || text[at] != separators[i])
            return false;
        ++at;
    }
    return false;
}
constexpr int kBuildParts[4] = {QUENLO_BUILD_MAJOR, QUENLO_BUILD_MINOR, QUENLO_BUILD_PATCH, QUENLO_BUILD_NUMBER};
} // namespace detail
static_assert(detail::buildTextMatches(kApplicationBuild, detail::kBuildParts),
              "the build text and its numbers (the Windows version block) disagree");

} // namespace quenlo
#endif
