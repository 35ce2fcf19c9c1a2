// The whole program, started the way main() starts it, with a remembered sign-in: the support
// centre reached from Settings opens the download page through the host's "quenlo/website"
// channel, with the browser opener the test puts in place of the desktop's.
#include "auth/remembered_session.h"
#include "core/app_config.h"
#include "core/storage/session_vault.h"
#include "fakes/fake_account_service.h"
#include "fakes/fake_encrypted_store.h"
#include "program/program.h"
#include "program_test_support.h"
#include "support/run_task.h"
#include "ui/account/account_page_model.h"
#include "ui/shell/app_root.h"
#include "ui/common/page_navigator.h"
#include "ui/settings/settings_page_model.h"
#include "ui/help/support_center_model.h"
#include "ui/workspace/workspace_page_model.h"

#include <gtest/gtest.h>

#include <map>

namespace quenlo {
namespace {

TEST(ProgramDownloadPage, TheSupportCentreOpensTheDownloadPageThroughTheHost)
{
    struct Case {
        const char* name;
        bool browserOpens;
        QString message;
    } cases[] = {
        {"the browser opens it", true, QString()},
        {"the system refuses it", false, QStringLiteral("Tarayıcı açılamadı. {host} adresini elle açabilirsiniz.")},
    };
    for (const auto& c : cases) {
        test::FakeAccountService accounts;
        accounts.addAccount("ada@example.com", "e2e-password-123", true);
        test::FakeEncryptedStore store;
        const auto service = accounts.settings();
        std::map<std::string, std::string> env = test::accountEnvironment(service);
        env["QUENLO_DOWNLOAD_SITE"] = "downloads.quenlo.test";
        {
            // A sign-in remembered by an earlier run.
            auth::FirebaseAuthApi api(service);
            SecureSessionVault vault(store);
            auth::RememberedSession remembered(api, vault, systemClock());
            test::runTask(remembered.save(test::runTask(api.signIn("ada@example.com", "e2e-password-123"))));
        }
        host::ProgramOptions options;
        options.config = test::configFromEnvironment(env);
        options.store = &store;
        options.workspace = [](workspace::WorkspaceServices& s) {
            s.listenPort = 0;
            s.listenAddress = QHostAddress::LocalHost;
            s.discoveryPort = std::nullopt;
        };
        std::vector<std::string> opened;
        options.openBrowser = [&](const std::string& address) {
            opened.push_back(address);
            return c.browserOpens;
        };
        host::Program program(options);
        ASSERT_TRUE(program.ready()) << c.name;
        program.start();

        ui::WorkspacePageModel* ws = nullptr;
        ASSERT_TRUE(test::pumpUntil([&] {
            ws = qobject_cast<ui::WorkspacePageModel*>(program.root().accountPage()->workspace());
            return ws != nullptr && !ws->profileLoading();
        })) << c.name;
        ws->openSettings();
        ui::PageNavigator* navigator = ws->navigator();
        ASSERT_TRUE(test::pumpUntil([&] { return navigator->depth() == 1; })) << c.name;
        auto* settings = qobject_cast<ui::SettingsPageModel*>(navigator->modelAt(0));
        ASSERT_NE(settings, nullptr) << c.name;
        settings->openSupport();
        ASSERT_TRUE(test::pumpUntil([&] { return navigator->depth() == 2; })) << c.name;
        auto* support = qobject_cast<ui::SupportCenterModel*>(navigator->modelAt(1));
        ASSERT_NE(support, nullptr) << c.name;

        // No phone is under control, so the workspace's guard lets the page open at once.
        test::runTask(support->openTask());
        EXPECT_EQ(opened, std::vector<std::string>{"https://downloads.quenlo.test/#indir"}) << c.name;
        EXPECT_EQ(support->message().toStdString(), c.message.toStdString()) << c.name;
        navigator->closeAll();
        test::pumpFor(std::chrono::milliseconds(50));
    }
}

} // namespace
} // namespace quenlo
