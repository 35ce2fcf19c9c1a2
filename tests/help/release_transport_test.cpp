// The index over real HTTPS on loopback: the site answers under its own host name with a
// certificate from a test authority that only the test's client factory trusts.
#include "core/errors.h"
#include "core/http_client.h"
#include "core/json.h"
#include "fakes/fake_release_site.h"
#include "help/release_index_api.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace quenlo::help {
namespace {

using test::FakeReleaseSite;

const QByteArray kOneRelease = R"({"v":1,"releases":[{"version":"1.4.2+10","protocol":1,"artifacts":{)"
                               R"("windowsX64Setup":{"url":"https://downloads.quenlo.test/downloads/quenlo-1.4.2-setup.exe",)"
                               R"("sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","bytes":1250000},)"
                               R"("androidArm64":{"url":"https://downloads.quenlo.test/downloads/quenlo-1.4.2.apk",)"
                               R"("sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","bytes":9}}}]})";

class ReleaseTransportTest : public ::testing::Test {
protected:
    ReleaseIndexApi api() { return ReleaseIndexApi(clock, std::string(test::kReleaseSiteHost), site.clientFactory()); }

    // "" with the loaded index in `loaded`, else the failure code.
    std::string load()
    {
        ReleaseIndexApi loader = api();
        try {
            loaded = test::runTask(loader.load(), std::chrono::seconds(30));
            return "";
        } catch (const QuenloError& e) {
            return e.code();
        }
    }

    test::FakeClock clock;
    FakeReleaseSite site;
    ReleaseIndex loaded;
};

TEST_F(ReleaseTransportTest, LoadsThePublishedIndexWithTheRequestHeaders)
{
    site.setBody(kOneRelease);
    ASSERT_EQ(load(), "");
    ASSERT_NE(loaded.latest(), nullptr);
    EXPECT_EQ(loaded.latest()->version.toString(), "1.4.2+10");

    ASSERT_EQ(site.connectTargets().size(), 1u);
    EXPECT_EQ(site.connectTargets()[0], "downloads.quenlo.test:443");
    ASSERT_EQ(site.requests().size(), 1u);
    const auto& request = site.requests()[0];
    EXPECT_EQ(request.line, "GET /releases/v1.json HTTP/1.1");
    EXPECT_EQ(request.headers.at("accept"), "application/json");
    EXPECT_EQ(request.headers.at("user-agent"), "Quenlo-update/1");
    EXPECT_EQ(request.headers.at("host"), "downloads.quenlo.test");
    EXPECT_FALSE(request.headers.contains("content-length") && request.headers.at("content-length") != "0");
}

TEST_F(ReleaseTransportTest, StatusAndMediaType)
{
    struct Case {
        int status;
        QByteArray contentType;
        const char* code;
    };
    const Case cases[] = {
        {404, "text/html", ""}, // not published yet: an empty index, whatever the type
        {200, "Application/JSON; charset=utf-8", ""},
        {200, " application/json ", ""},
        {200, "text/plain", "release_index_unavailable"},
        {200, "", "release_index_unavailable"},
        {200, "application/json-seq", "release_index_unavailable"},
        {500, "application/json", "release_index_unavailable"},
        {204, "application/json", "release_index_unavailable"},
    };
    for (const auto& c : cases) {
        site.setStatus(c.status);
        site.setContentType(c.contentType);
        site.setBody(kOneRelease);
        loaded = ReleaseIndex{};
        EXPECT_EQ(load(), c.code) << c.status << " " << c.contentType.constData();
        if (std::string(c.code).empty() && c.status == 404) {
            EXPECT_EQ(loaded.latest(), nullptr);
        }
    }
}

TEST_F(ReleaseTransportTest, RedirectsAreNeverFollowed)
{
    for (int status : {301, 302, 307, 308}) {
        site.setStatus(status);
        site.setExtraHeaders({{"Location", "https://downloads.quenlo.test/elsewhere.json"}});
        const std::size_t before = site.requests().size();
        EXPECT_EQ(load(), "release_index_unavailable") << status;
        ASSERT_EQ(site.requests().size(), before + 1) << "the target is never requested";
        EXPECT_EQ(site.requests().back().line, "GET /releases/v1.json HTTP/1.1");
    }
}

TEST_F(ReleaseTransportTest, BodyCaps)
{
    // A declared length over the cap fails on the headers, the body never read (none is sent and
    // the connection stays open, so only the headers can end it before the deadline).
    site.setBodyMode(FakeReleaseSite::Body::declaredOnly, 32769);
    EXPECT_EQ(load(), "release_index_unavailable");

    // A chunked body without a declared length that grows past 32768 bytes.
    site.setBodyMode(FakeReleaseSite::Body::chunked);
    site.setBody(QByteArray(40000, ' '));
    EXPECT_EQ(load(), "release_index_too_large");

    // Exactly 32768 bytes pass the cap (and then fail as the wrong document).
    site.setBody("[" + QByteArray(32766, ' ') + "]");
    EXPECT_EQ(load(), "invalid_release_index");

    // Ill-formed UTF-8 is refused, never replaced.
    site.setBodyMode(FakeReleaseSite::Body::declared);
    site.setBody("{\"v\":1,\"releases\":[],\"x\":\"\xC3\x28\"}");
    EXPECT_EQ(load(), "invalid_utf8");

    // One bad artifact refuses the index.
    QByteArray zeros = kOneRelease;
    zeros.replace("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", QByteArray(64, '0'));
    site.setBody(zeros);
    EXPECT_EQ(load(), "invalid_release_file");
}

TEST_F(ReleaseTransportTest, CertificatesAreCheckedAsAnywhere)
{
    for (const auto certificate : {FakeReleaseSite::Certificate::otherName, FakeReleaseSite::Certificate::selfSigned,
                                   FakeReleaseSite::Certificate::expired}) {
        site.setCertificate(certificate);
        EXPECT_EQ(load(), "http_network") << static_cast<int>(certificate);
    }
    EXPECT_TRUE(site.requests().empty()) << "no request crosses a refused connection";
    site.setCertificate(FakeReleaseSite::Certificate::valid);
    EXPECT_EQ(load(), "");
}

TEST_F(ReleaseTransportTest, ASilentSiteFailsAtEightSecondsOnTheClock)
{
    site.setBodyMode(FakeReleaseSite::Body::silent);
    ReleaseIndexApi loader = api();
    std::optional<std::string> code;
    auto run = [&]() -> QCoro::Task<void> {
        try {
            auto loadTask = loader.load();
            co_await std::move(loadTask);
            code = "";
        } catch (const QuenloError& e) {
            code = e.code();
        }
    };
    auto task = run();
    ASSERT_TRUE(test::pumpUntil([&] { return site.requests().size() == 1; }));
    clock.advance(kReleaseIndexTimeoutMicros - 1000);
    test::pumpFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(code.has_value()) << "still waiting just before the deadline";
    clock.advance(1000);
    ASSERT_TRUE(test::pumpUntil([&] { return code.has_value(); }));
    EXPECT_EQ(*code, "http_timeout");
}

TEST_F(ReleaseTransportTest, NoDownloadSiteSendsNothing)
{
    for (const std::optional<std::string>& host :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("Downloads.Quenlo.Test"),
          std::optional<std::string>("downloads.quenlo.test/evil"), std::optional<std::string>("a:1")}) {
        ReleaseIndexApi loader(clock, host, site.clientFactory());
        EXPECT_TRUE(loader.indexAddress().isEmpty());
        try {
            test::runTask(loader.load());
            ADD_FAILURE() << "loaded without a site";
        } catch (const StateError& e) {
            EXPECT_EQ(e.code(), "download_site_missing");
        }
    }
    EXPECT_TRUE(site.connectTargets().empty());
}

TEST(ReleaseMediaType, BeforeTheFirstSemicolonTrimmedAndLowerCased)
{
    EXPECT_EQ(mediaTypeOf("Application/JSON; charset=utf-8"), "application/json");
    EXPECT_EQ(mediaTypeOf("application/json"), "application/json");
    EXPECT_EQ(mediaTypeOf("  text/plain ;x"), "text/plain");
    EXPECT_EQ(mediaTypeOf(""), "");
}

} // namespace
} // namespace quenlo::help
