// The release check command against a local HTTPS site: one JSON line with the state, the
// installed text and the published versions.
#include "core/json.h"
#include "fakes/fake_release_site.h"
#include "support/run_task.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quenlo {
namespace {

const QByteArray kIndex = R"({"v":1,"releases":[{"version":"0.1.244+1","protocol":1,"artifacts":{)"
                          R"("windowsX64Portable":{"url":"https://downloads.quenlo.test/downloads/quenlo_0.1.244.zip",)"
                          R"("sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","bytes":81250000},)"
                          R"("androidArm64":{"url":"https://downloads.quenlo.test/downloads/quenlo-0.1.244.apk",)"
                          R"("sha256":"abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789","bytes":45000000}}},)"
                          R"({"version":"0.1.243+2189","protocol":1,"artifacts":{)"
                          R"("windowsX64Setup":{"url":"https://downloads.quenlo.test/downloads/quenlo-0.1.243-setup.exe",)"
                          R"("sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","bytes":81250000},)"
                          R"("androidArm64":{"url":"https://downloads.quenlo.test/downloads/quenlo-0.1.243.apk",)"
                          R"("sha256":"abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789","bytes":45000000}}}]})";

struct ReleaseCheckCommand : ::testing::Test {
    test::FakeReleaseSite site;
    QTemporaryDir dir;
    std::string errors; // the command's standard error, for failure messages

    // The printed line and the exit status.
    std::pair<Json, int> run(const QString& siteSetting, QStringList extra = {})
    {
        const QString caFile = dir.filePath(QStringLiteral("ca.pem"));
        QFile file(caFile);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(site.authorityPem());
        file.close();
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QUENLO_DOWNLOAD_SITE"), siteSetting);
        env.insert(QStringLiteral("QUENLO_CONFIG_FILE"), dir.filePath(QStringLiteral("none.json")));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(QUENLO_TEST_RELEASE_CHECK),
                      QStringList{QStringLiteral("--proxy"), QStringLiteral("127.0.0.1:%1").arg(site.proxyPort()),
                                  QStringLiteral("--ca-file"), caFile}
                          + extra);
        // The site lives in this process: keep its event loop running while the command works.
        EXPECT_TRUE(test::pumpUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
        const QByteArray out = process.readAllStandardOutput().trimmed();
        errors = process.readAllStandardError().toStdString();
        try {
            return {parseJsonStrict(out.toStdString()), process.exitCode()};
        } catch (...) {
            ADD_FAILURE() << "not one JSON line: " << out.toStdString() << errors;
            return {Json(), -1};
        }
    }
};

TEST_F(ReleaseCheckCommand, PrintsTheStateAndTheReleases)
{
    site.setBody(kIndex);
    auto [line, status] = run(QString::fromLatin1(test::kReleaseSiteHost));
    EXPECT_EQ(status, 0) << errors;
    EXPECT_EQ(line, Json::parse(R"({"state":"available","installed":"0.1.243+2189","releases":["0.1.244+1","0.1.243+2189"]})"));
    EXPECT_EQ(site.connectTargets().at(0), "downloads.quenlo.test:443");

    std::tie(line, status) = run(QString::fromLatin1(test::kReleaseSiteHost), {QStringLiteral("--installed"), QStringLiteral("0.1.244+1")});
    EXPECT_EQ(line["state"], "current");

    site.setStatus(404);
    std::tie(line, status) = run(QString::fromLatin1(test::kReleaseSiteHost));
    EXPECT_EQ(line["state"], "unpublished");
    EXPECT_EQ(line["releases"], Json::array());
}

TEST_F(ReleaseCheckCommand, FailsForAnUntrustedSiteAndWithoutASite)
{
    site.setCertificate(test::FakeReleaseSite::Certificate::selfSigned);
    auto [line, status] = run(QString::fromLatin1(test::kReleaseSiteHost));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(line["state"], "failed");
    EXPECT_TRUE(site.requests().empty());

    const std::size_t before = site.connectTargets().size();
    std::tie(line, status) = run(QString());
    EXPECT_EQ(line["state"], "failed");
    EXPECT_EQ(site.connectTargets().size(), before) << "nothing is sent without a site";
}

} // namespace
} // namespace quenlo
