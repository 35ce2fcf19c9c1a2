// The local development services the run command starts: the account and document services with
// their data in owner-only files, driven over real HTTP by the program's own clients, and the
// command itself, run as a process the way the run script runs it. Link codes, tokens and
// passwords are never part of a failure message.
#include "auth/auth_test_support.h"
#include "auth/firebase_auth_api.h"
#include "cloud/firestore_store.h"
#include "core/json.h"
#include "data_file.h"
#include "dev_service_set.h"
#include "local_account_service.h"
#include "local_document_service.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <tuple>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quenlo::devsvc {
namespace {

using test::failureCode;
using test::pumpUntil;
using test::runTask;

constexpr const char* kPassword = "correct horse battery";
constexpr const char* kNewPassword = "a brand new passphrase";

// The permission bits of a path (0 when it does not exist).
int modeOf(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return static_cast<int>(info.st_mode & 0777);
}

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Answer {
    int status = 0;
    QByteArray body;
};

// One plain HTTP exchange (what a browser does with a printed link or the reset form).
Answer httpCall(const std::string& url, const QByteArray& method = "GET", const QByteArray& form = {})
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QString::fromStdString(url)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-www-form-urlencoded"));
    QNetworkReply* reply = method == "POST" ? manager.post(request, form) : manager.get(request);
    pumpUntil([&] { return reply->isFinished(); }, std::chrono::seconds(20));
    Answer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    delete reply;
    return answer;
}

// The link printed in the last notice line that holds one of this page.
std::string lastLink(const std::vector<std::string>& notices, const std::string& page)
{
    for (auto it = notices.rbegin(); it != notices.rend(); ++it)
        if (auto at = it->find("http://"); at != std::string::npos && it->find(page, at) != std::string::npos)
            return it->substr(at);
    return {};
}

QByteArray resetForm(const std::string& link, const std::string& password)
{
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("oobCode"),
                      QUrlQuery(QUrl(QString::fromStdString(link))).queryItemValue(QStringLiteral("oobCode")));
    form.addQueryItem(QStringLiteral("newPassword"), QString::fromStdString(password));
    return form.toString(QUrl::FullyEncoded).toUtf8();
}

class DevServicesTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString accountsFile = dir.filePath(QStringLiteral("data/accounts.json"));
    QString documentsFile = dir.filePath(QStringLiteral("data/documents.json"));
    std::vector<std::string> notices;

    std::unique_ptr<LocalAccountService> startAccounts()
    {
        return std::make_unique<LocalAccountService>(
            "dev-key", std::string(),
            LocalAccountService::developmentOptions(accountsFile, [this](const std::string& line) { notices.push_back(line); }));
    }
    static auth::FirebaseAuthApi clientOf(const LocalAccountService& service)
    {
        return auth::FirebaseAuthApi(service.settings());
    }
};

TEST_F(DevServicesTest, AccountsSurviveARestartAndTheFileHoldsNoSecretInTheClear)
{
    std::string uid, idToken, refreshToken;
    {
        auto service = startAccounts();
        auto api = clientOf(*service);
        auto session = runTask(api.signUp("ada@example.com", kPassword), std::chrono::seconds(60));
        uid = session.uid();
        idToken = session.idToken();
        ASSERT_TRUE(session.refreshToken());
        refreshToken = *session.refreshToken();
    }
    EXPECT_EQ(modeOf(accountsFile), 0600);
    EXPECT_EQ(modeOf(QFileInfo(accountsFile).absolutePath()), 0700);
    const QByteArray stored = contentOf(accountsFile);
    ASSERT_FALSE(stored.isEmpty());
    EXPECT_FALSE(stored.contains(kPassword)) << "the password is stored in the clear";
    EXPECT_FALSE(stored.contains(QByteArray::fromStdString(refreshToken))) << "a refresh token is stored in the clear";
    EXPECT_FALSE(stored.contains(QByteArray::fromStdString(idToken))) << "an ID token is stored";
    EXPECT_TRUE(stored.contains("pbkdf2-sha256$" + QByteArray::number(kDevPasswordIterations) + "$"))
        << "the password record is not the slow salted form";

    auto service = startAccounts();
    auto api = clientOf(*service);
    auto again = runTask(api.signIn("ada@example.com", kPassword), std::chrono::seconds(60));
    EXPECT_EQ(again.uid(), uid);
    EXPECT_EQ(failureCode(api.signIn("ada@example.com", "correct horse batterY")), "INVALID_LOGIN_CREDENTIALS");
    EXPECT_EQ(failureCode(api.signIn("nobody@example.com", kPassword)), "INVALID_LOGIN_CREDENTIALS");
    EXPECT_EQ(failureCode(api.signUp("ADA@example.com", kPassword)), "EMAIL_EXISTS");
    // A remembered sign-in of the earlier run still refreshes; the earlier ID token does not.
    EXPECT_EQ(runTask(api.refresh(refreshToken)).uid(), uid);
    EXPECT_EQ(failureCode(api.lookup(idToken)), "INVALID_ID_TOKEN");
}

TEST_F(DevServicesTest, EachRecordHasItsOwnSaltAndChecksExactly)
{
    const std::string first = hashPassword(kPassword, kMinPasswordIterations);
    const std::string second = hashPassword(kPassword, kMinPasswordIterations);
    EXPECT_NE(first, second) << "records of one password must differ by their salt";
    EXPECT_TRUE(verifyPassword(kPassword, first));
    EXPECT_TRUE(verifyPassword(kPassword, second));
    const struct {
        const char* name;
        std::string password;
        std::string record;
    } refused[] = {
        {"other password", "correct horse batterY", first},
        {"empty password", "", first},
        {"record cut short", kPassword, first.substr(0, first.size() - 4)},
        {"iterations lowered", kPassword, "pbkdf2-sha256$1" + first.substr(first.find('$', 14))},
        {"plain text record", kPassword, kPassword},
        {"empty record", kPassword, ""},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(verifyPassword(c.password, c.record)) << c.name;
}

TEST_F(DevServicesTest, VerificationLinkVerifiesOnceAndWorksAcrossARestart)
{
    auto service = startAccounts();
    auto api = clientOf(*service);
    auto session = runTask(api.signUp("ada@example.com", kPassword), std::chrono::seconds(60));
    EXPECT_FALSE(runTask(api.lookup(session.idToken())).verified());
    runTask(api.sendVerification(session));
    const std::string link = lastLink(notices, "/dev/verify?oobCode=");
    ASSERT_FALSE(link.empty()) << "no verification link was printed";
    EXPECT_EQ(link.rfind(service->baseUrl() + "/dev/verify?oobCode=", 0), 0u) << "the link leads elsewhere";
    EXPECT_FALSE(contentOf(accountsFile).contains(QByteArray::fromStdString(link.substr(link.find('=') + 1))))
        << "the link code is stored in the clear";

    // The service restarts before the link is opened: the link still works.
    service.reset();
    service = startAccounts();
    auto api2 = clientOf(*service);
    const std::string code = link.substr(link.find('=') + 1);
    const std::string moved = service->baseUrl() + "/dev/verify?oobCode=" + code;
    const std::string tampered = service->baseUrl() + "/dev/verify?oobCode=" + code.substr(0, code.size() - 1)
        + (code.back() == 'A' ? "B" : "A");
    EXPECT_EQ(httpCall(tampered).status, 400);
    EXPECT_EQ(httpCall(service->baseUrl() + "/dev/verify").status, 400);
    EXPECT_EQ(httpCall(moved).status, 200);
    EXPECT_EQ(httpCall(moved).status, 400) << "a link verifies once";
    auto signedIn = runTask(api2.signIn("ada@example.com", kPassword), std::chrono::seconds(60));
    EXPECT_TRUE(runTask(api2.lookup(signedIn.idToken())).verified());
    service.reset();
    service = startAccounts();
    auto api3 = clientOf(*service);
    EXPECT_TRUE(runTask(api3.signIn("ada@example.com", kPassword), std::chrono::seconds(60)).verified())
        << "the verification was not kept";
}

TEST_F(DevServicesTest, ResetLinkSetsANewPasswordAndEndsRememberedSignIns)
{
    auto service = startAccounts();
    auto api = clientOf(*service);
    auto session = runTask(api.signUp("ada@example.com", kPassword), std::chrono::seconds(60));
    runTask(api.resetPassword("ada@example.com"));
    const std::string link = lastLink(notices, "/dev/reset?oobCode=");
    ASSERT_FALSE(link.empty()) << "no reset link was printed";

    const Answer form = httpCall(link);
    EXPECT_EQ(form.status, 200);
    EXPECT_TRUE(form.body.contains("name=\"newPassword\"")) << "the page holds no password field";
    EXPECT_EQ(httpCall(service->baseUrl() + "/dev/reset", "POST", resetForm(link, "short")).status, 400);
    EXPECT_EQ(httpCall(service->baseUrl() + "/dev/reset", "POST", resetForm(link, kNewPassword)).status, 200);
    EXPECT_EQ(httpCall(service->baseUrl() + "/dev/reset", "POST", resetForm(link, kPassword)).status, 400)
        << "a reset link works once";

    EXPECT_EQ(failureCode(api.signIn("ada@example.com", kPassword)), "INVALID_LOGIN_CREDENTIALS");
    EXPECT_EQ(failureCode(api.refresh(*session.refreshToken())), "INVALID_REFRESH_TOKEN");
    service.reset();
    service = startAccounts();
    auto api2 = clientOf(*service);
    EXPECT_EQ(runTask(api2.signIn("ada@example.com", kNewPassword), std::chrono::seconds(60)).uid(), session.uid());
    EXPECT_FALSE(contentOf(accountsFile).contains(kNewPassword));
}

TEST_F(DevServicesTest, GoogleSignInIsRefusedWithoutCreatingAnAccount)
{
    // The development service cannot check Google's signature, so the tests' unsigned tokens
    // must not sign anyone in there.
    auto service = startAccounts();
    const std::string token = LocalAccountService::googleIdToken("google-1", "eve@example.com");
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QString::fromStdString(service->baseUrl() + "/v1/accounts:signInWithIdp?key=dev-key")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    const Json body = {{"postBody", "id_token=" + token + "&providerId=google.com"},
                       {"requestUri", "http://localhost"},
                       {"returnSecureToken", true}};
    QNetworkReply* reply = manager.post(request, QByteArray::fromStdString(dumpJson(body)));
    pumpUntil([&] { return reply->isFinished(); });
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 400);
    EXPECT_TRUE(reply->readAll().contains("OPERATION_NOT_ALLOWED"));
    delete reply;
    EXPECT_EQ(service->accountCount(), 0u);
}

TEST_F(DevServicesTest, DocumentsSurviveARestartUnderTheAccountsTokens)
{
    using namespace cloud;
    const CloudAddress profile(CloudKind::profile);
    auto storeFor = [](const LocalDocumentService& documents, const auth::AccountSession& session) {
        return std::make_unique<FirestoreStore>(
            documents.settings(), [session]() -> QCoro::Task<auth::AccountSession> { co_return session; }, session.uid());
    };
    std::string uid;
    {
        auto accounts = startAccounts();
        LocalDocumentService documents(*accounts, kDevProjectId, LocalDocumentService::developmentOptions(documentsFile));
        auto api = clientOf(*accounts);
        accounts->addAccount("ada@example.com", kPassword, true);
        auto session = runTask(api.signIn("ada@example.com", kPassword), std::chrono::seconds(60));
        uid = session.uid();
        auto store = storeFor(documents, session);
        const CloudSnapshot written = runTask(store->write(profile, std::nullopt, std::string("{\"nick\":\"Ada\"}")));
        EXPECT_TRUE(isCloudUpdateTime(written.updateTime));
        // A write whose base is out of date is refused, as the hosted database does.
        EXPECT_EQ(failureCode(store->write(profile, std::nullopt, std::string("{}"))), "other:conflict");
        store->close();

        // Another account's token reaches nothing of this account; no token reaches nothing at all.
        accounts->addAccount("eve@example.com", kPassword, true);
        auto other = runTask(api.signIn("eve@example.com", kPassword), std::chrono::seconds(60));
        const std::string url = documents.http().baseUrl() + "/v1/" + documents.name("accounts/" + uid + "/profile/main");
        for (const auto& [name, token, status] : {std::tuple{"other account", other.idToken(), 403},
                                                  std::tuple{"no account", std::string("id.unknown"), 401}}) {
            QNetworkAccessManager manager;
            QNetworkRequest request(QUrl(QString::fromStdString(url)));
            request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + token));
            QNetworkReply* reply = manager.get(request);
            pumpUntil([&] { return reply->isFinished(); });
            EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status) << name;
            EXPECT_FALSE(reply->readAll().contains("Ada")) << name;
            delete reply;
        }
    }
    EXPECT_EQ(modeOf(documentsFile), 0600);

    auto accounts = startAccounts();
    LocalDocumentService documents(*accounts, kDevProjectId, LocalDocumentService::developmentOptions(documentsFile));
    auto api = clientOf(*accounts);
    auto session = runTask(api.signIn("ada@example.com", kPassword), std::chrono::seconds(60));
    auto store = storeFor(documents, session);
    const auto read = runTask(store->read(profile));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->payload, std::optional<std::string>("{\"nick\":\"Ada\"}"));
    // A write after the restart still gets a later update time.
    const CloudSnapshot rewritten = runTask(store->write(profile, *read, std::string("{\"nick\":\"Ada L\"}")));
    EXPECT_GT(rewritten.updateTime, read->updateTime);
    store->close();
}

TEST_F(DevServicesTest, DamagedDataFilesStopTheServiceAndStayAsTheyWere)
{
    const struct {
        const char* name;
        bool accounts;
        QByteArray content;
    } cases[] = {
        {"accounts: not JSON", true, "{\"format\":1,"},
        {"accounts: another format", true, "{\"format\":2,\"accounts\":[]}"},
        {"accounts: plain password record", true,
         "{\"format\":1,\"nextId\":2,\"accounts\":[{\"uid\":\"u1\",\"email\":\"a@b.c\",\"passwordRecord\":\"hunter2hunter2\","
         "\"verified\":true,\"disabled\":false,\"providers\":[\"password\"],\"googleSubject\":\"\"}],"
         "\"refreshTokens\":[],\"linkCodes\":[]}"},
        {"documents: not an object", false, "[]"},
        {"documents: missing fields", false, "{\"format\":1,\"clock\":0,\"documents\":[{\"name\":\"x\"}]}"},
    };
    for (const auto& c : cases) {
        const QString path = c.accounts ? accountsFile : documentsFile;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile::remove(accountsFile);
        QFile::remove(documentsFile);
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.content);
        }
        if (c.accounts) {
            EXPECT_THROW(startAccounts(), DataFileError) << c.name;
        } else {
            auto accounts = startAccounts();
            EXPECT_THROW(LocalDocumentService(*accounts, kDevProjectId, LocalDocumentService::developmentOptions(documentsFile)),
                         DataFileError)
                << c.name;
        }
        EXPECT_EQ(contentOf(path), c.content) << c.name << ": the damaged file was changed";
    }
}

TEST_F(DevServicesTest, OneDataFolderServesOneRunAtATime)
{
    const QString folder = dir.filePath(QStringLiteral("services"));
    std::optional<DevServiceSet> first;
    first.emplace(folder, [](const std::string&) {});
    EXPECT_EQ(modeOf(first->settingsFile()), 0600);
    EXPECT_THROW(DevServiceSet(folder, [](const std::string&) {}), std::runtime_error);
    first.reset();
    EXPECT_FALSE(QFile::exists(folder + "/" + kSettingsFileName)) << "the settings of stopped services stay behind";
    DevServiceSet second(folder, [](const std::string&) {});
    EXPECT_NE(second.environment().front().second, "") << "no web API key";
}

TEST(LocalHttpServer, RequestsOverTheLimitsAreRefusedAndClosed)
{
    LocalHttpServer server([](const HttpRequest&) { return HttpReply::json(200, "{}"); });
    const struct {
        const char* name;
        QByteArray request;
        QByteArray status;
    } cases[] = {
        {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: " + QByteArray::number(LocalHttpServer::kMaxBodyBytes + 1)
                                    + "\r\n\r\n",
         "413"},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\nabc", "400"},
        {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", "400"},
        {"head over the limit", "GET / HTTP/1.1\r\nX: " + QByteArray(LocalHttpServer::kMaxHeadBytes + 10, 'a'), "400"},
        {"within the limits", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "200"},
    };
    for (const auto& c : cases) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        ASSERT_TRUE(socket.waitForConnected(5000)) << c.name;
        socket.write(c.request);
        QByteArray answer;
        pumpUntil([&] {
            answer += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        });
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 " + c.status)) << c.name;
        EXPECT_EQ(socket.state(), QAbstractSocket::UnconnectedState) << c.name << ": the connection stays open";
    }
    // Closed connections are let go (a long-running service never keeps them).
    pumpUntil([&] { return server.openConnections() == 0; });
    EXPECT_EQ(server.openConnections(), 0u);
    EXPECT_EQ(server.connectionsAccepted(), 5);
}

// --- the command the run script starts ---

QString commandPath()
{
    return QStringLiteral(QUENLO_TEST_DEV_SERVICES);
}

// The launcher run as a process, with a shell as "the program": the shell writes its environment
// to a file and waits for a stop file, then exits with 7.
struct Launcher {
    QTemporaryDir home;
    QProcess process;
    QByteArray output;
    QString envFile = home.filePath(QStringLiteral("child-env"));
    QString stopFile = home.filePath(QStringLiteral("stop"));
    QString configFile = home.filePath(QStringLiteral("config/quenlo/settings.json"));
    QString dataFolder = home.filePath(QStringLiteral("data/quenlo/dev-services"));

    Launcher()
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                         [this]() { output += process.readAllStandardOutput(); });
        process.setProcessChannelMode(QProcess::MergedChannels);
    }
    ~Launcher()
    {
        QFile stop(stopFile);
        stop.open(QIODevice::WriteOnly);
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // A clean environment: no QUENLO_ setting, the user's folders inside the temporary home.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env;
        const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
        for (const QString& name : {QStringLiteral("PATH"), QStringLiteral("ASAN_OPTIONS"), QStringLiteral("UBSAN_OPTIONS"),
                                    QStringLiteral("LSAN_OPTIONS")})
            if (system.contains(name))
                env.insert(name, system.value(name));
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }
    void start(const QStringList& options, const QProcessEnvironment& env)
    {
        process.setProcessEnvironment(env);
        const QString script = QStringLiteral("env > \"$1\"; while [ ! -e \"$2\" ]; do sleep 0.05; done; exit 7");
        process.start(commandPath(), options + QStringList{QStringLiteral("--"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                                           script, QStringLiteral("sh"), envFile, stopFile});
    }
    // The child's QUENLO_ variables once it has written them.
    std::map<std::string, std::string> childSettings()
    {
        pumpUntil([&] { return QFile::exists(envFile) || process.state() == QProcess::NotRunning; },
                  std::chrono::seconds(60));
        pumpUntil([] { return false; }, std::chrono::milliseconds(100));
        std::map<std::string, std::string> found;
        for (const QByteArray& line : contentOf(envFile).split('\n'))
            if (line.startsWith("QUENLO_") && line.contains('='))
                found[line.left(line.indexOf('=')).toStdString()] = line.mid(line.indexOf('=') + 1).toStdString();
        return found;
    }
    int stop()
    {
        QFile stop(stopFile);
        stop.open(QIODevice::WriteOnly);
        pumpUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(30));
        output += process.readAllStandardOutput();
        return process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit ? process.exitCode()
                                                                                                        : -1;
    }
};

bool portAnswers(const std::string& baseUrl)
{
    const QUrl url(QString::fromStdString(baseUrl));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(url.port()));
    return socket.waitForConnected(2000);
}

TEST(DevServicesCommand, WithoutSettingsTheProgramGetsLocalServicesForItsRunOnly)
{
    Launcher launcher;
    launcher.start({}, launcher.environment());
    auto settings = launcher.childSettings();
    ASSERT_EQ(settings.size(), 6u) << "the program did not get the six account settings";
    for (const char* name : {"QUENLO_ACCOUNT_SERVICE_URL", "QUENLO_TOKEN_SERVICE_URL", "QUENLO_DOCUMENT_SERVICE_URL"})
        EXPECT_EQ(settings[name].rfind("http://127.0.0.1:", 0), 0u) << name << " is not on loopback";
    EXPECT_EQ(settings["QUENLO_CLOUD_PROJECT_ID"], kDevProjectId);
    // The settings are valid for the program as it reads them.
    const AppConfig config = AppConfig::fromSources(
        [&](std::string_view name) -> std::optional<std::string> {
            auto it = settings.find(std::string(name));
            return it == settings.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        std::nullopt, "none");
    ASSERT_TRUE(config.authServiceSettings());
    EXPECT_TRUE(config.has(Setting::documentServiceUrl));
    EXPECT_TRUE(config.has(Setting::cloudProjectId));

    // Sign up through the program's own client over real HTTP; the printed link verifies.
    auth::FirebaseAuthApi api(*config.authServiceSettings());
    auto session = runTask(api.signUp("ada@example.com", kPassword), std::chrono::seconds(60));
    runTask(api.sendVerification(session));
    std::string link;
    pumpUntil(
        [&] {
            const qsizetype at = launcher.output.indexOf("http://127.0.0.1:");
            const qsizetype verify = launcher.output.indexOf("/dev/verify?oobCode=");
            if (at < 0 || verify < 0)
                return false;
            const qsizetype start = launcher.output.lastIndexOf("http://", verify);
            const qsizetype end = launcher.output.indexOf('\n', verify);
            if (end < 0)
                return false;
            link = launcher.output.mid(start, end - start).trimmed().toStdString();
            return true;
        },
        std::chrono::seconds(20));
    ASSERT_FALSE(link.empty()) << "no verification link on the terminal";
    EXPECT_EQ(httpCall(link).status, 200);
    EXPECT_TRUE(runTask(api.lookup(session.idToken())).verified());
    EXPECT_TRUE(launcher.output.contains("local test accounts on this computer only")) << "no banner";

    // Other tools find the same services through the settings file named on the terminal.
    const QString toolSettings = launcher.dataFolder + "/" + kSettingsFileName;
    EXPECT_EQ(modeOf(toolSettings), 0600);
    EXPECT_TRUE(launcher.output.contains(("QUENLO_CONFIG_FILE=" + toolSettings).toUtf8()));

    EXPECT_EQ(launcher.stop(), 7) << "the program's exit code was not passed on";
    EXPECT_FALSE(portAnswers(settings["QUENLO_ACCOUNT_SERVICE_URL"])) << "the account service outlived the program";
    EXPECT_FALSE(portAnswers(settings["QUENLO_DOCUMENT_SERVICE_URL"])) << "the document service outlived the program";
    EXPECT_FALSE(QFile::exists(toolSettings));
    EXPECT_EQ(modeOf(launcher.dataFolder + "/" + kAccountsFileName), 0600);
    EXPECT_FALSE(contentOf(launcher.dataFolder + "/" + kAccountsFileName).contains(kPassword));
}

TEST(DevServicesCommand, AnyAccountSettingOrTheOptionLeavesTheProgramAlone)
{
    const struct {
        const char* name;
        const char* variable; // set in the environment
        const char* fileText; // the settings file
        bool option;          // --no-dev-services
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"account address in the environment", "QUENLO_ACCOUNT_SERVICE_URL=https://accounts.example.com", nullptr, false,
         {{"QUENLO_ACCOUNT_SERVICE_URL", "https://accounts.example.com"}}},
        {"refused value in the environment", "QUENLO_WEB_API_KEY=not a key", nullptr, false,
         {{"QUENLO_WEB_API_KEY", "not a key"}}},
        {"web API key in the settings file", nullptr, "{\"webApiKey\":\"abc123\"}", false, {}},
        {"unreadable settings file", nullptr, "{not json", false, {}},
        {"the option", nullptr, nullptr, true, {}},
    };
    for (const auto& c : cases) {
        Launcher launcher;
        QProcessEnvironment env = launcher.environment();
        if (c.variable) {
            const QString assignment = QString::fromUtf8(c.variable);
            env.insert(assignment.section('=', 0, 0), assignment.section('=', 1));
        }
        if (c.fileText) {
            QDir().mkpath(QFileInfo(launcher.configFile).absolutePath());
            QFile file(launcher.configFile);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.fileText);
        }
        launcher.start(c.option ? QStringList{QStringLiteral("--no-dev-services")} : QStringList{}, env);
        EXPECT_EQ(launcher.childSettings(), c.expected) << c.name;
        EXPECT_EQ(launcher.stop(), 7) << c.name;
        EXPECT_FALSE(launcher.output.contains("local test accounts")) << c.name << ": services were started";
        EXPECT_FALSE(QDir(launcher.dataFolder).exists()) << c.name << ": the data folder was made";
    }
}

TEST(DevServicesCommand, ADamagedAccountFileStopsTheRunWithoutTouchingIt)
{
    Launcher launcher;
    QDir().mkpath(launcher.dataFolder);
    const QByteArray damaged = "{\"format\":1,";
    {
        QFile file(launcher.dataFolder + "/" + kAccountsFileName);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(damaged);
    }
    launcher.start({}, launcher.environment());
    EXPECT_EQ(launcher.stop(), 1);
    EXPECT_FALSE(QFile::exists(launcher.envFile)) << "the program ran with services that were not there";
    EXPECT_TRUE(launcher.output.contains("--no-dev-services")) << "the way out is not named";
    EXPECT_EQ(contentOf(launcher.dataFolder + "/" + kAccountsFileName), damaged);
}

} // namespace
} // namespace quenlo::devsvc
