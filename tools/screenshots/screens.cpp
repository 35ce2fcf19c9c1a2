#include "screens.h"

#include "core/http_client.h"
#include "core/shared_result.h"
#include "ui/help/support_center_model.h"

#include <QMetaObject>
#include <QQuickItem>
#include <QVariantMap>

namespace quenlo::screenshots {

namespace {

void openMenu(Stage& stage, const QString& name)
{
    if (QObject* menu = stage.find(name))
        QMetaObject::invokeMethod(menu, "open");
}

void showNotice(Stage& stage, const QString& turkish)
{
    if (QObject* messenger = stage.find(QStringLiteral("messenger")))
        QMetaObject::invokeMethod(messenger, "show", Q_ARG(QString, turkish), Q_ARG(QVariantMap, {}), Q_ARG(int, 600000));
}

// The sign-in screen's corner with the language button.
Screen languageButton()
{
    return {
        QStringLiteral("language-button"),
        R"QML(
import QtQuick
import QtQuick.Controls
import Quenlo.Ui

Pane {
    padding: 8
    AppLanguageButton { anchors.right: parent.right; anchors.top: parent.top }
}
)QML",
        QSize(480, 320),
        {
            {QStringLiteral("closed"), {}},
            {QStringLiteral("menu-open"), [](Stage& s) { openMenu(s, QStringLiteral("login-language-menu")); }},
            {QStringLiteral("save-failed"),
             [](Stage& s) { showNotice(s, QStringLiteral("Dil kaydedilemedi. Önceki dil korunuyor.")); }},
        },
    };
}

// A published index for the previews: the newest release and the one before it.
help::ReleaseIndex previewIndex()
{
    const auto file = [](const char* name, std::int64_t bytes, char digit) {
        help::ReleaseFile f;
        f.url = QUrl(QStringLiteral("https://downloads.quenlo.app/downloads/") + QLatin1String(name));
        f.sha256 = std::string(32, digit) + std::string(32, 'e');
        f.bytes = bytes;
        return f;
    };
    help::PublishedRelease latest;
    latest.version = help::ReleaseVersion::parse("0.1.250+2301");
    latest.artifacts = {{help::ReleaseArtifactKind::windowsX64Setup, file("quenlo-0.1.250-setup.exe", 81250000, '4')},
                        {help::ReleaseArtifactKind::windowsX64Portable, file("quenlo_0.1.250.zip", 92345678, '5')},
                        {help::ReleaseArtifactKind::androidArm64, file("quenlo-0.1.250.apk", 45000000, '6')}};
    help::PublishedRelease previous;
    previous.version = help::ReleaseVersion::parse("0.1.243+2189");
    previous.artifacts = {{help::ReleaseArtifactKind::windowsX64Setup, file("quenlo-0.1.243-setup.exe", 80950000, '1')},
                          {help::ReleaseArtifactKind::androidArm64, file("quenlo-0.1.243.apk", 44870000, '2')}};
    return help::ReleaseIndex{{latest, previous}};
}

// A support centre model owned by the shown page. `script` answers the page's checks in order:
// true a published index, false a failure; a check beyond the script never answers (checking).
ui::SupportCenterModel* supportModel(Stage& stage, std::vector<bool> script, bool withSite = true)
{
    auto* diagnostics = new lan::ConnectionDiagnostics();
    diagnostics->record(lan::ConnectionEvent::connecting);
    diagnostics->record(lan::ConnectionEvent::tlsFailed);
    ui::SupportCenterModel::Dependencies deps;
    deps.diagnostics = diagnostics;
    deps.beforeDownloads = []() -> QCoro::Task<bool> { co_return true; };
    deps.site = ui::DownloadSite{withSite ? std::optional<std::string>("downloads.quenlo.app") : std::nullopt, nullptr,
                                 &ui::systemClipboard()};
    auto calls = std::make_shared<std::size_t>(0);
    deps.loader = [script, calls]() -> QCoro::Task<help::ReleaseIndex> {
        const std::size_t call = (*calls)++;
        if (call >= script.size()) {
            SharedResult<help::ReleaseIndex> never;
            co_return co_await never;
        }
        if (!script[call])
            throw HttpFailure("http_network");
        co_return previewIndex();
    };
    auto* model = new ui::SupportCenterModel(std::move(deps), stage.screen);
    QObject::connect(model, &QObject::destroyed, [diagnostics] { delete diagnostics; });
    stage.screen->setProperty("model", QVariant::fromValue(model));
    return model;
}

void expand(Stage& stage, const QString& name)
{
    if (QObject* tile = stage.find(name))
        tile->setProperty("expanded", true);
}

Screen supportCentre()
{
    return {
        QStringLiteral("support-centre"),
        R"QML(
import QtQuick
import Quenlo.Ui

SupportCenterPage {}
)QML",
        QSize(900, 1500),
        {
            {QStringLiteral("idle"), [](Stage& s) { supportModel(s, {}); }},
            {QStringLiteral("checking"), [](Stage& s) { supportModel(s, {})->check(); }},
            {QStringLiteral("available"),
             [](Stage& s) {
                 supportModel(s, {true})->check();
                 expand(s, QStringLiteral("support-release-1"));
                 expand(s, QStringLiteral("support-release-2"));
             }},
            {QStringLiteral("failed-with-earlier"),
             [](Stage& s) {
                 auto* model = supportModel(s, {true, false});
                 model->check();
                 model->check();
             }},
            {QStringLiteral("no-site"), [](Stage& s) { supportModel(s, {}, false); }},
        },
    };
}

Screen helpPage()
{
    return {
        QStringLiteral("help"),
        R"QML(
import QtQuick
import Quenlo.Ui

HelpPage {}
)QML",
        QSize(900, 1200),
        {
            {QStringLiteral("first-topic"),
             [](Stage& s) {
                 auto* model = new ui::HelpPageModel(
                     ui::DownloadSite{std::string("downloads.quenlo.app"), nullptr, &ui::systemClipboard()}, {}, s.screen);
                 s.screen->setProperty("model", QVariant::fromValue(model));
             }},
        },
    };
}

} // namespace

std::vector<Screen> allScreens()
{
    std::vector<Screen> screens{languageButton(), supportCentre(), helpPage()};
    for (auto& screen : accountScreens())
        screens.push_back(std::move(screen));
    for (auto& screen : profileScreens())
        screens.push_back(std::move(screen));
    for (auto& screen : workspaceScreens())
        screens.push_back(std::move(screen));
    for (auto& screen : pairingScreens())
        screens.push_back(std::move(screen));
    for (auto& screen : settingsScreens())
        screens.push_back(std::move(screen));
    for (auto& screen : linkTrustScreens())
        screens.push_back(std::move(screen));
    for (auto& screen : cloudScreens())
        screens.push_back(std::move(screen));
    for (auto& screen : cloudPageScreens())
        screens.push_back(std::move(screen));
    for (auto& screen : fileScreens())
        screens.push_back(std::move(screen));
    for (auto& screen : shareScreens())
        screens.push_back(std::move(screen));
    return screens;
}

} // namespace quenlo::screenshots
