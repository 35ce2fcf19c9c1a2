#pragma once
// The application's build version text, major.minor.patch+build: the one text that the
// connection diagnostics export carries as "build", the settings page shows, and the release
// check parses as the installed version. Kept here once so the three never disagree.
#include <string_view>

namespace quenlo {

inline constexpr std::string_view kApplicationBuild = "0.1.243+2189";

} // namespace quenlo
