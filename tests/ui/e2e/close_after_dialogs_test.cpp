// The whole program, started the way main() starts it, in a real window under Xvfb with no window
// manager: dialogs are used, then the window gets the window manager's close (WM_DELETE_WINDOW
// from another X connection). The close must take the safe exit and end the event loop with 0,
// whatever the dialogs left behind. Two flows: control profiles made through their name dialogs
// and an editor left through its "unsaved changes" question, without any service settings; and a
// phone approved through the approval dialog with "remember", which moves the pointer and quits.
// Each flow runs in a process of its own (this program again, as the program runs under
// scripts/run: its own session bus, the user's encrypted store in a scratch home), so the verdict
// is the process's: it must end, with 0, after the close, its teardown included.
#include "core/app_config.h"
#include "dev_service_set.h"
#include "fakes/fake_account_service.h"
#include "fakes/fake_encrypted_store.h"
#include "phone_sim.h"
#include "program/program.h"
#include "program_test_support.h"
#include "support/run_task.h"
#include "support/threaded_phone.h"
#include "support/ui/quick_scene.h"
#include "support/x_client_window.h"
#include "ui/shell/app_root.h"
#include "ui/workspace/workspace_page_model.h"
#include "auth/firebase_auth_api.h"
#include "lan/session/lan_host.h"
#include "x_window.h"

#include <QApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QStandardPaths>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

namespace quenlo {
namespace {

using test::QuickScene;
using test::typeInto;

constexpr const char* kCloseEmail = "ada@example.com";
constexpr const char* kClosePassword = "close-flow-password-1";
// Only stops a hung run: the safe exit of these flows takes well under a second.
constexpr int kExitDeadlineMs = 60000;
// Only stops a hung flow process: a flow takes 10-20 s on two busy cores with the sanitizers.
constexpr int kFlowDeadlineMs = 300000;

// What the close led to: the event loop's code, or -1 when it had not ended by the deadline (the
// close ignored), with what was in force then.
struct CloseOutcome {
    int code = -1;
    std::string state;
};

// Sends the window manager's close to the mapped window from another X connection once the event
// loop runs (as main() runs it), and waits for the loop to end.
CloseOutcome closeAndAwaitExit(host::Program& program)
{
    test::XDisplayConnection x;
    EXPECT_TRUE(x.connected());
    const unsigned long window = program.window()->winId();
    EXPECT_TRUE(x.mapped(window)) << "the window is not on the screen";
    QTimer::singleShot(0, [&x, window] { x.sendClose(window); });
    bool hung = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [&] {
        hung = true;
        QCoreApplication::exit(99);
    });
    deadline.start(kExitDeadlineMs);
    const int code = QApplication::exec();
    deadline.stop();
    CloseOutcome outcome;
    if (hung) {
        QWindow* modal = QGuiApplication::modalWindow();
        outcome.state = std::string("window mapped ") + (x.mapped(window) ? "yes" : "no") + ", application exiting "
            + (program.root().exiting() ? "yes" : "no") + ", modal window "
            + (modal ? modal->metaObject()->className() : "none");
        return outcome;
    }
    outcome.code = code;
    return outcome;
}

// Set in the process that runs a flow; its parent judges how that process ends.
constexpr const char* kChildVariable = "QUENLO_CLOSE_FLOW_CHILD";

bool inFlowProcess()
{
    return qEnvironmentVariableIsSet(kChildVariable);
}

// Runs the named case of this program in a process of its own and waits for it to end: its exit
// code, or -1 (and the process killed) when it was still running at the deadline. `log` gets what
// it wrote, the safe exit's steps among it.
int runFlowProcess(const std::string& testName, std::string* log)
{
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromUtf8(kChildVariable), QStringLiteral("1"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.remove(QStringLiteral("DISPLAY")); // the flow's own X server
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("quenlo.exit.debug=true"));
    env.insert(QStringLiteral("QT_MESSAGE_PATTERN"), QStringLiteral("%{time process} %{category}: %{message}"));
    QStringList arguments{QCoreApplication::applicationFilePath(),
                          QStringLiteral("--gtest_filter=") + QString::fromStdString(testName)};
    QString program = arguments.takeFirst();
    // As scripts/run starts the program without a session bus: a bus of the run's own, and the
    // encrypted store's key in its key file.
    const QString session = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
    if (!session.isEmpty() && !env.contains(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"))) {
        env.insert(QStringLiteral("QUENLO_SECURE_STORE_KEY"), QStringLiteral("file"));
        arguments.prepend(program);
        arguments.prepend(QStringLiteral("--"));
        program = session;
    }
    // The flow itself takes a few seconds; the deadline is ten times that and more.
    return test::runToEnd(program, arguments, env, kFlowDeadlineMs, log);
}

// The safe exit's steps the process logged, one per line, for the failure message.
std::string exitSteps(const std::string& log)
{
    std::string steps;
    std::size_t at = 0;
    bool inFailure = false;
    while (at < log.size()) {
        const std::size_t end = std::min(log.find('\n', at), log.size());
        const std::string line = log.substr(at, end - at);
        // A failure's whole message, up to the next empty, case or log line.
        if (line.find("Failure") != std::string::npos)
            inFailure = true;
        else if (line.empty() || line.rfind("[", 0) == 0 || line.find("quenlo.") != std::string::npos
                 || line.find("Quenlo:") != std::string::npos)
            inFailure = false;
        // The sanitizers' verdict at exit (a leak report ends the process with 1) comes with them.
        if (inFailure || line.find("quenlo.exit") != std::string::npos || line.find("[  ") != std::string::npos
            || line.find("Sanitizer") != std::string::npos || line.find("    #") != std::string::npos)
            steps += line + "\n";
        at = end + 1;
    }
    return steps;
}

// Clicks the item with the X pointer (XTest), as a person's mouse gives it.
bool pointerClick(QuickScene& scene, const QString& name)
{
    const std::optional<QPointF> settled = scene.settledCentre(name);
    if (!settled)
        return false;
    const QPoint centre = scene.window()->mapToGlobal(settled->toPoint());
    test::XDisplayConnection x;
    if (!x.connected())
        return false;
    x.click(centre.x(), centre.y());
    return true;
}

void pressEscape(QQuickWindow* window)
{
    QTest::keyClick(window, Qt::Key_Escape);
}

// Flow one: the workspace's "Kontrol profilleri", two profiles made through their name dialogs,
// the first one's editor left with Escape, opened again, its pointer speed moved, Escape and
// "Kaydetmeden çık"; then the close.
void profilesFlow();

TEST(CloseAfterDialogs, ProfilesMadeAndAnEditorLeftWithoutSavingThenTheCloseEndsTheProgram)
{
    if (inFlowProcess()) {
        profilesFlow();
        return;
    }
    std::string log;
    const int code =
        runFlowProcess("CloseAfterDialogs.ProfilesMadeAndAnEditorLeftWithoutSavingThenTheCloseEndsTheProgram", &log);
    EXPECT_EQ(code, 0) << "the flow's process did not end with 0 after the close (-1: still running after "
                       << kFlowDeadlineMs / 1000 << " s, or killed); its steps:\n" << exitSteps(log);
}

void profilesFlow()
{
    test::FakeAccountService accounts;
    accounts.addAccount(kCloseEmail, kClosePassword, true);
    host::ProgramOptions options;
    options.config = test::configFromEnvironment(test::accountEnvironment(accounts.settings()));
    // The user's encrypted store, as the program keeps it (in the flow's scratch home).
    options.workspace = [](workspace::WorkspaceServices& s) {
        s.listenPort = 0;
        s.listenAddress = QHostAddress::LocalHost;
        s.discoveryPort = std::nullopt;
    };
    host::Program program(options);
    ASSERT_TRUE(program.ready());
    program.start();
    QuickScene scene(program.window());
    ASSERT_TRUE(scene.errors().isEmpty()) << scene.errors().toStdString();

    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("account-form"); }, 30000));
    typeInto(scene, "account-email", kCloseEmail);
    typeInto(scene, "account-password", kClosePassword);
    ASSERT_TRUE(scene.click("account-submit"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("workspace-profiles"); }, 30000));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.property("workspace-profiles", "enabled").toBool(); }, 20000));
    ASSERT_TRUE(scene.click("workspace-profiles"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("profiles-create"); }, 20000));

    for (const char* name : {"Ofis", "Oyun"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene.property("profiles-create", "enabled").toBool(); }, 20000));
        ASSERT_TRUE(scene.click("profiles-create"));
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("profile-name-field"); }, 20000));
        typeInto(scene, "profile-name-field", QString::fromUtf8(name));
        ASSERT_TRUE(scene.click("profile-name-save"));
        ASSERT_TRUE(QuickScene::waitFor([&] { return !scene.shown("profile-name-field"); }, 20000));
    }
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("profiles-card-1-name"); }, 20000));

    const auto openEditor = [&] {
        // The card's menu, then its edit entry, with the X pointer.
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene.property("profiles-card-0-menu", "enabled").toBool(); }, 20000));
        ASSERT_TRUE(pointerClick(scene, "profiles-card-0-menu"));
        ASSERT_TRUE(pointerClick(scene, "profiles-card-0-edit"));
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("editor-pointer-speed"); }, 20000));
        // The page takes its back key once its push transition has ended (the editor closes only
        // when it is the stack's active page), as a person sees it come to rest.
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("editor-name") && scene.find("editor-name")->parent()
                                                                  && !scene.property("profiles-card-0-options", "visible").toBool()
                                                                  && !scene.property("workspace-pages", "busy").toBool(); },
                                        20000));
    };
    openEditor();
    if (::testing::Test::HasFatalFailure())
        return;
    scene.item("editor-name")->forceActiveFocus();
    pressEscape(program.window());
    ASSERT_TRUE(QuickScene::waitFor([&] { return !scene.shown("editor-pointer-speed"); }, 20000));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("profiles-card-0-name"); }, 20000));

    openEditor();
    if (::testing::Test::HasFatalFailure())
        return;
    // The pointer speed slider, moved a few steps with its keys.
    QQuickItem* slider = scene.item("editor-pointer-speed");
    ASSERT_NE(slider, nullptr);
    const QVariant before = slider->property("value");
    slider->forceActiveFocus();
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(program.window(), Qt::Key_Right);
    ASSERT_TRUE(QuickScene::waitFor([&] { return slider->property("value") != before; }))
        << "the pointer speed did not move";
    scene.item("editor-name")->forceActiveFocus();
    pressEscape(program.window());
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("editor-discard-leave"); }, 20000));
    ASSERT_TRUE(scene.click("editor-discard-leave"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return !scene.shown("editor-pointer-speed"); }, 20000));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("profiles-card-0-name"); }, 20000));
    // The list as the user sees it when closing: no dialog, its fading over.
    ASSERT_TRUE(QuickScene::waitFor([&] { return !scene.property("editor-discard", "visible").toBool(); }, 20000));

    const CloseOutcome outcome = closeAndAwaitExit(program);
    EXPECT_EQ(outcome.code, 0) << "the close did not end the program within " << kExitDeadlineMs / 1000 << " s ("
                               << outcome.state << ")";
}

void phoneFlow();

TEST(CloseAfterDialogs, APhoneApprovedAndRememberedMovesThePointerAndQuitsThenTheCloseEndsTheProgram)
{
    if (inFlowProcess()) {
        phoneFlow();
        return;
    }
    std::string log;
    const int code = runFlowProcess(
        "CloseAfterDialogs.APhoneApprovedAndRememberedMovesThePointerAndQuitsThenTheCloseEndsTheProgram", &log);
    EXPECT_EQ(code, 0) << "the flow's process did not end with 0 after the close (-1: still running after "
                       << kFlowDeadlineMs / 1000 << " s, or killed); its steps:\n" << exitSteps(log);
}

// Flow two: the local development services, a verified account signed in, the phone connection
// opened, a phone's approval answered "İzin ver" with "Bu telefonu hatırla"; the phone moves the
// pointer and quits; then the close.
void phoneFlow()
{
    QTemporaryDir data;
    devsvc::DevServiceSet services(data.filePath(QStringLiteral("dev-services")), [](const std::string&) {});
    const std::string uid = services.accounts().addAccount(kCloseEmail, kClosePassword, true);
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : services.environment())
        env[name] = value;
    host::ProgramOptions options;
    options.config = test::configFromEnvironment(std::move(env));
    options.workspace = [](workspace::WorkspaceServices& s) {
        s.listenPort = 0;
        s.listenAddress = QHostAddress::LocalHost;
        s.discoveryPort = std::nullopt;
    };
    host::Program program(options);
    ASSERT_TRUE(program.ready());
    program.start();
    QuickScene scene(program.window());
    ASSERT_TRUE(scene.errors().isEmpty()) << scene.errors().toStdString();

    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("account-form"); }, 30000));
    typeInto(scene, "account-email", kCloseEmail);
    typeInto(scene, "account-password", kClosePassword);
    ASSERT_TRUE(scene.click("account-submit"));
    ASSERT_TRUE(scene.click("workspace-start", 30000));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("workspace-running-panel"); }, 30000));
    auto* model = qobject_cast<ui::WorkspacePageModel*>(program.root().accountPage()->workspace());
    ASSERT_NE(model, nullptr);
    lan::LanHost* host = model->state().host();
    ASSERT_NE(host, nullptr);

    {
        phonesim::PhoneSimOptions phoneOptions;
        phoneOptions.port = host->port();
        phoneOptions.hostFingerprint = host->identity().fingerprint();
        phoneOptions.identity = phonesim::PhoneIdentity::shared(0);
        phoneOptions.name = "Ada'nın telefonu";
        phoneOptions.token = services.accounts().issueIdToken(uid);
        phoneOptions.uid = uid;
        phoneOptions.scope = auth::FirebaseAuthApi(services.accounts().settings()).persistenceKey();
        // On a thread of its own, as a real phone is a device of its own: its beats go out on time
        // however long the window's UI thread works.
        test::ThreadedPhone phone(phoneOptions);
        phone.connect();
        phonesim::HelloOptions hello;
        hello.code = host->invite().code();
        phone.sendHello(hello);
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("pair-approval-phrase"); }, 30000));
        ASSERT_TRUE(scene.click("pair-approval-remember"));
        ASSERT_TRUE(scene.click("pair-approval-allow"));
        ASSERT_TRUE(phone.welcomeThenBeat(20000).has_value()) << phone.lastError();

        test::XClientWindow observer(nullptr, 700, 20, 200, 100);
        const auto before = observer.pointer();
        ASSERT_TRUE(phone.moveMouseUntil([&] { return observer.pointer() != before; }, 10, 7, 5, 20000))
            << "the phone did not move the pointer; the desktop fenced it " << phone.countOfKind("suspended")
            << " times; it heard: " << phone.heard();
        // The phone quits: its line ends.
        phone.stopHeartbeats();
        phone.disconnect();
    }
    ASSERT_TRUE(QuickScene::waitFor([&] { return host->phones().empty(); }, 30000)) << "the phone's line stayed open";
    ASSERT_TRUE(QuickScene::waitFor([&] { return !scene.shown("pair-approval-phrase"); }, 20000));

    const CloseOutcome outcome = closeAndAwaitExit(program);
    EXPECT_EQ(outcome.code, 0) << "the close did not end the program within " << kExitDeadlineMs / 1000 << " s ("
                               << outcome.state << ")";
}

} // namespace
} // namespace quenlo
