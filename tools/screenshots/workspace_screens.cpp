// The workspace screen in its states: stopped online and offline, with an error, with the
// game-controller switches, and running (an offline listener on loopback, so no account service
// is needed; its addresses are made up and never connected to).
#include "screens.h"

#include "auth/firebase_auth_api.h"
#include "core/storage/encrypted_store.h"
#include "core/storage/session_vault.h"
#include "ui/workspace/workspace_page_model.h"

#include "quenlo/platform/secure_store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QQuickItem>

#include <map>

namespace quenlo::screenshots {

namespace {

class MemorySecureStore final : public platform::SecureStore {
public:
    std::optional<std::string> read(const std::string& key) override
    {
        auto it = values_.find(key);
        return it == values_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void write(const std::string& key, const std::string& value) override { values_[key] = value; }
    void remove(const std::string& key) override { values_.erase(key); }

private:
    std::map<std::string, std::string> values_;
};

void waitUntil(const std::function<bool()>& ready, int ms = 8000)
{
    QElapsedTimer timer;
    timer.start();
    while (!ready() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Everything one shown workspace needs; lives as long as the screen's item.
struct Data : QObject {
    PortEncryptedStore store{std::make_unique<MemorySecureStore>()};
    SecureSessionVault vault{store};
    auth::FirebaseAuthApi auth{AuthServiceSettings{}};
    ui::WorkspacePageModel* model = nullptr;
};

struct Setup {
    bool offline = false;
    std::optional<std::string> relay = std::string("wss://relay.quenlo.app");
    std::vector<QHostAddress> addresses = {QHostAddress(QStringLiteral("192.168.1.42")),
                                           QHostAddress(QStringLiteral("10.0.0.17"))};
};

ui::WorkspacePageModel* open(Stage& stage, Setup setup)
{
    auto* data = new Data;
    data->setParent(stage.screen);
    workspace::WorkspacePage page;
    page.auth = &data->auth;
    const std::string uid = "screenshot-uid";
    if (setup.offline) {
        page.session = auth::AccountSession::offlinePlaceholder(uid, "ada@example.com");
        page.offlineIdentity =
            auth::OfflineAccountIdentity{uid, "ada@example.com", QDateTime::currentMSecsSinceEpoch() + 12 * 86'400'000LL};
    } else {
        page.session = auth::AccountSession(uid, "ada@example.com", "token", true, std::nullopt, {"password"});
    }
    page.themeReady = true;
    workspace::WorkspaceServices services;
    services.store = &data->store;
    services.vault = &data->vault;
    services.relaySetting = setup.relay;
    services.listenPort = 0;
    services.listenAddress = QHostAddress::LocalHost;
    services.discoveryPort = std::nullopt;
    services.addressSource = [addresses = setup.addresses]() { return addresses; };
    services.machineHostName = []() { return std::string("ADA-MASAUSTU"); };
    data->model = new ui::WorkspacePageModel(std::move(page), std::move(services), data);
    stage.screen->setProperty("model", QVariant::fromValue<QObject*>(data->model));
    waitUntil([] { return false; }, 200);
    return data->model;
}

void startListening(ui::WorkspacePageModel* model)
{
    model->startHost();
    waitUntil([model] { return model->running() && !model->busy(); });
    waitUntil([] { return false; }, 300);
}

} // namespace

std::vector<Screen> workspaceScreens()
{
    return {{
        QStringLiteral("workspace"),
        R"QML(
import QtQuick
import Quenlo.Ui

Item {
    property var model: null
    Loader {
        anchors.fill: parent
        active: parent.model !== null
        sourceComponent: Component { WorkspacePage { model: parent.parent.model } }
    }
}
)QML",
        QSize(1100, 1500),
        {
            {QStringLiteral("stopped"), [](Stage& s) { open(s, {}); }},
            {QStringLiteral("stopped-gamepad"),
             [](Stage& s) {
                 auto* model = open(s, {});
                 model->setGamepadEnabled(true);
                 model->setAllowGuests(true);
             }},
            {QStringLiteral("relay-error"), [](Stage& s) { open(s, {.relay = std::string("ftp://relay")}); }},
            {QStringLiteral("offline-stopped"),
             [](Stage& s) {
                 auto* model = open(s, {.offline = true});
                 model->setGamepadEnabled(true);
             }},
            {QStringLiteral("offline-running"), [](Stage& s) { startListening(open(s, {.offline = true})); }},
            {QStringLiteral("offline-running-no-address"),
             [](Stage& s) { startListening(open(s, {.offline = true, .addresses = {}})); }},
            {QStringLiteral("offline-running-paused"),
             [](Stage& s) {
                 auto* model = open(s, {.offline = true});
                 startListening(model);
                 model->togglePause();
             }},
            // The question a support screen asks before the download page while a phone controls.
            {QStringLiteral("downloads-question"),
             [](Stage& s) {
                 auto* model = open(s, {});
                 auto question = model->state().ui().pages.downloadsDialog();
                 (void)question;
                 waitUntil([] { return false; }, 400);
             }},
        },
    }};
}

} // namespace quenlo::screenshots
