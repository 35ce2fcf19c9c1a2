// Runs one release check with the configured download site (the downloadSite setting:
// QUENLO_DOWNLOAD_SITE or the settings file), exactly as the support centre does, and prints
// one JSON line: {"state":"<state name>","installed":"<text>","releases":["<version>",...]}.
//
// For a local test site only:
//   --proxy HOST:PORT   reach the site through this HTTP proxy (CONNECT), e.g. a loopback fake
//   --ca-file PATH      trust this PEM certificate authority as well as the system's
//   --installed TEXT    compare against this build text instead of the program's
// The site's certificate and host name are checked as always. Exit status 0 when the check ran
// to its end, 1 when it failed, 2 for a usage error.
#include "core/app_build.h"
#include "core/app_config.h"
#include "core/json.h"
#include "help/release_index_api.h"
#include "help/release_update_controller.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QTimer>

#include <cstdio>
#include <optional>
#include <string>

using namespace quenlo;

namespace {

// How long the command lets the network client's late deletions run before it exits.
constexpr qint64 kSettleMillis = 200;

int usage()
{
    std::fprintf(stderr, "usage: quenlo-release-check [--proxy HOST:PORT] [--ca-file PATH] [--installed TEXT]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::optional<QNetworkProxy> proxy;
    QList<QSslCertificate> extraAuthorities;
    std::string installed(kApplicationBuild);
    const QStringList args = app.arguments();
    // Every option takes a value: the loop steps over both.
    for (qsizetype i = 1; i < args.size(); i += 2) {
        if (i + 1 >= args.size())
            return usage();
        const QString& value = args[i + 1];
        if (args[i] == QLatin1String("--proxy")) {
            const qsizetype colon = value.lastIndexOf(u':');
            bool ok = false;
            const int port = colon > 0 ? value.mid(colon + 1).toInt(&ok) : 0;
            if (!ok || port <= 0 || port > 65535)
                return usage();
            proxy = QNetworkProxy(QNetworkProxy::HttpProxy, value.left(colon), static_cast<quint16>(port));
        } else if (args[i] == QLatin1String("--ca-file")) {
            QFile file(value);
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot read %s\n", qPrintable(value));
                return 2;
            }
            extraAuthorities = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
            if (extraAuthorities.isEmpty())
                return usage();
        } else if (args[i] == QLatin1String("--installed")) {
            installed = value.toStdString();
        } else {
            return usage();
        }
    }

    const AppConfig config = AppConfig::load();
    help::HttpsClientFactory factory = [proxy, extraAuthorities]() {
        help::HttpsClient client = help::systemHttpsClient();
        if (proxy)
            client.network->setProxy(*proxy);
        for (const auto& authority : extraAuthorities)
            client.tls.addCaCertificate(authority);
        return client;
    };
    help::ReleaseIndexApi api(systemClock(), config.value(Setting::downloadSite), factory);
    help::ReleaseUpdateController controller([&api]() { return api.load(); }, installed);

    int status = 1;
    auto run = [&]() -> QCoro::Task<void> {
        auto checkTask = controller.check();
        const bool ran = co_await std::move(checkTask);
        Json releases = Json::array();
        if (controller.lastIndex())
            for (const auto& release : controller.lastIndex()->releases)
                releases.push_back(release.version.toString());
        const Json line{{"state", std::string(help::releaseCheckStateName(controller.state()))},
                        {"installed", installed},
                        {"releases", releases}};
        std::printf("%s\n", dumpJson(line).c_str());
        std::fflush(stdout);
        status = ran ? 0 : 1;
        QCoreApplication::exit(status);
    };
    QTimer::singleShot(0, &app, [&]() { auto task = run(); (void)task; });
    app.exec();
    // The network client goes with deleteLater, and ending it posts further deletions from its HTTP
    // thread (the connections and their TLS state): let every one of them run before exit, or the
    // TLS state is still held when the process ends.
    QElapsedTimer settling;
    settling.start();
    while (settling.elapsed() < kSettleMillis) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return status;
}
