// Two phones offer files within each other's decision window: the workspace page's incoming-file
// question (QmlIncomingFileDialog, the port the page model hands the file flows) keeps one question
// per offer, shown one after the other, so each phone's offer can be answered and each file
// arrives. The session host, the file subsystem and two simulated phones over real TLS are real;
// the loopback stand-in carries each file socket.
#include "fakes/file_fakes.h"
#include "phone_file_side.h"
#include "support/file_desk.h"
#include "support/host_phone.h"
#include "support/lan_host_harness.h"
#include "support/run_task.h"
#include "ui/files/incoming_file_dialog_model.h"
#include "workspace/local_file_sessions.h"
#include "workspace/workspace_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>

namespace quenlo::test {
namespace {

using phonesim::FileEnd;
using phonesim::PhoneFileSide;

// The computer with two paired phones of its account, both with file control prepared, and the
// workspace's file flows asking through the page's question port.
struct TwoPhoneDesk {
    LanHostHarness h;
    QTemporaryDir deskDir{QCoreApplication::applicationDirPath() + QStringLiteral("/two-phones-desk-XXXXXX")};
    std::array<QTemporaryDir, 2> phoneDirs;
    std::array<std::unique_ptr<phonesim::PhoneSim>, 2> phones;
    std::array<std::unique_ptr<PhoneFileSide>, 2> sides;
    std::array<std::string, 2> sessions;
    QObject page;
    // What the page shows: the question on screen, or nothing.
    QPointer<ui::IncomingFileDialogModel> onScreen;
    int presented = 0;
    std::shared_ptr<ui::QmlIncomingFileDialog> dialog;
    std::shared_ptr<workspace::WorkspaceFileFlows> flows;
    std::vector<std::string> notices;

    TwoPhoneDesk()
    {
        EXPECT_TRUE(deskDir.isValid());
        h.fileSessions = std::make_shared<files::LocalFileSessions>(h.clock);
        LanHostHarness::Options options;
        options.wifiAddresses = true;
        h.makeHost(options);
        h.start();

        dialog = std::make_shared<ui::QmlIncomingFileDialog>(
            [this](ui::IncomingFileDialogModel* model) {
                onScreen = model;
                if (model)
                    ++presented;
            },
            &page);
        workspace::WorkspaceFileServices services;
        services.host = [this] { return h.host.get(); };
        services.disposed = [] { return false; };
        services.mounted = [] { return true; };
        services.notice = [this](const std::string& key) { notices.push_back(key); };
        auto identity = h.identity;
        services.identities = [this, identity]() -> std::optional<lan::HostIdentityStore> {
            return lan::HostIdentityStore(h.store, h.api.persistenceKey(), h.ownerUid, h.clock,
                                          [identity]() -> QCoro::Task<lan::HostIdentity> { co_return identity; });
        };
        services.dialog = dialog;
        services.chooseTarget = [this](std::string name) -> QCoro::Task<std::shared_ptr<files::FileTransferTarget>> {
            std::shared_ptr<files::FileTransferTarget> target =
                std::make_shared<FolderFileTarget>(deskDir.path(), QString::fromStdString(name));
            co_return target;
        };
        services.makeWorker = [this](std::shared_ptr<files::LocalFileBinding> binding) {
            const std::string session = binding->session();
            auto worker = std::make_shared<LoopbackFileWorker>(
                binding,
                [this, session] {
                    for (std::size_t i = 0; i < sides.size(); ++i)
                        if (sessions[i] == session && sides[i])
                            return sides[i]->socketLocalPort();
                    return std::uint16_t(0);
                },
                systemClock());
            return std::static_pointer_cast<files::WindowsFileWorker>(worker);
        };
        services.makeProbe = [] { return std::make_shared<SteadyWifiRoute>(); };
        services.clock = &h.clock;
        flows = std::make_shared<workspace::WorkspaceFileFlows>(services);

        for (int i = 0; i < 2; ++i) {
            phones[i] = makePhone(h, h.ownerPhone(), i, i == 0 ? "Phone A" : "Phone B");
            sides[i] = std::make_unique<PhoneFileSide>(*phones[i]);
            EXPECT_TRUE(phoneDirs[i].isValid());
            sides[i]->setIncomingPolicy(phonesim::IncomingFilePolicy::accept, phoneDirs[i].path());
            h.host->renewInvite();
            EXPECT_TRUE(pairPhone(h, *phones[i])) << phones[i]->lastError();
            sessions[i] = phones[i]->sessionId();
            phones[i]->announceFileControl();
            EXPECT_TRUE(h.waitFor([&] { return sides[i]->fileControlConfirmed(); }));
        }
        flows->prepare();
        EXPECT_TRUE(h.waitFor([&] { return flows->ready(sessions[0]) && flows->ready(sessions[1]); }));
    }

    ~TwoPhoneDesk()
    {
        for (const auto& session : sessions)
            runTask(flows->closeHostFile(session));
        for (auto& side : sides)
            side.reset();
    }

    // The phone whose offer is on screen (-1 when none is).
    int phoneOnScreen() const
    {
        if (!onScreen || onScreen->finished())
            return -1;
        for (int i = 0; i < 2; ++i)
            if (onScreen->fileName() == QStringLiteral("from-%1.bin").arg(i))
                return i;
        return -1;
    }

    const phonesim::FileTransferReport* report(int phone)
    {
        if (!h.waitFor([&] { return !sides[phone]->reports().empty(); }, 60000))
            return nullptr;
        return &sides[phone]->reports().front();
    }
};

TEST(IncomingFileQuestions, TwoPhonesOfferingAtOnceEachGetTheirOwnQuestion)
{
    struct Case {
        const char* what;
        // The phone on screen withdraws its offer instead of being answered.
        bool firstWithdraws;
    };
    const Case cases[] = {
        {"both questions answered", false},
        {"the phone on screen withdraws; the other's question follows", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TwoPhoneDesk desk;
        ASSERT_FALSE(::testing::Test::HasFailure());
        desk.sides[0]->offerStream("from-0.bin", 200'000, 1);
        desk.sides[1]->offerStream("from-1.bin", 150'000, 2);
        ASSERT_TRUE(desk.h.waitFor([&] { return desk.phoneOnScreen() >= 0; }));
        // Both offers reached the flows before either was answered.
        ASSERT_TRUE(desk.h.waitFor([&] { return desk.flows->flowing(desk.sessions[0]) && desk.flows->flowing(desk.sessions[1]); }));
        desk.h.waitFor([] { return false; }, 100);

        const int first = desk.phoneOnScreen();
        ASSERT_GE(first, 0);
        const int second = 1 - first;
        if (c.firstWithdraws)
            ASSERT_TRUE(desk.sides[first]->cancel());
        else
            desk.onScreen->finish(true);

        ASSERT_TRUE(desk.h.waitFor([&] { return desk.phoneOnScreen() == second; }))
            << "the other phone's question is shown next";
        desk.onScreen->finish(true);

        const auto* secondReport = desk.report(second);
        ASSERT_TRUE(secondReport);
        EXPECT_EQ(secondReport->end, FileEnd::completed) << phonesim::fileEndName(secondReport->end);
        const auto* firstReport = desk.report(first);
        ASSERT_TRUE(firstReport);
        EXPECT_EQ(firstReport->end, c.firstWithdraws ? FileEnd::cancelled : FileEnd::completed)
            << phonesim::fileEndName(firstReport->end);

        ASSERT_TRUE(desk.h.waitFor([&] {
            return !desk.flows->busy(desk.sessions[0]) && !desk.flows->busy(desk.sessions[1]);
        }));
        for (int i = 0; i < 2; ++i) {
            const bool arrives = !(c.firstWithdraws && i == first);
            const QString name = QStringLiteral("from-%1.bin").arg(i);
            EXPECT_EQ(QFile::exists(desk.deskDir.filePath(name)), arrives) << name.toStdString();
            if (arrives) {
                EXPECT_EQ(fileSha256(desk.deskDir.filePath(name)),
                          PhoneFileSide::seededStreamSha256(i == 0 ? 200'000 : 150'000, i + 1));
            }
        }
        EXPECT_EQ(desk.presented, 2) << "one question per offer, each shown once";
        EXPECT_FALSE(desk.onScreen) << "nothing left on the page";
    }
}

} // namespace
} // namespace quenlo::test
