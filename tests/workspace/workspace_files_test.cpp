// The workspace's file flows around the real session host and the phone simulator over real TLS:
// the phone's offers reach the incoming-file question (answered through a fake dialog), files go
// to a temporary folder and come from one, and every owner of a phone's transfer is released.
// The loopback stand-in worker carries the file socket (no Wi-Fi here).
#include "workspace/workspace_files.h"

#include "fakes/file_fakes.h"
#include "phone_file_side.h"
#include "support/file_desk.h"
#include "support/host_phone.h"
#include "support/lan_host_harness.h"
#include "support/run_task.h"
#include "workspace/local_file_sessions.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using phonesim::FileEnd;
using phonesim::IncomingFilePolicy;
using phonesim::PhoneFileSide;
using workspace::IncomingFileDialogPort;
using workspace::IncomingFileQuestion;
using workspace::WorkspaceFileFlows;
namespace filetext = workspace::filetext;

class FakeIncomingDialog final : public IncomingFileDialogPort {
public:
    void show(const IncomingFileQuestion& question, std::function<void(std::optional<bool>)> answer) override
    {
        shown.push_back(question);
        open = true;
        if (autoAnswer) {
            const auto given = *autoAnswer;
            QTimer::singleShot(0, [answer, given] { answer(given); });
        } else {
            pending = std::move(answer);
        }
    }
    void close() override
    {
        ++closes;
        open = false;
        pending = nullptr;
    }
    void answer(std::optional<bool> given)
    {
        auto a = std::move(pending);
        pending = nullptr;
        open = false;
        if (a)
            a(given);
    }

    std::vector<IncomingFileQuestion> shown;
    std::optional<std::optional<bool>> autoAnswer = std::optional<bool>(true);
    std::function<void(std::optional<bool>)> pending;
    bool open = false;
    int closes = 0;
};

class WorkspaceFiles : public ::testing::Test {
protected:
    LanHostHarness h;
    QTemporaryDir deskDir;
    QTemporaryDir phoneDir;
    std::unique_ptr<phonesim::PhoneSim> phone;
    std::unique_ptr<PhoneFileSide> phoneFiles;
    std::shared_ptr<FakeIncomingDialog> dialog = std::make_shared<FakeIncomingDialog>();
    std::shared_ptr<WorkspaceFileFlows> flows;
    std::vector<std::string> notices;
    std::string session;
    bool disposed = false;
    bool chooseFolder = true;
    std::optional<QString> pick;
    int sourceCloseFailures = 0;
    std::vector<std::shared_ptr<FolderFileSource>> sources;
    std::vector<std::shared_ptr<LoopbackFileWorker>> workers;

    void SetUp() override
    {
        ASSERT_TRUE(deskDir.isValid() && phoneDir.isValid());
        h.fileSessions = std::make_shared<files::LocalFileSessions>(h.clock);
        LanHostHarness::Options options;
        options.wifiAddresses = true;
        h.makeHost(options);
        h.start();
        phone = makePhone(h, h.ownerPhone());
        phoneFiles = std::make_unique<PhoneFileSide>(*phone);
        phoneFiles->setIncomingPolicy(IncomingFilePolicy::accept, phoneDir.path());

        workspace::WorkspaceFileServices services;
        services.host = [this] { return h.host.get(); };
        services.disposed = [this] { return disposed; };
        services.mounted = [this] { return !disposed; };
        services.notice = [this](const std::string& key) { notices.push_back(key); };
        auto identity = h.identity;
        services.identities = [this, identity]() -> std::optional<lan::HostIdentityStore> {
            return lan::HostIdentityStore(h.store, h.api.persistenceKey(), h.ownerUid, h.clock,
                                          [identity]() -> QCoro::Task<lan::HostIdentity> { co_return identity; });
        };
        services.dialog = dialog;
        services.pickFile = [this]() -> QCoro::Task<std::optional<workspace::PickedFile>> {
            std::optional<workspace::PickedFile> picked;
            if (pick) {
                auto source = std::make_shared<FolderFileSource>(*pick);
                source->failCloses = sourceCloseFailures;
                sources.push_back(source);
                picked = workspace::PickedFile{QFileInfo(*pick).fileName().toStdString(),
                                               static_cast<std::uint64_t>(QFileInfo(*pick).size()), source};
            }
            co_return picked;
        };
        services.chooseTarget = [this](std::string name) -> QCoro::Task<std::shared_ptr<files::FileTransferTarget>> {
            std::shared_ptr<files::FileTransferTarget> target;
            if (chooseFolder)
                target = std::make_shared<FolderFileTarget>(deskDir.path(), QString::fromStdString(name));
            co_return target;
        };
        services.makeWorker = [this](std::shared_ptr<files::LocalFileBinding> binding) {
            auto worker = std::make_shared<LoopbackFileWorker>(
                binding, [this] { return phoneFiles ? phoneFiles->socketLocalPort() : std::uint16_t(0); },
                systemClock());
            workers.push_back(worker);
            return std::static_pointer_cast<files::WindowsFileWorker>(worker);
        };
        services.makeProbe = [] { return std::make_shared<SteadyWifiRoute>(); };
        services.clock = &h.clock;
        flows = std::make_shared<WorkspaceFileFlows>(services);

        const auto welcome = pairPhone(h, *phone);
        ASSERT_TRUE(welcome);
        session = phone->sessionId();
        phone->announceFileControl();
        ASSERT_TRUE(h.waitFor([&] { return phoneFiles->fileControlConfirmed(); }));
        flows->prepare();
        ASSERT_TRUE(h.waitFor([&] { return h.host->preparedFiles(session) != nullptr; }));
    }

    void TearDown() override
    {
        if (flows)
            runTask(flows->closeHostFile(session));
        phoneFiles.reset();
    }

    const phonesim::FileTransferReport* phoneReport(std::size_t count)
    {
        if (!h.waitFor([&] { return phoneFiles->reports().size() >= count; }, 60000))
            return nullptr;
        return &phoneFiles->reports()[count - 1];
    }

    bool idle() { return h.waitFor([&] { return !flows->busy(session) && !flows->holds(session); }); }

    bool sawEvent(const std::string& text)
    {
        const auto& e = phoneFiles->events();
        return std::find(e.begin(), e.end(), text) != e.end();
    }

    static QStringList leftIn(const QTemporaryDir& dir)
    {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
};

TEST_F(WorkspaceFiles, AFileEachWayWithTheNoticesAndThePhoneIdleAfterwards)
{
    phoneFiles->offerStream("R&D ödev.pdf", 300'000, 5);
    const auto* in = phoneReport(1);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->end, FileEnd::completed);
    ASSERT_EQ(dialog->shown.size(), 1u);
    EXPECT_EQ(dialog->shown[0].name, "R&D ödev.pdf");
    EXPECT_EQ(dialog->shown[0].size, 300'000u);
    ASSERT_TRUE(idle());
    EXPECT_EQ(notices, std::vector<std::string>{filetext::kSaved});
    EXPECT_EQ(fileSha256(deskDir.filePath("R&D ödev.pdf")), PhoneFileSide::seededStreamSha256(300'000, 5));
    EXPECT_EQ(leftIn(deskDir), QStringList{"R&D ödev.pdf"});

    QTemporaryDir sourceDir;
    pick = sourceDir.filePath("foto.jpg");
    const std::string sha = writeSeededFile(*pick, 200'000, 9);
    flows->fileButton(session);
    const auto* out = phoneReport(2);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->end, FileEnd::completed);
    EXPECT_EQ(out->sha256, sha);
    ASSERT_TRUE(idle());
    EXPECT_EQ(notices.back(), filetext::kSentToPhone);
    EXPECT_EQ(sources.back()->closes, 1);
}

TEST_F(WorkspaceFiles, AnOfferWhileThePhoneIsBusyIsDeclinedAtOnceWithoutANotice)
{
    // Busy: the release of an earlier send failed (the file's handle did not close).
    phoneFiles->setIncomingPolicy(IncomingFilePolicy::decline);
    sourceCloseFailures = 1;
    QTemporaryDir sourceDir;
    pick = sourceDir.filePath("a.bin");
    writeSeededFile(*pick, 1000, 1);
    flows->fileButton(session);
    ASSERT_TRUE(h.waitFor([&] { return !sources.empty() && sources.back()->closes >= 1; }));
    h.waitFor([] { return false; }, 200);
    ASSERT_TRUE(flows->busy(session));

    phoneFiles->offerStream("b.bin", 1000, 2);
    const auto* report = phoneReport(2);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->end, FileEnd::declined);
    EXPECT_TRUE(dialog->shown.empty());
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(flows->busy(session)) << "still held for the next release";
}

TEST_F(WorkspaceFiles, ChoosingAFolderAndThenCancellingLeavesThePhoneIdle)
{
    chooseFolder = false;
    phoneFiles->offerStream("c.bin", 1000, 3);
    ASSERT_TRUE(h.waitFor([&] { return dialog->shown.size() == 1; }));
    ASSERT_TRUE(idle());
    ASSERT_TRUE(h.waitFor([&] { return sawEvent("file-cancel-received"); }));
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(leftIn(deskDir).isEmpty());
}

TEST_F(WorkspaceFiles, TheQuestionClosesAsARefusalWhenThePhoneWithdrawsOrTheWindowEnds)
{
    dialog->autoAnswer.reset();
    phoneFiles->offerStream("d.bin", 1000, 4);
    ASSERT_TRUE(h.waitFor([&] { return dialog->open; }));
    ASSERT_TRUE(phoneFiles->cancel());
    ASSERT_TRUE(h.waitFor([&] { return !dialog->open && dialog->closes == 1; }));
    ASSERT_TRUE(idle());

    // Unanswered for the whole 120-second decision window.
    phoneFiles->offerStream("e.bin", 1000, 5);
    ASSERT_TRUE(h.waitFor([&] { return dialog->open; }));
    h.advance(files::kDecisionWindowMicros);
    ASSERT_TRUE(h.waitFor([&] { return !dialog->open; }));
    ASSERT_TRUE(h.waitFor([&] { return sawEvent("file-cancel-received"); }));
    ASSERT_TRUE(idle());
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(leftIn(deskDir).isEmpty());
}

TEST_F(WorkspaceFiles, APhoneThatNeverAnswersIsReleasedAfterTwoMinutes)
{
    phoneFiles->setIncomingPolicy(IncomingFilePolicy::ignore);
    QTemporaryDir sourceDir;
    pick = sourceDir.filePath("f.bin");
    writeSeededFile(*pick, 1000, 6);
    flows->fileButton(session);
    ASSERT_TRUE(h.waitFor([&] { return sawEvent("file-offer-received name=f.bin size=1000"); }));
    h.advance(files::kSendOfferMicros - 1'000'000);
    EXPECT_TRUE(flows->busy(session));
    h.advance(2'000'000);
    ASSERT_TRUE(idle());
    EXPECT_EQ(sources.back()->closes, 1);
}

TEST_F(WorkspaceFiles, AFailedSourceCloseKeepsThePhoneBusyUntilALaterRelease)
{
    phoneFiles->setIncomingPolicy(IncomingFilePolicy::decline);
    sourceCloseFailures = 1;
    QTemporaryDir sourceDir;
    pick = sourceDir.filePath("g.bin");
    writeSeededFile(*pick, 1000, 7);
    flows->fileButton(session);
    ASSERT_TRUE(h.waitFor([&] { return sawEvent("file-answered declined name=g.bin"); }));
    ASSERT_TRUE(h.waitFor([&] { return !sources.empty() && sources.back()->closes >= 1; }));
    h.waitFor([] { return false; }, 200);
    EXPECT_TRUE(flows->busy(session)) << "the held source keeps the phone busy";

    flows->fileButton(session); // the panel's cancel button retries the release
    ASSERT_TRUE(idle());
    EXPECT_EQ(sources.back()->closes, 2);
}

TEST_F(WorkspaceFiles, StoppingTheListenerReleasesEveryOwnerOfTheRunningTransfer)
{
    phoneFiles->offerStream("h.bin", 20'000'000, 8);
    ASSERT_TRUE(h.waitFor([&] { return !workers.empty() && sawEvent("file-connected"); }));
    runTask(h.host->stop());
    ASSERT_TRUE(idle());
    EXPECT_TRUE(workers.back()->closes >= 1);
    EXPECT_FALSE(QFile::exists(deskDir.filePath("h.bin")));
    EXPECT_TRUE(h.waitFor([&] { return leftIn(deskDir).isEmpty(); })) << "no temporary left behind";
}

} // namespace
} // namespace quenlo::test
