#include "program_test_support.h"

#include "support/ui/quick_scene.h"
#include "x_window.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace quenlo::test {

AppConfig configFromEnvironment(std::map<std::string, std::string> env)
{
    return AppConfig::fromSources(
        [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
            const auto hit = env.find(std::string(name));
            return hit == env.end() ? std::nullopt : std::optional<std::string>(hit->second);
        },
        std::nullopt, "settings.json");
}

int runToEnd(const QString& program, const QStringList& arguments, const QProcessEnvironment& env, int deadlineMs,
             std::string* log)
{
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(program, arguments);
    if (!child.waitForStarted(30000)) {
        *log = "the process did not start";
        return -1;
    }
    const bool ended = child.waitForFinished(deadlineMs);
    if (!ended) {
        child.kill();
        child.waitForFinished(10000);
    }
    *log = child.readAll().toStdString();
    if (!ended || child.exitStatus() != QProcess::NormalExit)
        return -1;
    return child.exitCode();
}

bool clickInSettings(QuickScene& scene, const XDisplayConnection& x, const QString& name)
{
    if (!scene.scrollIntoView(QStringLiteral("settings-flick"), name))
        return false;
    // Once the item is on screen and stays put (the scroll above moves it only at the window's
    // next polish), its centre on the root.
    const std::optional<QPointF> settled = scene.settledCentre(name);
    if (!settled)
        return false;
    const QPoint centre = scene.window()->mapToGlobal(settled->toPoint());
    x.click(centre.x(), centre.y());
    return true;
}

std::map<std::string, std::string> accountEnvironment(const AuthServiceSettings& service)
{
    return {
        {"QUENLO_WEB_API_KEY", service.webApiKey},
        {"QUENLO_ACCOUNT_SERVICE_URL", service.accountServiceUrl},
        {"QUENLO_TOKEN_SERVICE_URL", service.tokenServiceUrl},
        {"QUENLO_GOOGLE_PROVIDER_ID", service.googleProviderId},
    };
}

void typeInto(QuickScene& scene, const QString& field, const QString& text)
{
    ASSERT_TRUE(scene.click(field));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.property(field, "activeFocus").toBool(); }));
    for (const QChar ch : text) {
        const int key = ch.isLetterOrNumber() ? ch.toUpper().unicode() : 0;
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(ch));
        QCoreApplication::sendEvent(scene.window(), &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(ch));
        QCoreApplication::sendEvent(scene.window(), &release);
    }
    QCoreApplication::processEvents();
}

} // namespace quenlo::test
