// The host's end of "quenlo/website" reached the way the application reaches it (DesktopDownloads
// over a linked pair of messengers): "openDownloads" hands the download page's https address to
// the browser opener and answers whether it opened; a missing or malformed site opens nothing;
// a failing opener is a page that did not open; other methods are not implemented.
#include "website_channel.h"

#include "core/errors.h"
#include "core/shared_result.h"
#include "help/desktop_downloads.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quenlo::host {
namespace {

struct Link {
    Link() { core::BinaryMessenger::link(app, host); }
    core::BinaryMessenger app;
    core::BinaryMessenger host;
};

TEST(WebsiteChannel, OpensTheDownloadPageAndAnswersWhetherItOpened)
{
    enum class Opener { opens, refuses, throws };
    struct Case {
        const char* name;
        std::optional<std::string> site;
        Opener opener;
        bool opened;
        std::optional<std::string> asked;
    } cases[] = {
        {"the browser takes it", "downloads.quenlo.test", Opener::opens, true, "https://downloads.quenlo.test/#indir"},
        {"the system refuses", "downloads.quenlo.test", Opener::refuses, false,
         "https://downloads.quenlo.test/#indir"},
        {"the opener fails", "downloads.quenlo.test", Opener::throws, false, "https://downloads.quenlo.test/#indir"},
        {"no download site", std::nullopt, Opener::opens, false, std::nullopt},
        {"a site with a path and query", "downloads.quenlo.test/x?y=1", Opener::opens, false, std::nullopt},
        {"a site with a user", "user@downloads.quenlo.test", Opener::opens, false, std::nullopt},
        {"a site with a port", "downloads.quenlo.test:8443", Opener::opens, false, std::nullopt},
        {"a site in capitals", "Downloads.Quenlo.Test", Opener::opens, false, std::nullopt},
        {"a javascript address", "javascript:alert(1)", Opener::opens, false, std::nullopt},
    };
    for (const auto& c : cases) {
        Link link;
        std::vector<std::string> asked;
        WebsiteChannel channel(link.host, c.site, [&](const std::string& address) {
            asked.push_back(address);
            if (c.opener == Opener::throws)
                throw StateError("shell_failed");
            return c.opener == Opener::opens;
        });
        help::DesktopDownloads downloads(link.app);
        EXPECT_EQ(test::runTask(downloads.open()), c.opened) << c.name;
        if (c.asked)
            EXPECT_EQ(asked, std::vector<std::string>{*c.asked}) << c.name;
        else
            EXPECT_TRUE(asked.empty()) << c.name << ": the browser was asked for " << asked.front();
    }
}

TEST(WebsiteChannel, OtherMethodsAreNotImplementedAndTheHandlerGoesWithTheChannel)
{
    Link link;
    int opens = 0;
    auto channel = std::make_unique<WebsiteChannel>(link.host, std::string("downloads.quenlo.test"),
                                                    [&](const std::string&) { return ++opens > 0; });
    core::MethodChannel caller(link.app, help::kWebsiteChannel);
    SharedResult<core::MethodReply> replied;
    caller.invokeMethod("openSettings", core::EncodableValue(),
                        [replied](const core::MethodReply& reply) mutable { replied.resolve(reply); });
    EXPECT_EQ(test::runTask(replied.wait()).kind, core::MethodReply::Kind::notImplemented);
    EXPECT_EQ(opens, 0);

    channel.reset();
    help::DesktopDownloads downloads(link.app);
    EXPECT_FALSE(test::runTask(downloads.open()));
    EXPECT_EQ(opens, 0);
}

} // namespace
} // namespace quenlo::host
