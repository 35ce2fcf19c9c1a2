// Renders every registered screen (screens.cpp) in each state, in Turkish and English, light and
// dark, to OUTPUT_DIR/<screen>-<state>-<tr|en>-<light|dark>.png. Needs an X server (see ./take):
// only a real window draws Material's shadows and elevation right.
#include "screens.h"

#include "core/settings/app_language.h"
#include "core/errors.h"
#include "core/storage/session_vault.h"
#include "desktop/desktop_tray_controller.h"
#include "desktop/startup_manager.h"
#include "qt_tray_platform.h"
#include "tray_channel.h"
#include "ui/shell/app_language_controller.h"
#include "ui/shell/app_root.h"
#include "ui/ui_setup.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QApplication>
#include <QFile>
#include <QScreen>
#include <QWidget>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>
#include <map>

namespace {

using namespace quenlo;

// The language record kept in memory: the tool never touches the user's store.
class MemoryVault final : public SessionVault {
public:
    QCoro::Task<std::optional<std::string>> read(std::string key) override
    {
        auto it = values_.find(key);
        co_return it == values_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    QCoro::Task<void> write(std::string key, std::string text) override
    {
        values_[key] = std::move(text);
        co_return;
    }
    QCoro::Task<void> remove(std::string key) override
    {
        values_.erase(key);
        co_return;
    }

private:
    std::map<std::string, std::string> values_;
};

const char* kStage = R"QML(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

ApplicationWindow {
    id: window
    required property var controller
    required property bool dark
    property alias content: content
    visible: true
    readonly property QtObject scheme: QuenloTheme.scheme(dark)
    font.family: QuenloTheme.fontFamily
    // Texts as written: the style's upper-casing loses the dotted İ ("Profili" → "PROFILI").
    font.capitalization: Font.MixedCase
    Material.theme: dark ? Material.Dark : Material.Light
    Material.primary: QuenloTheme.brandBlue
    Material.accent: scheme.primary
    Material.background: scheme.background
    Material.foreground: scheme.textOnBackground

    AppLanguageScope {
        anchors.fill: parent
        controller: window.controller
        SnackBarHost {
            objectName: "messenger"
            anchors.fill: parent
            Item { id: content; anchors.fill: parent }
        }
    }
}
)QML";

void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

QObject* findIn(QObject* o, const QString& name)
{
    if (!o)
        return nullptr;
    if (o->objectName() == name)
        return o;
    for (QObject* child : o->children())
        if (QObject* hit = findIn(child, name))
            return hit;
    if (auto* item = qobject_cast<QQuickItem*>(o))
        for (QQuickItem* child : item->childItems())
            if (child->parent() != o)
                if (QObject* hit = findIn(child, name))
                    return hit;
    return nullptr;
}

bool save(const QImage& image, const QString& file)
{
    if (image.isNull() || !image.save(file)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(file));
        return false;
    }
    return true;
}

// The real root view (QuenloApp.qml) over a real AppRoot with an in-memory store: the home screen
// and the exit notice, in each language and theme.
void renderAppRoot(QQmlEngine& engine, const QString& outDir, int& written, int& failed)
{
    QFile file(QStringLiteral(":/Quenlo/Ui/QuenloApp.qml"));
    file.open(QIODevice::ReadOnly);
    const QByteArray qml = file.readAll();
    for (const QString& state : {QStringLiteral("home"), QStringLiteral("exit-failed")})
        for (const auto language : {AppLanguage::turkish, AppLanguage::english})
            for (const bool dark : {false, true}) {
                MemoryVault vault;
                desktop::StartupManager startup;
                core::BinaryMessenger messenger; // no host: the tray stays off
                desktop::MethodChannelTrayBackend backend(messenger);
                ui::AppRoot root(vault, "screenshots", startup, backend);
                auto starting = root.start();
                (void)starting;
                settle(50);
                auto theme = root.changeTheme(dark ? ThemeMode::dark : ThemeMode::light);
                (void)theme;
                auto lang = root.languageController()->changeLanguage(language);
                (void)lang;
                settle(50);
                QQmlComponent component(&engine);
                component.setData(qml, QUrl(QStringLiteral("qrc:/screenshots/QuenloApp.qml")));
                std::unique_ptr<QObject> object(
                    component.createWithInitialProperties({{"appRoot", QVariant::fromValue(&root)}}));
                auto* window = qobject_cast<QQuickWindow*>(object.get());
                if (!window) {
                    std::fprintf(stderr, "app-root: %s\n", qPrintable(component.errorString()));
                    ++failed;
                    continue;
                }
                window->resize(1280, 720);
                settle(400);
                if (state == QStringLiteral("exit-failed")) {
                    root.exitController().registerCleanup([]() -> QCoro::Task<void> {
                        throw StateError("stop_failed");
                        co_return;
                    });
                    auto exit = root.requestExit();
                    (void)exit;
                }
                settle(600);
                const QString name = QStringLiteral("%1/app-root-%2-%3-%4.png")
                                         .arg(outDir, state, language == AppLanguage::english ? "en" : "tr",
                                              dark ? "dark" : "light");
                save(window->grabWindow(), name) ? ++written : ++failed;
                object.reset();
                root.close();
                settle(50);
            }
}

// The tray's menu as the host shows it (a widget menu), with the labels the application sends,
// in each language. The shell draws it in the system's colours, whatever the app theme is.
void renderTrayMenu(const QString& outDir, int& written, int& failed)
{
    for (const bool english : {false, true}) {
        MemoryVault vault;
        core::BinaryMessenger messenger;
        desktop::MethodChannelTrayBackend backend(messenger);
        desktop::DesktopTrayController tray(backend, vault, "screenshots", []() -> QCoro::Task<bool> { co_return false; });
        tray.setEnglish(english);
        const auto configuration =
            host::readTrayConfiguration(tray.configuration(desktop::TrayPreferences{true, true}));
        if (!configuration) {
            ++failed;
            continue;
        }
        host::QtTrayPlatform platform(nullptr, QIcon(), {});
        QImage shot;
        QTimer::singleShot(700, [&shot] {
            shot = QGuiApplication::primaryScreen()->grabWindow(0, 60, 60, 360, 220).toImage();
            if (QWidget* popup = QApplication::activePopupWidget())
                popup->close();
        });
        platform.ShowMenu(0, *configuration, 80, 80);
        const QString name = QStringLiteral("%1/tray-menu-open-%2.png").arg(outDir, english ? "en" : "tr");
        save(shot, name) ? ++written : ++failed;
        settle(100);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR [SCREEN_NAME...]\n", argv[0]);
        return 2;
    }
    // A QApplication: the tray's menu is a widget.
    QApplication app(argc, argv);
    ui::initializeUi();
    const QString outDir = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(outDir)) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    QStringList only;
    for (int i = 2; i < argc; ++i)
        only << QString::fromLocal8Bit(argv[i]);

    MemoryVault vault;
    AppLanguageStore store(vault, "screenshots");
    ui::AppLanguageController controller(store);
    controller.finishLoading();

    QQmlEngine engine;
    ui::configureEngine(engine);
    int written = 0, failed = 0;
    for (const auto& screen : screenshots::allScreens()) {
        if (!only.isEmpty() && !only.contains(screen.name))
            continue;
        for (const auto& state : screen.states)
            for (const auto language : {AppLanguage::turkish, AppLanguage::english})
                for (const bool dark : {false, true}) {
                    auto change = controller.changeLanguage(language);
                    (void)change; // the memory vault completes at once

                    QQmlComponent stageComponent(&engine);
                    stageComponent.setData(kStage, QUrl(QStringLiteral("qrc:/screenshots/Stage.qml")));
                    std::unique_ptr<QObject> stageObject(stageComponent.createWithInitialProperties(
                        {{"controller", QVariant::fromValue<QObject*>(&controller)}, {"dark", dark}}));
                    auto* window = qobject_cast<QQuickWindow*>(stageObject.get());
                    QQmlComponent screenComponent(&engine);
                    screenComponent.setData(screen.qml, QUrl(QStringLiteral("qrc:/screenshots/") + screen.name + ".qml"));
                    std::unique_ptr<QObject> screenObject(screenComponent.create());
                    auto* item = qobject_cast<QQuickItem*>(screenObject.get());
                    if (!window || !item) {
                        std::fprintf(stderr, "%s: %s%s\n", qPrintable(screen.name),
                                     qPrintable(stageComponent.errorString()), qPrintable(screenComponent.errorString()));
                        ++failed;
                        continue;
                    }
                    auto* content = window->property("content").value<QQuickItem*>();
                    item->setParentItem(content);
                    item->setSize(content->size());
                    QObject::connect(content, &QQuickItem::widthChanged, item, [item, content] { item->setWidth(content->width()); });
                    QObject::connect(content, &QQuickItem::heightChanged, item, [item, content] { item->setHeight(content->height()); });
                    window->resize(screen.size);
                    window->show();
                    settle(150);
                    screenshots::Stage stage{window, item, [&](const QString& name) {
                                                 if (QObject* hit = findIn(item, name))
                                                     return hit;
                                                 return findIn(window->contentItem(), name);
                                             }};
                    if (state.prepare)
                        state.prepare(stage);
                    // Menus and notices animate in; let them finish.
                    settle(600);
                    const QImage image = window->grabWindow();
                    const QString file = QStringLiteral("%1/%2-%3-%4-%5.png")
                                             .arg(outDir, screen.name, state.name,
                                                  language == AppLanguage::english ? "en" : "tr", dark ? "dark" : "light");
                    if (image.isNull() || !image.save(file)) {
                        std::fprintf(stderr, "could not write %s\n", qPrintable(file));
                        ++failed;
                    } else {
                        ++written;
                    }
                    screenObject.reset();
                    stageObject.reset();
                }
    }
    if (only.isEmpty() || only.contains(QStringLiteral("app-root")))
        renderAppRoot(engine, outDir, written, failed);
    if (only.isEmpty() || only.contains(QStringLiteral("tray-menu")))
        renderTrayMenu(outDir, written, failed);
    std::printf("%d screenshots written to %s%s\n", written, qPrintable(outDir), failed ? ", some failed" : "");
    return failed ? 1 : 0;
}
