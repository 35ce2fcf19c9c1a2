#include "website_channel.h"

#include "help/desktop_downloads.h"
#include "help/support_texts.h"

#include <QUrl>

#ifdef _WIN32
#include "quenlo/platform/web_browser.h"
#else
#include <QDesktopServices>
#endif

namespace quenlo::host {

namespace {

// The address must still be exactly what the download site setting allows: https, a host, the
// page's fragment, no user, port, path or query.
bool acceptable(const std::string& address)
{
    if (address.empty())
        return false;
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty()
           && url.userInfo().isEmpty() && url.port() == -1 && url.path() == QLatin1String("/")
           && !url.hasQuery() && url.toString(QUrl::FullyEncoded).toStdString() == address;
}

} // namespace

BrowserOpener systemBrowserOpener()
{
#ifdef _WIN32
    return [](const std::string& address) { return platform::openInDefaultBrowser(address); };
#else
    return [](const std::string& address) {
        return QDesktopServices::openUrl(QUrl(QString::fromStdString(address), QUrl::StrictMode));
    };
#endif
}

WebsiteChannel::WebsiteChannel(core::BinaryMessenger& messenger, std::optional<std::string> downloadSite,
                               BrowserOpener opener)
    : channel_(messenger, help::kWebsiteChannel),
      address_(help::downloadPageAddress(downloadSite)),
      opener_(std::move(opener))
{
    if (!acceptable(address_))
        address_.clear();
    channel_.setMethodCallHandler([this](const core::MethodCall& call, std::unique_ptr<core::MethodResult> result) {
        handle(call, std::move(result));
    });
}

WebsiteChannel::~WebsiteChannel()
{
    channel_.setMethodCallHandler({});
}

void WebsiteChannel::handle(const core::MethodCall& call, std::unique_ptr<core::MethodResult> result)
{
    if (call.method != help::kOpenDownloadsMethod) {
        result->notImplemented();
        return;
    }
    bool opened = false;
    // Nothing is thrown across the channel: a failing opener is a page that did not open.
    try {
        opened = !address_.empty() && opener_ && opener_(address_);
    } catch (...) {
        opened = false;
    }
    result->success(core::EncodableValue(opened));
}

} // namespace quenlo::host
