// The run command's restart as a user meets it: the development services and the whole program
// stop and start again on the same data folder and the same encrypted store, and the user finds
// the workspace signed in, the computer's fingerprint unchanged and the remembered phone still
// trusted, so it connects again on its stored grant without pairing.
#include "core/app_config.h"
#include "dev_service_set.h"
#include "fakes/fake_encrypted_store.h"
#include "lan/identity/account_lookup.h"
#include "lan/identity/trusted_device_store.h"
#include "phone_sim.h"
#include "program/program.h"
#include "program_test_support.h"
#include "support/run_task.h"
#include "support/ui/quick_scene.h"
#include "ui/shell/app_root.h"
#include "ui/workspace/workspace_page_model.h"

#include <QKeyEvent>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

namespace quenlo {
namespace {

using test::QuickScene;
using test::typeInto;

constexpr const char* kEmail = "ada@example.com";
constexpr const char* kRestartPassword = "restart-password-123";

// The settings the run command hands the program: the services' environment, nothing else.
AppConfig configOf(const devsvc::DevServiceSet& services)
{
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : services.environment())
        env[name] = value;
    return test::configFromEnvironment(std::move(env));
}

host::ProgramOptions programOptions(const devsvc::DevServiceSet& services, EncryptedStore& store)
{
    host::ProgramOptions options;
    options.config = configOf(services);
    options.store = &store;
    options.workspace = [](workspace::WorkspaceServices& s) {
        s.listenPort = 0;
        s.listenAddress = QHostAddress::LocalHost;
        s.discoveryPort = std::nullopt;
        s.addressSource = []() { return std::vector<QHostAddress>{QHostAddress(QStringLiteral("192.168.77.5"))}; };
    };
    return options;
}

lan::LanHost* openPhoneConnection(QuickScene& scene, host::Program& program)
{
    if (!scene.click("workspace-start", 20000)
        || !QuickScene::waitFor([&] { return scene.shown("workspace-running-panel"); }, 20000))
        return nullptr;
    auto* model = qobject_cast<ui::WorkspacePageModel*>(program.root().accountPage()->workspace());
    return model ? model->state().host() : nullptr;
}

phonesim::PhoneSimOptions phoneOptions(devsvc::DevServiceSet& services, const lan::LanHost& host, const std::string& uid)
{
    phonesim::PhoneSimOptions options;
    options.port = host.port();
    options.hostFingerprint = host.identity().fingerprint();
    options.identity = phonesim::PhoneIdentity::shared(0);
    options.name = "Ada'nın telefonu";
    options.token = services.accounts().issueIdToken(uid);
    options.uid = uid;
    options.scope = auth::FirebaseAuthApi(services.accounts().settings()).persistenceKey();
    return options;
}

TEST(RestartEndToEnd, ServicesAndProgramRestartKeepTheSignInFingerprintAndRememberedPhone)
{
    QTemporaryDir home;
    const QString dataFolder = home.filePath(QStringLiteral("quenlo/dev-services"));
    // The encrypted store outlives both programs, as the user's store file does.
    test::FakeEncryptedStore store;
    std::string uid;
    std::string fingerprint;
    std::string pin;

    {
        devsvc::DevServiceSet services(dataFolder, [](const std::string&) {});
        uid = services.accounts().addAccount(kEmail, kRestartPassword, true);
        host::Program program(programOptions(services, store));
        ASSERT_TRUE(program.ready());
        program.start();
        QuickScene scene(program.window());
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("account-form"); }, 20000));
        typeInto(scene, "account-email", kEmail);
        typeInto(scene, "account-password", kRestartPassword);
        // "Beni hatırla": the next start signs in by itself.
        ASSERT_TRUE(scene.click("account-remember"));
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene.property("account-remember", "checked").toBool(); }));
        ASSERT_TRUE(scene.click("account-submit"));
        lan::LanHost* host = openPhoneConnection(scene, program);
        ASSERT_NE(host, nullptr);
        fingerprint = host->identity().fingerprint();

        phonesim::PhoneSim phone(phoneOptions(services, *host, uid));
        test::runTask(phone.connect());
        phonesim::HelloOptions hello;
        hello.code = host->invite().code();
        phone.sendHello(hello);
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("pair-approval-phrase"); }, 20000));
        ASSERT_TRUE(scene.click("pair-approval-remember"));
        ASSERT_TRUE(scene.click("pair-approval-allow"));
        ASSERT_TRUE(test::runTask(phone.next("welcome", 10000)).has_value()) << phone.lastError();
        pin = phone.identity().fingerprint();
        auth::FirebaseAuthApi api(services.accounts().settings());
        lan::FirebaseAccountLookup lookup(api);
        SecureSessionVault vault(store);
        lan::TrustedDeviceStore trust(vault, lookup, host->identity(), lan::DeviceTrustRole::host, uid);
        ASSERT_TRUE(QuickScene::waitFor([&] { return !test::runTask(trust.list()).empty(); }, 10000));
        phone.disconnect();
    }

    // The second run: new ports, the same folder and store.
    devsvc::DevServiceSet services(dataFolder, [](const std::string&) {});
    host::Program program(programOptions(services, store));
    ASSERT_TRUE(program.ready());
    program.start();
    QuickScene scene(program.window());
    // The remembered sign-in leads straight to the workspace.
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("workspace-start"); }, 30000))
        << "the sign-in was not remembered across the restart";
    EXPECT_FALSE(scene.shown("account-form"));
    lan::LanHost* host = openPhoneConnection(scene, program);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->identity().fingerprint(), fingerprint) << "the computer's fingerprint changed";

    auth::FirebaseAuthApi api(services.accounts().settings());
    lan::FirebaseAccountLookup lookup(api);
    SecureSessionVault vault(store);
    lan::TrustedDeviceStore trust(vault, lookup, host->identity(), lan::DeviceTrustRole::host, uid);
    const auto grants = test::runTask(trust.list());
    ASSERT_EQ(grants.size(), 1u) << "the remembered phone is gone";
    EXPECT_EQ(grants[0].pin, pin);

    // The phone comes back on its stored grant: no code, one approval.
    phonesim::PhoneSim phone(phoneOptions(services, *host, uid));
    test::runTask(phone.connect());
    phone.sendOfflineHello(phonesim::OfflineHelloOptions{});
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("pair-approval-allow"); }, 20000));
    ASSERT_TRUE(scene.click("pair-approval-allow"));
    const auto welcome = test::runTask(phone.next("welcome", 10000));
    ASSERT_TRUE(welcome.has_value()) << phone.lastError();
    EXPECT_EQ((*welcome)["offline"], Json(true));
}

} // namespace
} // namespace quenlo
