// The workspace's file flows around the real session host and the phone simulator over real TLS:
// the phone's offers reach the incoming-file question (answered through a fake dialog), files go
// to a temporary folder and come from one, and every owner of a phone's transfer is released.
// The loopback stand-in worker carries the file socket (no Wi-Fi here).
#include "workspace/workspace_files.h"

#include "core/errors.h"

#include "fakes/file_fakes.h"
#include "phone_file_side.h"
#include "support/file_desk.h"
#include "support/host_phone.h"
#include "support/lan_host_harness.h"
#include "support/run_task.h"
#include "workspace/local_file_sessions.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>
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
    QuestionId show(const IncomingFileQuestion& question, std::function<void(std::optional<bool>)> answer) override
    {
        shown.push_back(question);
        open = true;
        openId = shown.size();
        if (autoAnswer) {
            const auto given = *autoAnswer;
            QTimer::singleShot(0, [answer, given] { answer(given); });
        } else {
            pending = std::move(answer);
        }
        return openId;
    }
    void close(QuestionId question) override
    {
        ++closes;
        if (question != openId)
            return;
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
    QuestionId openId = 0;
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
    // Raised by the pick instead of a file (a chosen file that could not be used).
    std::function<void()> pickRaises;
    // The pick answers only once this is resolved (the dialog stays open until then).
    std::optional<SharedResult<void>> pickWaits;
    // The folder choice answers only once this is resolved (the folder dialog stays open until then).
    std::optional<SharedResult<void>> folderWaits;
    // The program's safe target in this folder instead of the folder stand-in.
    std::optional<QString> safeTargetFolder;
    int sourceCloseFailures = 0;
    std::vector<std::shared_ptr<FolderFileSource>> sources;
    std::vector<std::shared_ptr<LoopbackFileWorker>> workers;
    std::vector<files::LocalFileStopReason> stops;
    // The product's route probe and its timing rules in place of the steady one, on the system
    // clock as the file session's own checks are, its export's answer given at once.
    bool timedRoute = false;
    // Redraws asked for while the phone's file control was ready (the page shows its file button
    // only from a redraw on).
    int readyRedraws = 0;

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
            if (pickWaits) {
                SharedResult<void> waiting = *pickWaits;
                co_await waiting;
            }
            if (pickRaises)
                pickRaises();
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
            if (folderWaits) {
                SharedResult<void> waiting = *folderWaits;
                co_await waiting;
            }
            if (chooseFolder && safeTargetFolder) {
                auto creating = files::WindowsFileTarget::create(*safeTargetFolder, QString::fromStdString(name));
                target = co_await std::move(creating);
            } else if (chooseFolder) {
                target = std::make_shared<FolderFileTarget>(deskDir.path(), QString::fromStdString(name));
            }
            co_return target;
        };
        services.makeWorker = [this](std::shared_ptr<files::LocalFileBinding> binding) {
            auto worker = std::make_shared<LoopbackFileWorker>(
                binding, [this] { return phoneFiles ? phoneFiles->socketLocalPort() : std::uint16_t(0); },
                systemClock());
            workers.push_back(worker);
            return std::static_pointer_cast<files::WindowsFileWorker>(worker);
        };
        services.makeProbe = [this]() -> std::shared_ptr<files::LocalWifiRouteProbe> {
            if (!timedRoute)
                return std::make_shared<SteadyWifiRoute>();
            return std::make_shared<files::LocalWifiRouteProbe>(
                systemClock(), [](std::string local, std::string peer) -> QCoro::Task<std::optional<files::WifiRouteAnswer>> {
                    co_return files::WifiRouteAnswer{{"interface", std::string("windows:7:12")},
                                                     {"local", local},
                                                     {"peer", peer},
                                                     {"prefix", std::int64_t(24)}};
                });
        };
        services.stopped = [this](const std::string&, files::LocalFileStopReason reason) { stops.push_back(reason); };
        services.clock = &h.clock;
        services.redraw = [this] {
            if (!session.empty() && flows && flows->ready(session))
                ++readyRedraws;
        };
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

// Nothing else changes on the page when a phone's file control becomes ready, so the flows ask for
// the redraw that shows the phone's file button themselves.
TEST_F(WorkspaceFiles, FileControlBecomingReadyRedrawsThePage)
{
    ASSERT_TRUE(h.waitFor([&] { return flows->ready(session); }));
    EXPECT_TRUE(h.waitFor([&] { return readyRedraws > 0; }, 2000)) << "the file button would never show";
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

// The phone withdraws its offer while the folder dialog is open: the folder the user then chooses
// can take nothing, and the user is told the file will not come (before, nothing was said).
TEST_F(WorkspaceFiles, AFolderChosenAfterThePhoneWithdrewEndsWithTheFailureNotice)
{
    SharedResult<void> chosen;
    folderWaits = chosen;
    phoneFiles->offerStream("e.bin", 1000, 12);
    ASSERT_TRUE(h.waitFor([&] { return dialog->shown.size() == 1 && !dialog->open; }));
    ASSERT_TRUE(phoneFiles->cancel());
    h.waitFor([] { return false; }, 200);
    chosen.resolve();
    ASSERT_TRUE(idle());
    EXPECT_EQ(notices, std::vector<std::string>{filetext::kTransferIncomplete});
    EXPECT_TRUE(h.waitFor([&] { return leftIn(deskDir).isEmpty(); })) << "nothing left behind";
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
    // The chosen file did not go: the user is told so rather than finding the button idle again.
    EXPECT_EQ(notices, std::vector<std::string>{filetext::kTransferIncomplete});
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

// A chosen file that cannot be sent (a name the rule refuses, a file that would not open) ends the
// flow with the transfer's failure notice; cancelling the dialog shows nothing. Either way nothing
// is offered and the phone is idle again.
TEST_F(WorkspaceFiles, AChosenFileThatCannotBeSentEndsWithTheFailureNotice)
{
    struct Case {
        const char* what;
        std::function<void()> raise;
        std::vector<std::string> notices;
    };
    const Case cases[] = {
        {"cancelled", nullptr, {}},
        {"a name the rule refuses", [] { throw FormatError("invalid_selected_file"); },
         {filetext::kTransferIncomplete}},
        {"a file that would not open", [] { throw StateError("file_open_failed"); },
         {filetext::kTransferIncomplete}},
    };
    for (const auto& c : cases) {
        notices.clear();
        pick.reset();
        pickRaises = c.raise;
        flows->fileButton(session);
        ASSERT_TRUE(h.waitFor([&] { return !flows->flowing(session); })) << c.what;
        ASSERT_TRUE(idle()) << c.what;
        EXPECT_EQ(notices, c.notices) << c.what;
    }
    h.waitFor([] { return false; }, 100);
    EXPECT_TRUE(phoneFiles->reports().empty()) << "nothing was offered";
}

// An accepted offer whose file socket never opens (the phone never connects, or its socket fails
// before it opens) ends with the transfer's failure notice once the socket window is over, and
// leaves nothing behind.
TEST_F(WorkspaceFiles, AnAcceptedOfferThatNeverGetsItsSocketEndsWithTheFailureNotice)
{
    struct Case {
        const char* what;
        phonesim::FileFault fault;
    };
    const Case cases[] = {
        {"the phone never connects", phonesim::FileFault::connectDelay},
        {"no client certificate", phonesim::FileFault::noCertificate},
        {"another phone's certificate", phonesim::FileFault::otherCertificate},
    };
    phoneFiles->setConnectDelayMillis(10 * 60 * 1000);
    std::uint32_t seed = 40;
    for (const auto& c : cases) {
        notices.clear();
        phoneFiles->setFault(c.fault);
        const std::size_t offered = dialog->shown.size();
        const std::size_t reported = phoneFiles->reports().size();
        phoneFiles->offerStream("k.bin", 1000, ++seed);
        ASSERT_TRUE(h.waitFor([&] { return !workers.empty() && dialog->shown.size() == offered + 1; })) << c.what;
        h.waitFor([] { return false; }, 200);
        EXPECT_TRUE(flows->busy(session)) << c.what << ": waiting for the socket";
        h.advance(files::kReceiveSocketMicros + 1'000'000);
        ASSERT_TRUE(idle()) << c.what;
        EXPECT_EQ(notices, std::vector<std::string>{filetext::kTransferIncomplete}) << c.what;
        EXPECT_TRUE(h.waitFor([&] { return leftIn(deskDir).isEmpty(); })) << c.what;
        ASSERT_TRUE(phoneReport(reported + 1)) << c.what << ": the phone's transfer ended";
    }
}

// A phone's file whose name the chosen folder already holds (the program's safe target, on disk):
// nothing is replaced and nothing accepted; the phone hears its offer refused rather than a plain
// cancel, and the user is told that the file was not saved and why. A free name is saved next.
TEST_F(WorkspaceFiles, AFileWhoseNameTheFolderHoldsIsRefusedAndTheUserToldWhy)
{
    QTemporaryDir disk(QCoreApplication::applicationDirPath() + QStringLiteral("/workspace-files-XXXXXX"));
    ASSERT_TRUE(disk.isValid());
    const std::string kept = writeSeededFile(disk.filePath("rapor.pdf"), 1000, 3);
    safeTargetFolder = disk.path();

    phoneFiles->offerStream("rapor.pdf", 5000, 4);
    const auto* refused = phoneReport(1);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->end, FileEnd::declined);
    ASSERT_TRUE(idle());
    EXPECT_EQ(notices, std::vector<std::string>{filetext::kNameTaken});
    EXPECT_EQ(fileSha256(disk.filePath("rapor.pdf")), kept) << "nothing is replaced";
    EXPECT_EQ(leftIn(disk), QStringList{"rapor.pdf"}) << "nothing left behind";

    phoneFiles->offerStream("rapor (2).pdf", 5000, 5);
    const auto* saved = phoneReport(2);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->end, FileEnd::completed);
    ASSERT_TRUE(idle());
    EXPECT_EQ(notices.back(), filetext::kSaved);
    EXPECT_EQ(fileSha256(disk.filePath("rapor (2).pdf")), PhoneFileSide::seededStreamSha256(5000, 5));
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

class WorkspaceFilesTimedRoute : public WorkspaceFiles {
protected:
    WorkspaceFilesTimedRoute() { timedRoute = true; }
};

// The loop is held past the route's half second (a screen share torn down on a loaded machine can
// hold it that long): the phone's file session stops with routeLost at its next check, but the
// phone is still there on its line, so its file control is prepared again and files go both ways
// afterwards.
TEST_F(WorkspaceFilesTimedRoute, FileControlComesBackAfterTheLoopStalledPastTheRoutesHalfSecond)
{
    struct Case {
        const char* what;
        unsigned long heldMillis;
    };
    const Case cases[] = {
        {"held 600 ms", 600},
        {"held 1.2 s", 1200},
    };
    std::uint32_t seed = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(flows->ready(session));
        const std::size_t stopped = stops.size();
        QThread::msleep(c.heldMillis);
        ASSERT_TRUE(h.waitFor([&] { return stops.size() > stopped; }));
        EXPECT_EQ(stops.back(), files::LocalFileStopReason::routeLost);
        EXPECT_FALSE(flows->ready(session));
        // The workspace's retry runs on its clock; the preparation it starts on the loop.
        for (int step = 0; step < 40 && !h.waitFor([&] { return flows->ready(session); }, 50); ++step)
            h.advance(100'000);
        ASSERT_TRUE(h.waitFor([&] { return flows->ready(session); })) << "the phone's file button is back";

        const std::size_t reports = phoneFiles->reports().size();
        const std::string name = "sonra-" + std::to_string(++seed) + ".bin";
        phoneFiles->offerStream(name, 100'000, seed);
        const auto* in = phoneReport(reports + 1);
        ASSERT_TRUE(in);
        EXPECT_EQ(in->end, FileEnd::completed);
        ASSERT_TRUE(idle());
        EXPECT_EQ(fileSha256(deskDir.filePath(QString::fromStdString(name))),
                  PhoneFileSide::seededStreamSha256(100'000, seed));

        QTemporaryDir sourceDir;
        pick = sourceDir.filePath(QStringLiteral("geri-%1.bin").arg(seed));
        const std::string sha = writeSeededFile(*pick, 50'000, ++seed);
        flows->fileButton(session);
        const auto* out = phoneReport(reports + 2);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->end, FileEnd::completed);
        EXPECT_EQ(out->sha256, sha);
        ASSERT_TRUE(idle());
    }
}

// The phone's file control stops while an offered file waits for the phone's answer: the offer is
// released with the control, and the user is told the file did not go.
TEST_F(WorkspaceFilesTimedRoute, AnOfferWaitingWhenFileControlStopsEndsWithTheFailureNotice)
{
    phoneFiles->setIncomingPolicy(IncomingFilePolicy::ignore);
    QTemporaryDir sourceDir;
    pick = sourceDir.filePath("bekleyen.bin");
    writeSeededFile(*pick, 1000, 81);
    flows->fileButton(session);
    ASSERT_TRUE(h.waitFor([&] { return sawEvent("file-offer-received name=bekleyen.bin size=1000"); }));
    const std::size_t stopped = stops.size();
    QThread::msleep(600);
    ASSERT_TRUE(h.waitFor([&] { return stops.size() > stopped; }));
    ASSERT_TRUE(idle());
    EXPECT_EQ(notices, std::vector<std::string>{filetext::kTransferIncomplete});
    EXPECT_EQ(sources.back()->closes, 1);
}

// The phone's file control stops while the send dialog is open (the loop held past the route's
// half second) and "Open" is pressed while it is being prepared again: the chosen file still goes,
// over the control prepared again. Before, the flow found the control changed and dropped the file
// with neither an offer nor a notice. A phone that leaves meanwhile ends with the failure notice.
TEST_F(WorkspaceFilesTimedRoute, AFileChosenWhileFileControlIsPreparedAgainIsStillOffered)
{
    QTemporaryDir sourceDir;
    pick = sourceDir.filePath("ilk.bin");
    const std::string sha = writeSeededFile(*pick, 50'000, 71);
    SharedResult<void> chosen;
    pickWaits = chosen;
    ASSERT_TRUE(flows->ready(session));
    flows->fileButton(session);
    ASSERT_TRUE(h.waitFor([&] { return flows->flowing(session); }));
    const std::size_t stopped = stops.size();
    QThread::msleep(600);
    ASSERT_TRUE(h.waitFor([&] { return stops.size() > stopped; }));
    ASSERT_FALSE(flows->ready(session));
    chosen.resolve();
    // The workspace's retry and the flow's wait run on its clock; the preparation on the loop.
    for (int step = 0; step < 100 && phoneFiles->reports().empty(); ++step) {
        h.advance(100'000);
        h.waitFor([&] { return !phoneFiles->reports().empty(); }, 50);
    }
    ASSERT_TRUE(h.waitFor([&] { return !phoneFiles->reports().empty(); }, 20000)) << "the chosen file was never offered";
    EXPECT_EQ(phoneFiles->reports()[0].end, FileEnd::completed);
    EXPECT_EQ(phoneFiles->reports()[0].sha256, sha);
    ASSERT_TRUE(idle());
    EXPECT_EQ(notices, std::vector<std::string>{filetext::kSentToPhone});

    // Chosen again while the control is away, and the phone leaves before it comes back.
    SharedResult<void> again;
    pickWaits = again;
    flows->fileButton(session);
    ASSERT_TRUE(h.waitFor([&] { return flows->flowing(session); }));
    QThread::msleep(600);
    ASSERT_TRUE(h.waitFor([&] { return !flows->ready(session); }));
    h.host->disconnect(session);
    again.resolve();
    for (int step = 0; step < 120 && flows->flowing(session); ++step) {
        h.advance(100'000);
        h.waitFor([] { return false; }, 10);
    }
    ASSERT_TRUE(h.waitFor([&] { return !flows->flowing(session); }));
    EXPECT_EQ(notices.back(), filetext::kTransferIncomplete) << "the user is told the file did not go";
    EXPECT_EQ(phoneFiles->reports().size(), 1u);
    EXPECT_EQ(sources.back()->closes, 1);
}

} // namespace
} // namespace quenlo::test
