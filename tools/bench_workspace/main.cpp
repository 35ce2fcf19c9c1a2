// quenlo-bench-workspace: how long a phone's mouse frame takes from just before the phone writes
// it to the call into the input sink, through the workspace's session host on loopback TLS.
//
//   quenlo-bench-workspace [--frames N]
//
// Two cases in one run, alternating in rounds of 50 frames so both see the same machine load: the session host
// alone (a workspace with no screen), and the workspace screen shown in a window that redraws
// continuously (a frame is requested after every frame swap). One frame in flight. Prints p50 and
// p99 of each and the ratio of the screen case to the host alone; the target is at most 1.25.
// Needs an X server (the window): run it under xvfb-run.
#include "phone_sim.h"

#include "fakes/fake_account_service.h"
#include "fakes/fake_encrypted_store.h"
#include "input/input_sink.h"
#include "input/windows_input_sink.h"
#include "support/lan_host_harness.h"
#include "support/run_task.h"
#include "ui/ui_setup.h"
#include "ui/workspace_page_model.h"

#include <QApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace quenlo;

namespace {

std::int64_t nowNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The real input sink, its system calls answered (and timed) here: a mouse record marks the
// moment the frame reached the system.
std::unique_ptr<InputSink> timedSink(std::int64_t* appliedAt)
{
    return std::make_unique<WindowsInputSink>(
        [appliedAt](std::uint32_t count, const platform::NativeInput* inputs, std::int32_t) {
            const std::int64_t at = nowNanos();
            for (std::uint32_t i = 0; i < count; ++i)
                if (inputs[i].type() == platform::kInputMouse)
                    *appliedAt = at;
            return count;
        },
        [](std::int32_t) -> std::int16_t { return 0; });
}

const QByteArray kScene = R"QML(
import QtQuick
import QtQuick.Controls
import Quenlo.Ui

ApplicationWindow {
    id: window
    width: 1100
    height: 900
    visible: true
    required property var model
    WorkspacePage { anchors.fill: parent; model: window.model }
}
)QML";

struct Case {
    std::string name;
    bool screen = false;
    test::FakeEncryptedStore store;
    SecureSessionVault vault{store};
    std::int64_t appliedAt = 0;
    std::unique_ptr<ui::WorkspacePageModel> model;
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QObject> window;
    std::unique_ptr<phonesim::PhoneSim> phone;
    std::vector<double> micros;
};

bool prepare(Case& c, test::FakeAccountService& accounts, auth::FirebaseAuthApi& api, const std::string& uid)
{
    workspace::WorkspacePage page;
    page.auth = &api;
    page.session = auth::AccountSession(uid, "bench@example.com", accounts.issueIdToken(uid), true, std::nullopt,
                                        {"password"});
    page.connectionAccount = [&accounts, uid]() -> QCoro::Task<auth::AccountSession> {
        co_return auth::AccountSession(uid, "bench@example.com", accounts.issueIdToken(uid), true, std::nullopt,
                                       {"password"});
    };
    workspace::WorkspaceServices services;
    services.store = &c.store;
    services.vault = &c.vault;
    services.listenPort = 0;
    services.listenAddress = QHostAddress::LocalHost;
    services.discoveryPort = std::nullopt;
    services.addressSource = []() { return std::vector<QHostAddress>{QHostAddress(QStringLiteral("192.168.1.10"))}; };
    services.identityGenerator = []() -> QCoro::Task<lan::HostIdentity> { co_return test::sharedHostIdentity(); };
    std::int64_t* appliedAt = &c.appliedAt;
    services.inputSink = [appliedAt]() { return timedSink(appliedAt); };
    c.model = std::make_unique<ui::WorkspacePageModel>(std::move(page), std::move(services));
    // Every pairing is allowed at once (the dialog is not what is measured).
    workspace::WorkspaceUi ui;
    ui.redraw = [m = c.model.get()]() { Q_EMIT m->changed(); };
    ui.approvalDialog = [](lan::PairRequest) -> QCoro::Task<bool> { co_return true; };
    c.model->state().setUi(std::move(ui));
    if (c.screen) {
        c.engine = std::make_unique<QQmlEngine>();
        ui::configureEngine(*c.engine);
        QQmlComponent component(c.engine.get());
        component.setData(kScene, QUrl(QStringLiteral("qrc:/bench/Scene.qml")));
        c.window.reset(component.createWithInitialProperties({{"model", QVariant::fromValue(c.model.get())}}));
        auto* window = qobject_cast<QQuickWindow*>(c.window.get());
        if (!window) {
            std::fprintf(stderr, "%s: the window could not be made: %s\n", c.name.c_str(),
                         component.errorString().toUtf8().constData());
            return false;
        }
        // Redraw continuously, as a busy screen would.
        QObject::connect(window, &QQuickWindow::frameSwapped, window, &QQuickWindow::update, Qt::QueuedConnection);
        window->update();
    }
    test::runTask(c.model->state().startHost());
    lan::LanHost* host = c.model->state().host();
    if (!c.model->running() || host == nullptr)
        return false;
    phonesim::PhoneSimOptions options;
    options.port = host->port();
    options.hostFingerprint = host->identity().fingerprint();
    options.identity = phonesim::PhoneIdentity::shared(0);
    options.token = accounts.issueIdToken(uid);
    options.uid = uid;
    options.scope = api.persistenceKey();
    c.phone = std::make_unique<phonesim::PhoneSim>(options);
    test::runTask(c.phone->connect());
    phonesim::HelloOptions hello;
    hello.code = host->invite().code();
    hello.deviceTrust = false;
    c.phone->sendHello(hello);
    return test::runTask(c.phone->next("welcome", 10000)).has_value();
}

// Control turns off 400 ms after the last frame, so each round starts by activating again.
bool activate(Case& c)
{
    c.phone->activate("mouse");
    return test::runTask(c.phone->next("activated", 10000)).has_value();
}

// One frame, written and waited for; false when it never reached the sink.
bool measure(Case& c)
{
    c.appliedAt = 0;
    const std::int64_t sent = nowNanos();
    c.phone->mouseDelta(c.micros.size() % 2 == 0 ? 1 : -1, 0);
    if (!test::pumpUntil([&c] { return c.appliedAt != 0; }, std::chrono::seconds(5)))
        return false;
    c.micros.push_back(static_cast<double>(c.appliedAt - sent) / 1000.0);
    return true;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ui::initializeUi();
    std::size_t frames = 2000;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--frames")
            frames = static_cast<std::size_t>(std::stoul(argv[i + 1]));

    test::FakeAccountService accounts;
    auth::FirebaseAuthApi api(accounts.settings());
    const std::string uid = accounts.addAccount("bench@example.com", "bench-password-1", true);

    Case alone;
    alone.name = "session host alone";
    Case screen;
    screen.name = "workspace screen rendering";
    screen.screen = true;
    for (Case* c : {&alone, &screen}) {
        if (!prepare(*c, accounts, api, uid)) {
            std::fprintf(stderr, "%s: the phone could not pair\n", c->name.c_str());
            return 1;
        }
    }
    // Alternate in rounds of 50 so both cases see the same load.
    for (std::size_t done = 0; done < frames; done += 50)
        for (Case* c : {&alone, &screen}) {
            if (!activate(*c)) {
                std::fprintf(stderr, "%s: the phone could not take control (%s%s)\n", c->name.c_str(),
                             c->phone->closed() ? "line closed: " : "", c->phone->lastError().c_str());
                return 1;
            }
            for (std::size_t i = 0; i < 50 && done + i < frames; ++i)
                if (!measure(*c)) {
                    std::fprintf(stderr, "%s: a frame never reached the sink (%s%s)\n", c->name.c_str(),
                                 c->phone->closed() ? "line closed: " : "", c->phone->lastError().c_str());
                    return 1;
                }
        }

    std::printf("phone frame -> input sink, %zu frames each, one in flight\n", frames);
    for (Case* c : {&alone, &screen})
        std::printf("%-28s p50 %8.1f us   p99 %8.1f us\n", c->name.c_str(), percentile(c->micros, 0.5),
                    percentile(c->micros, 0.99));
    const double p50 = percentile(screen.micros, 0.5) / std::max(1.0, percentile(alone.micros, 0.5));
    const double p99 = percentile(screen.micros, 0.99) / std::max(1.0, percentile(alone.micros, 0.99));
    std::printf("screen / alone: p50 %.2fx, p99 %.2fx (target at most 1.25x): %s\n", p50, p99,
                p50 <= 1.25 && p99 <= 1.25 ? "met" : "NOT met");

    for (Case* c : {&screen, &alone}) {
        c->phone.reset();
        c->window.reset();
        c->engine.reset();
        c->model.reset();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
