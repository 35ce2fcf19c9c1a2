#include "program_test_support.h"

#include "support/ui/quick_scene.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickWindow>

#include <gtest/gtest.h>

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
