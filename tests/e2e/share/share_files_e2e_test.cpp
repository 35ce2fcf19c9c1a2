// Files after a screen share, end to end: the phone that was shown a screen and given control of it
// (granted, revoked, the share stopped) still exchanges files with the computer both ways. The
// share runs for real as in the other cases of this program (capture, WebRTC, Chromium as the
// phone's view); the file side is the workspace's own file flows over the real file subsystem, with
// the loopback stand-in for the Wi-Fi worker and the product's route probe, its timing rules
// included, over a route the test answers.
#include "share_e2e_fixture.h"

#include "core/worker_task.h"
#include "fakes/file_fakes.h"
#include "phone_file_side.h"
#include "support/file_desk.h"
#include "support/run_task.h"
#include "workspace/workspace_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <sstream>

namespace quenlo::test {
namespace {

using namespace std::chrono_literals;
using phonesim::FileEnd;
using phonesim::PhoneFileSide;

QCoro::Task<void> awaitFilesTask(QCoro::Task<void> task)
{
    co_await std::move(task);
}

// The question answered "Kayıt yeri seç" on the next turn, as a person would.
class AcceptingDialog final : public workspace::IncomingFileDialogPort {
public:
    QuestionId show(const workspace::IncomingFileQuestion& question,
                    std::function<void(std::optional<bool>)> answer) override
    {
        shown.push_back(question.name);
        QTimer::singleShot(0, [answer] { answer(true); });
        return shown.size();
    }
    void close(QuestionId) override {}
    std::vector<std::string> shown;
};

class ShareE2eFiles : public ShareE2e {
protected:
    ShareE2eFiles() { withFiles = true; }

    void SetUp() override
    {
        ShareE2e::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(deskDir.isValid() && phoneDir.isValid());
        phoneFiles = std::make_unique<PhoneFileSide>(*phone);
        phoneFiles->setIncomingPolicy(phonesim::IncomingFilePolicy::accept, phoneDir.path());

        workspace::WorkspaceFileServices services;
        services.host = [this] { return h.host.get(); };
        services.disposed = [] { return false; };
        services.mounted = [] { return true; };
        services.notice = [this](const std::string& key) { notices.push_back(key); };
        auto identity = h.identity;
        services.identities = [this, identity]() -> std::optional<lan::HostIdentityStore> {
            return lan::HostIdentityStore(h.store, h.api.persistenceKey(), h.ownerUid, systemClock(),
                                          [identity]() -> QCoro::Task<lan::HostIdentity> { co_return identity; });
        };
        services.dialog = dialog;
        services.pickFile = [this]() -> QCoro::Task<std::optional<workspace::PickedFile>> {
            std::optional<workspace::PickedFile> picked;
            if (pick) {
                auto source = std::make_shared<FolderFileSource>(*pick);
                picked = workspace::PickedFile{QFileInfo(*pick).fileName().toStdString(),
                                               static_cast<std::uint64_t>(QFileInfo(*pick).size()), source};
            }
            co_return picked;
        };
        services.chooseTarget = [this](std::string name) -> QCoro::Task<std::shared_ptr<files::FileTransferTarget>> {
            std::shared_ptr<files::FileTransferTarget> target =
                std::make_shared<FolderFileTarget>(deskDir.path(), QString::fromStdString(name));
            co_return target;
        };
        services.makeWorker = [this](std::shared_ptr<files::LocalFileBinding> binding) {
            auto worker = std::make_shared<LoopbackFileWorker>(
                binding, [this] { return phoneFiles ? phoneFiles->socketLocalPort() : std::uint16_t(0); },
                systemClock());
            return std::static_pointer_cast<files::WindowsFileWorker>(worker);
        };
        // The product's probe and its rules (an answer within half a second, a route current for
        // half a second from its probe's start), the export's call answered on a pool thread as
        // the host program's export is.
        services.makeProbe = [] {
            return std::make_shared<files::LocalWifiRouteProbe>(
                systemClock(),
                [](std::string local, std::string peer) -> QCoro::Task<std::optional<files::WifiRouteAnswer>> {
                    auto calling = runOnWorker([local, peer] {
                        return std::optional<files::WifiRouteAnswer>(files::WifiRouteAnswer{
                            {"interface", std::string("windows:7:12")},
                            {"local", local},
                            {"peer", peer},
                            {"prefix", std::int64_t(24)}});
                    });
                    co_return co_await std::move(calling);
                });
        };
        services.clock = &systemClock();
        services.stopped = [this](const std::string&, files::LocalFileStopReason reason) { stops.push_back(reason); };
        files = std::make_shared<workspace::WorkspaceFileFlows>(services);

        phone->announceFileControl();
        ASSERT_TRUE(pumpUntil([&] { return phoneFiles->fileControlConfirmed(); }, 10s));
        files->prepare();
        ASSERT_TRUE(pumpUntil([&] { return files->ready(session); }, 10s)) << fileState();
    }

    void TearDown() override
    {
        if (files && h.host)
            runTask(files->closeHostFile(session), 20s);
        phoneFiles.reset();
        ShareE2e::TearDown();
        files.reset();
    }

    // What the workspace would show for the phone's file control, for failure messages.
    std::string fileState()
    {
        std::ostringstream out;
        out << "file control " << (files && files->ready(session) ? "ready" : "not ready") << ", stops:";
        for (auto reason : stops)
            out << " " << static_cast<int>(reason);
        out << ", prepared " << (h.host && h.host->preparedFiles(session) ? "yes" : "no") << ", scope "
            << (h.host && h.host->fileScope(session) ? "yes" : "no");
        return out.str();
    }

    const phonesim::FileTransferReport* phoneReport(std::size_t count)
    {
        if (!pumpUntil([&] { return phoneFiles->reports().size() >= count; }, 60s))
            return nullptr;
        return &phoneFiles->reports()[count - 1];
    }

    // A file each way: the phone's offer is asked about and saved, the desktop's file arrives.
    void aFileEachWay(std::uint32_t seed)
    {
        const std::size_t reports = phoneFiles->reports().size();
        const std::string name = "telefondan-" + std::to_string(seed) + ".bin";
        phoneFiles->offerStream(name, 300'000, seed);
        const auto* in = phoneReport(reports + 1);
        ASSERT_TRUE(in) << fileState();
        EXPECT_EQ(in->end, FileEnd::completed) << fileState();
        ASSERT_TRUE(pumpUntil([&] { return !files->busy(session); }, 20s)) << fileState();
        EXPECT_EQ(fileSha256(deskDir.filePath(QString::fromStdString(name))),
                  PhoneFileSide::seededStreamSha256(300'000, seed));

        QTemporaryDir sourceDir;
        pick = sourceDir.filePath(QStringLiteral("masaustunden-%1.bin").arg(seed));
        const std::string sha = writeSeededFile(*pick, 200'000, seed + 1);
        ASSERT_TRUE(pumpUntil([&] { return files->ready(session); }, 10s)) << fileState();
        files->fileButton(session);
        const auto* out = phoneReport(reports + 2);
        ASSERT_TRUE(out) << fileState();
        EXPECT_EQ(out->end, FileEnd::completed) << fileState();
        EXPECT_EQ(out->sha256, sha);
        ASSERT_TRUE(pumpUntil([&] { return !files->busy(session); }, 20s)) << fileState();
        pick.reset();
    }

    QTemporaryDir deskDir{QCoreApplication::applicationDirPath() + QStringLiteral("/share-files-desk-XXXXXX")};
    QTemporaryDir phoneDir;
    std::unique_ptr<PhoneFileSide> phoneFiles;
    std::shared_ptr<AcceptingDialog> dialog = std::make_shared<AcceptingDialog>();
    std::shared_ptr<workspace::WorkspaceFileFlows> files;
    std::vector<std::string> notices;
    std::vector<files::LocalFileStopReason> stops;
    std::optional<QString> pick;
};

// Each case shares the screen, grants control, revokes it and stops the share, then sends a file
// each way. In the second the loop is held for 700 ms right after the stop, as tearing the share's
// pipeline down on a loaded machine can hold it: past the route's half second the phone's file
// session stops (routeLost) while its line stays, and its file control must come back.
TEST_F(ShareE2eFiles, AfterAShareWithControlGrantedRevokedAndStoppedAFileGoesEachWay)
{
    struct Case {
        const char* what;
        std::chrono::milliseconds heldAfterStop;
    };
    const Case cases[] = {
        {"the loop keeps up", 0ms},
        {"the loop held past the route's half second", 700ms},
    };
    aFileEachWay(11);
    std::uint32_t seed = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(watchShare(remote::VideoQuality::economy, 960, 540)) << describe();
        EXPECT_FALSE(files->busy(session));
        ASSERT_TRUE(grantControl()) << describe();
        runTask(awaitFilesTask(flows->revokeControl(share)), 10s);
        EXPECT_TRUE(pumpUntil([&] { return !share->controlActive() && !share->controlCleanupPending(); }, 5s));
        EXPECT_TRUE(pumpUntil([&] { return !h.host->guard().externalLease(); }, 5s));
        stopAndExpectFreed();
        if (c.heldAfterStop.count() > 0) {
            const std::size_t stopped = stops.size();
            QThread::msleep(static_cast<unsigned long>(c.heldAfterStop.count()));
            EXPECT_TRUE(pumpUntil([&] { return stops.size() > stopped; }, 5s)) << fileState();
        }
        EXPECT_TRUE(pumpUntil([&] { return files->ready(session); }, 10s))
            << "the phone card's file button is back; " << fileState();
        aFileEachWay(seed += 10);
    }
}

} // namespace
} // namespace quenlo::test
