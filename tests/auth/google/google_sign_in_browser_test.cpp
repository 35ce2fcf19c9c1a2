// The sign-in page in a real browser: headless Chromium loads the portal's page, which loads its
// sign-in script from a local identity-services stand-in over HTTPS, and the test checks what the
// page's own script does: the options it passes (popup mode, the attempt's nonce, no automatic
// account choice), the cancel button, and a completed sign-in reaching the portal.
//
// Chromium reaches for outside hosts at start-up, so it only ever runs inside a network namespace
// that holds nothing but loopback: the test runs itself again under `unshare -n` (with `lo` up),
// and there the portal, the stand-in, Chromium and the DevTools client share that loopback.
#include "auth/federated_credential.h"
#include "auth/google_portal.h"
#include "auth/google_sign_in_page.h"
#include "core/clock.h"
#include "support/run_task.h"
#include "support/test_tls.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWebSocket>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace quenlo::auth {
namespace {

using test::pumpUntil;

constexpr char kStepVariable[] = "QUENLO_BROWSER_STEP";
constexpr const char* kBrowserClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.example.test";
constexpr const char* kChosenToken = "header.payload.signature";

// The identity-services script as the page sees it: records every call and lets the test choose
// an account the way the real button's popup would.
constexpr const char* kStandInScript = R"JS((function () {
  "use strict";
  const calls = { initialize: [], renderButton: 0, disableAutoSelect: 0 };
  let callback = null;
  window.google = { accounts: { id: {
    initialize: function (options) {
      calls.initialize.push({
        client_id: options.client_id, nonce: options.nonce, auto_select: options.auto_select,
        button_auto_select: options.button_auto_select, ux_mode: options.ux_mode,
        callback: typeof options.callback, keys: Object.keys(options).sort()
      });
      callback = options.callback;
    },
    renderButton: function (parent) {
      calls.renderButton += 1;
      const button = document.createElement("div");
      button.id = "stand-in-button";
      parent.appendChild(button);
    },
    disableAutoSelect: function () { calls.disableAutoSelect += 1; }
  } } };
  window.standIn = { calls: calls, choose: function (token) { callback({ credential: token, select_by: "btn" }); } };
})();)JS";

// SHA-256 of the certificate's public key (SubjectPublicKeyInfo), base64: what Chromium's
// --ignore-certificate-errors-spki-list pins.
std::string spkiPin(const QByteArray& certificatePem)
{
    BIO* bio = BIO_new_mem_buf(certificatePem.constData(), static_cast<int>(certificatePem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!certificate)
        return {};
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(X509_get0_pubkey(certificate), &der);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_Digest(der, static_cast<std::size_t>(length), digest, &digestLength, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    X509_free(certificate);
    return QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(digestLength)).toBase64().toStdString();
}

// A small DevTools protocol client for one page.
class DevToolsPage {
public:
    bool open(const QUrl& address)
    {
        socket_.open(address);
        QObject::connect(&socket_, &QWebSocket::textMessageReceived, &socket_, [this](const QString& text) {
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            if (message.contains(QStringLiteral("id")))
                replies_[message.value(QStringLiteral("id")).toInt()] = message;
        });
        return pumpUntil([&] { return socket_.state() == QAbstractSocket::ConnectedState; }, std::chrono::seconds(15));
    }

    QJsonObject call(const QString& method, const QJsonObject& params = {})
    {
        const int id = ++lastId_;
        QJsonObject message{{QStringLiteral("id"), id}, {QStringLiteral("method"), method},
                            {QStringLiteral("params"), params}};
        socket_.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
        if (!pumpUntil([&] { return replies_.count(id) > 0; }, std::chrono::seconds(15)))
            return {};
        QJsonObject reply = replies_[id];
        replies_.erase(id);
        return reply;
    }

    // The value of a JavaScript expression in the page (JSON-like values only).
    QJsonValue evaluate(const QString& expression)
    {
        const QJsonObject reply = call(QStringLiteral("Runtime.evaluate"),
                                       {{QStringLiteral("expression"), expression},
                                        {QStringLiteral("returnByValue"), true},
                                        {QStringLiteral("awaitPromise"), true}});
        return reply.value(QStringLiteral("result")).toObject().value(QStringLiteral("result")).toObject().value(
            QStringLiteral("value"));
    }

    bool waitFor(const QString& expression, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        return pumpUntil([&] { return evaluate(expression).toBool(); }, limit);
    }

private:
    QWebSocket socket_;
    std::map<int, QJsonObject> replies_;
    int lastId_ = 0;
};

QString jsString(std::string_view text)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))})
                                 .toJson(QJsonDocument::Compact))
        .mid(1)
        .chopped(1);
}

// Everything runs here, inside the namespace: the stand-in, Chromium, the portals.
class GoogleSignInBrowserStep : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv(kStepVariable))
            GTEST_SKIP() << "runs only inside the browser test's network namespace";
        ASSERT_TRUE(profile.isValid());
        identity = test::makeSelfSignedIdentity(QStringLiteral("127.0.0.1"));
        standIn.route(QStringLiteral("/gsi/client"), [] {
            return QHttpServerResponse(QByteArrayLiteral("text/javascript"), QByteArray(kStandInScript));
        });
        standIn.route(QStringLiteral("/gsi/style"), [] {
            return QHttpServerResponse(QByteArrayLiteral("text/css"), QByteArray());
        });
        standIn.sslSetup(identity.certificate, identity.privateKey);
        standInPort = standIn.listen(QHostAddress(QHostAddress::LocalHost), 0);
        ASSERT_NE(standInPort, 0);
        startChromium();
    }

    void TearDown() override
    {
        if (chromium.state() != QProcess::NotRunning) {
            chromium.terminate();
            if (!chromium.waitForFinished(5000)) {
                chromium.kill();
                chromium.waitForFinished(5000);
            }
        }
    }

    std::string standInBase() const { return "https://127.0.0.1:" + std::to_string(standInPort); }

    void startChromium()
    {
        const QString dir = profile.path();
        // Chromium's own log is noise here; what the page does is read through DevTools.
        chromium.setStandardOutputFile(QProcess::nullDevice());
        chromium.setStandardErrorFile(QProcess::nullDevice());
        chromium.start(QStringLiteral("chromium"),
                       {QStringLiteral("--headless=new"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                        QStringLiteral("--no-first-run"), QStringLiteral("--disable-background-networking"),
                        QStringLiteral("--disable-extensions"), QStringLiteral("--user-data-dir=") + dir,
                        QStringLiteral("--remote-debugging-port=0"),
                        QStringLiteral("--ignore-certificate-errors-spki-list=")
                            + QString::fromStdString(spkiPin(identity.certificatePem)),
                        QStringLiteral("about:blank")});
        ASSERT_TRUE(chromium.waitForStarted(15000));
        // Chromium writes the DevTools port it chose into the profile.
        QByteArray port;
        ASSERT_TRUE(pumpUntil(
            [&] {
                QFile file(dir + QStringLiteral("/DevToolsActivePort"));
                if (!file.open(QIODevice::ReadOnly))
                    return false;
                port = file.readLine().trimmed();
                return !port.isEmpty();
            },
            std::chrono::seconds(30)))
            << "Chromium did not open its DevTools port";
        QNetworkAccessManager network;
        QJsonArray targets;
        ASSERT_TRUE(pumpUntil(
            [&] {
                std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(
                    QUrl(QStringLiteral("http://127.0.0.1:%1/json/list").arg(QString::fromLatin1(port))))));
                if (!pumpUntil([&] { return reply->isFinished(); }, std::chrono::seconds(10)))
                    return false;
                targets = QJsonDocument::fromJson(reply->readAll()).array();
                for (const auto& target : targets)
                    if (target.toObject().value(QStringLiteral("type")).toString() == QStringLiteral("page"))
                        return true;
                return false;
            },
            std::chrono::seconds(20)));
        for (const auto& target : targets) {
            const QJsonObject object = target.toObject();
            if (object.value(QStringLiteral("type")).toString() == QStringLiteral("page")) {
                ASSERT_TRUE(page.open(QUrl(object.value(QStringLiteral("webSocketDebuggerUrl")).toString())));
                break;
            }
        }
        page.call(QStringLiteral("Page.enable"));
        page.call(QStringLiteral("Runtime.enable"));
    }

    std::shared_ptr<GooglePortal> startPortal()
    {
        auto portal = GooglePortal::create(
            systemClock(), GooglePortal::Settings{kBrowserClientId, standInBase(), 0},
            [this](std::string idToken, std::string nonce, std::int64_t) -> QCoro::Task<FederatedCredential> {
                checkedNonce = nonce;
                co_return FederatedCredential("google.com", idToken);
            });
        portal->start();
        return portal;
    }

    // Opens the portal's page and waits until its script has set up the sign-in button.
    void openPage(GooglePortal& portal)
    {
        page.call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), QString::fromStdString(portal.pageAddress())}});
        ASSERT_TRUE(page.waitFor(QStringLiteral("document.getElementById('status') !== null && "
                                                "document.getElementById('status').textContent === ")
                                 + jsString(page_text::kReady)))
            << "status: " << page.evaluate(QStringLiteral("document.getElementById('status') && "
                                                          "document.getElementById('status').textContent"))
                                 .toString()
                                 .toStdString();
    }

    QString status() { return page.evaluate(QStringLiteral("document.getElementById('status').textContent")).toString(); }

    QTemporaryDir profile;
    test::TestIdentity identity;
    QHttpServer standIn;
    quint16 standInPort = 0;
    QProcess chromium;
    DevToolsPage page;
    std::string checkedNonce;
};

TEST_F(GoogleSignInBrowserStep, ThePageScriptPassesTheAttemptsOptionsAndCompletesASignIn)
{
    auto portal = startPortal();
    openPage(*portal);

    const QJsonObject calls = page.evaluate(QStringLiteral("window.standIn.calls")).toObject();
    const QJsonArray initialized = calls.value(QStringLiteral("initialize")).toArray();
    ASSERT_EQ(initialized.size(), 1) << "the sign-in script is set up exactly once";
    const QJsonObject options = initialized.first().toObject();
    EXPECT_EQ(options.value(QStringLiteral("client_id")).toString().toStdString(), kBrowserClientId);
    EXPECT_EQ(options.value(QStringLiteral("nonce")).toString().toStdString(), portal->challenge().nonce());
    EXPECT_EQ(options.value(QStringLiteral("ux_mode")).toString(), QStringLiteral("popup"));
    EXPECT_EQ(options.value(QStringLiteral("auto_select")), QJsonValue(false));
    EXPECT_EQ(options.value(QStringLiteral("button_auto_select")), QJsonValue(false));
    EXPECT_EQ(options.value(QStringLiteral("callback")).toString(), QStringLiteral("function"));
    EXPECT_EQ(options.value(QStringLiteral("keys")).toArray(),
              QJsonArray({QStringLiteral("auto_select"), QStringLiteral("button_auto_select"),
                          QStringLiteral("callback"), QStringLiteral("client_id"), QStringLiteral("nonce"),
                          QStringLiteral("ux_mode")}))
        << "no option beyond these (an added redirect or login hint shows here)";
    EXPECT_EQ(calls.value(QStringLiteral("renderButton")).toInt(), 1);
    EXPECT_TRUE(page.evaluate(QStringLiteral("document.getElementById('stand-in-button') !== null")).toBool());
    EXPECT_FALSE(portal->result().isDone());

    // The user picks an account in the button's popup.
    page.evaluate(QStringLiteral("window.standIn.choose(") + jsString(kChosenToken) + QStringLiteral(")"));
    ASSERT_TRUE(pumpUntil([&] { return portal->result().isDone(); }));
    auto credential = portal->result().get();
    ASSERT_TRUE(credential);
    EXPECT_EQ(credential->idToken(), kChosenToken);
    EXPECT_EQ(checkedNonce, portal->challenge().nonce()) << "the token is checked against the attempt's nonce";
    EXPECT_TRUE(page.waitFor(QStringLiteral("document.getElementById('status').textContent === ")
                             + jsString(page_text::kChosen)));
    EXPECT_TRUE(page.evaluate(QStringLiteral("document.getElementById('cancel').disabled")).toBool());
    EXPECT_GE(page.evaluate(QStringLiteral("window.standIn.calls.disableAutoSelect")).toInt(), 1)
        << "automatic choice is switched off once an account was taken";
    portal->close();
}

TEST_F(GoogleSignInBrowserStep, TheCancelButtonEndsTheAttemptWithNobodySignedIn)
{
    auto portal = startPortal();
    openPage(*portal);
    page.evaluate(QStringLiteral("document.getElementById('cancel').click()"));
    ASSERT_TRUE(pumpUntil([&] { return portal->result().isDone(); }));
    EXPECT_EQ(portal->result().get(), nullptr);
    EXPECT_TRUE(page.waitFor(QStringLiteral("document.getElementById('status').textContent === ")
                             + jsString(page_text::kCancelled)));
    EXPECT_TRUE(page.evaluate(QStringLiteral("document.getElementById('cancel').disabled")).toBool());
    EXPECT_GE(page.evaluate(QStringLiteral("window.standIn.calls.disableAutoSelect")).toInt(), 1);
    // A late choice after the cancel reaches nobody.
    page.evaluate(QStringLiteral("window.standIn.choose(") + jsString(kChosenToken) + QStringLiteral(")"));
    test::pumpFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(checkedNonce.empty());
    portal->close();
}

// Runs the steps above in a network namespace of their own.
TEST(GoogleSignInBrowser, RealPageInHeadlessChromium)
{
    if (std::getenv(kStepVariable))
        GTEST_SKIP() << "the namespace run is the steps themselves";
    if (QStandardPaths::findExecutable(QStringLiteral("chromium")).isEmpty())
        GTEST_SKIP() << "chromium is not installed (Debian package chromium): the browser test of the sign-in page "
                        "is skipped";
    for (const char* tool : {"unshare", "ip"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()
            && QStandardPaths::findExecutable(QString::fromLatin1(tool), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")}).isEmpty())
            GTEST_SKIP() << tool << " is missing (Debian packages util-linux, iproute2): Chromium never runs outside "
                                    "a loopback-only network namespace";
    QStringList unshare = {QStringLiteral("-n")};
    if (::geteuid() != 0)
        unshare.prepend(QStringLiteral("-r"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kStepVariable), QStringLiteral("1"));
    env.insert(QStringLiteral("PATH"), env.value(QStringLiteral("PATH")) + QStringLiteral(":/usr/sbin:/sbin"));
    QProcess run;
    run.setProcessEnvironment(env);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(QStringLiteral("unshare"),
              unshare + QStringList{QStringLiteral("sh"), QStringLiteral("-c"),
                                    QStringLiteral("ip link set lo up || exit 90; exec \"$0\" "
                                                   "--gtest_filter=GoogleSignInBrowserStep.*"),
                                    QCoreApplication::applicationFilePath()});
    ASSERT_TRUE(run.waitForStarted(10000));
    if (!run.waitForFinished(240000)) {
        run.kill();
        run.waitForFinished();
        FAIL() << "the browser steps did not finish";
    }
    const QString output = QString::fromUtf8(run.readAll());
    if (run.exitCode() == 90 || output.contains(QStringLiteral("unshare failed")))
        GTEST_SKIP() << "no network namespace could be made here: " << output.toStdString();
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 2 tests"))) << output.toStdString();
}

} // namespace
} // namespace quenlo::auth
