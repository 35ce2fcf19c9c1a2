#pragma once
// Opening a web address in the user's default browser, for the host's download-page opener.
//
// Windows: ShellExecuteW with the "open" verb, as the shell opens any https address. Linux builds
// open addresses through the toolkit's desktop services in the host program and use no port here.
#include <string>

namespace quenlo::platform {

// The address (UTF-8, already checked by the caller to be https) is handed to the shell; true when
// the shell accepted it.
bool openInDefaultBrowser(const std::string& address);

} // namespace quenlo::platform
