// The cloud command run as its own process against the fake account service and the fake
// document database of this test: two "computers" (two store files) of one account, one JSON line
// per run.
#include "core/json.h"
#include "fakes/fake_account_service.h"
#include "fakes/fake_document_service.h"
#include "support/run_task.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

class CloudToolTest : public ::testing::Test {
protected:
    FakeAccountService accounts;
    FakeDocumentService docs{accounts};
    std::string uid = accounts.addAccount("ada@example.com", "correct horse battery");
    QTemporaryDir dir;
    std::string errors;

    QString storeOf(const char* computer) const { return dir.filePath(QString::fromLatin1(computer) + ".store"); }

    std::pair<Json, int> run(const char* computer, QStringList command, QString password = "correct horse battery",
                             QByteArray input = {})
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const auto auth = accounts.settings();
        const auto cloud = docs.settings();
        env.insert("QUENLO_CONFIG_FILE", dir.filePath("none.json"));
        env.insert("QUENLO_WEB_API_KEY", QString::fromStdString(auth.webApiKey));
        env.insert("QUENLO_ACCOUNT_SERVICE_URL", QString::fromStdString(auth.accountServiceUrl));
        env.insert("QUENLO_TOKEN_SERVICE_URL", QString::fromStdString(auth.tokenServiceUrl));
        env.insert("QUENLO_GOOGLE_PROVIDER_ID", QString::fromStdString(auth.googleProviderId));
        env.insert("QUENLO_DOCUMENT_SERVICE_URL", QString::fromStdString(cloud.documentServiceUrl));
        env.insert("QUENLO_CLOUD_PROJECT_ID", QString::fromStdString(cloud.projectId));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(QUENLO_TEST_CLOUD_TOOL),
                      QStringList{"--email", "ada@example.com", "--password", password, "--store", storeOf(computer)}
                          + command);
        if (!input.isEmpty()) {
            process.write(input);
            process.closeWriteChannel();
        }
        // The fakes live in this process: keep the event loop running while the command works.
        EXPECT_TRUE(pumpUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
        const QByteArray out = process.readAllStandardOutput();
        errors = process.readAllStandardError().toStdString();
        EXPECT_EQ(out.count('\n'), 1) << out.toStdString() << errors;
        try {
            return {parseJsonStrict(out.trimmed().toStdString()), process.exitCode()};
        } catch (...) {
            ADD_FAILURE() << "not one JSON line: " << out.toStdString() << errors;
            return {Json(), -1};
        }
    }

    Json ok(const char* computer, QStringList command)
    {
        auto [line, status] = run(computer, std::move(command));
        EXPECT_EQ(status, 0) << line.dump() << errors;
        return line;
    }
};

TEST_F(CloudToolTest, ProfileAndControlsAcrossTwoComputers)
{
    QImage picture(800, 600, QImage::Format_ARGB32);
    picture.fill(QColor(10, 120, 200));
    const QString photo = dir.filePath("photo.png");
    ASSERT_TRUE(picture.save(photo, "PNG"));

    Json line = ok("one", {"profile-set", "Ada", photo});
    EXPECT_EQ(line["profile"], "uploaded");
    EXPECT_EQ(line["nickname"], "Ada");
    ASSERT_TRUE(line["photoBytes"].is_number_integer());
    EXPECT_NE(docs.document(FakeDocumentService::accountPath(uid, "profile/main")), nullptr);

    EXPECT_EQ(ok("two", {"sync"}), Json::parse(R"({"profile":"downloaded","controls":"uploaded"})"));
    const QString out = dir.filePath("out.jpg");
    line = ok("two", {"profile-show", "--photo-out", out});
    EXPECT_EQ(line["nickname"], "Ada");
    QFile shown(out);
    ASSERT_TRUE(shown.open(QIODevice::ReadOnly));
    const QByteArray bytes = shown.readAll();
    EXPECT_EQ(qsizetype(line["photoBytes"].get<std::int64_t>()), bytes.size());
    EXPECT_EQ(QImage::fromData(bytes).size(), QSize(256, 256));
    EXPECT_EQ(ok("one", {"sync"}), Json::parse(R"({"profile":"unchanged","controls":"unchanged"})"));

    // Both computers change the nickname: the second meets a conflict and takes the cloud's side.
    EXPECT_EQ(ok("one", {"profile-set", "Ada One"})["profile"], "uploaded");
    EXPECT_EQ(ok("two", {"profile-set", "Ada Two"})["profile"], "conflict");
    EXPECT_EQ(ok("two", {"resolve", "profile", "cloud"}), Json::parse(R"({"profile":"downloaded"})"));
    EXPECT_EQ(ok("two", {"profile-show"})["nickname"], "Ada One");
    EXPECT_EQ(ok("two", {"resolve", "controls", "local"}), Json::parse(R"({"controls":"unchanged"})"));
}

TEST_F(CloudToolTest, DevicesUsageAndFailures)
{
    EXPECT_EQ(ok("one", {"devices"}), Json::parse(R"({"devices":[]})"));
    EXPECT_EQ(ok("one", {"usage"})["devices"], 0);

    auto [line, status] = run("one", {"sync"}, "wrong password");
    EXPECT_EQ(status, 1);
    ASSERT_TRUE(line.contains("error"));
    EXPECT_EQ(line.size(), 1u);
    EXPECT_EQ(line.dump().find("wrong password"), std::string::npos);

    std::tie(line, status) = run("one", {"resolve", "profile", "sideways"});
    EXPECT_EQ(status, 2);
    EXPECT_EQ(line, Json::parse(R"({"error":"usage"})"));

    // The password may come from standard input, out of the process list.
    std::tie(line, status) = run("one", {"profile-set", "Stdin"}, "-", "correct horse battery\n");
    EXPECT_EQ(status, 0) << errors;
    EXPECT_EQ(line["profile"], "uploaded");
}

TEST_F(CloudToolTest, DeleteAccountErasesTheCloudTheAccountAndTheLocalRecords)
{
    ok("one", {"profile-set", "Ada"});
    ASSERT_EQ(ok("one", {"delete-account"}), Json::parse(R"({"account":"deleted","local":"erased"})"));
    EXPECT_EQ(docs.document(FakeDocumentService::accountPath(uid, "profile/main")), nullptr);
    auto [line, status] = run("one", {"profile-show"});
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(line.contains("error"));
}

} // namespace
} // namespace quenlo::test
