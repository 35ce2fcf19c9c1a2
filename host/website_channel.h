#pragma once
// The host program's end of "quenlo/website": "openDownloads" opens the download page
// ("https://<download site>/#indir") in the user's default browser and answers whether the system
// took it. The address is built here from the download site setting and checked again before it
// leaves (https, a plain host name, nothing else), so nothing the application sends can reach the
// browser; without a valid site the answer is false and nothing is opened.
#include "core/method_channel.h"

#include <functional>
#include <optional>
#include <string>

namespace quenlo::host {

// Hands an https address to the default browser; true when the system accepted it. Linux: the
// desktop's URL handler through Qt; Windows: the shell (platform/web_browser.h).
using BrowserOpener = std::function<bool(const std::string& address)>;

BrowserOpener systemBrowserOpener();

class WebsiteChannel {
public:
    // The handler stays registered on the messenger until this object goes.
    WebsiteChannel(core::BinaryMessenger& messenger, std::optional<std::string> downloadSite, BrowserOpener opener);
    ~WebsiteChannel();
    WebsiteChannel(const WebsiteChannel&) = delete;
    WebsiteChannel& operator=(const WebsiteChannel&) = delete;

    // The address "openDownloads" opens, or empty when the setting gives none.
    const std::string& address() const { return address_; }

private:
    void handle(const core::MethodCall& call, std::unique_ptr<core::MethodResult> result);

    core::MethodChannel channel_;
    std::string address_;
    BrowserOpener opener_;
};

} // namespace quenlo::host
