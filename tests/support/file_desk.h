#pragma once
// The workspace's file flows as a test or a benchmark needs them around a real session host: it
// prepares a phone's file control through the real file subsystem, answers the phone's offers into
// a folder, sends files from disk, and closes every object of a transfer once it ends (the
// exchange finished on the line, owners and data path released), as the product's workspace does.
// The phone's side is whatever connects to the advertised port; `phonePort` names its socket so the
// loopback worker claims only that one.
//
//   FileDesk desk(h, folder, [&] { return phoneFiles.socketLocalPort(); });
//   desk.prepare(phone.sessionId());           // after the phone confirmed file control
//   auto out = desk.sendFile(path);            // out->outcome once it ends
//   // a phone offer shows up in desk.transfers, with ->saved once it ends
#include "fakes/file_fakes.h"
#include "files/bounded_file_source.h"
#include "files/file_data_owner.h"
#include "files/file_owners.h"
#include "files/local_file_session.h"
#include "files/windows_file_target.h"
#include "support/fake_clock.h"
#include "support/lan_host_harness.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::test {

// The Wi-Fi route between the harness's mapped addresses (192.168.7.10 and .20), always there.
class SteadyWifiRoute final : public files::LocalWifiRouteProbe {
public:
    QCoro::Task<std::optional<files::LocalWifiRoute>> probe(std::string local, std::string peer) override;
    std::optional<files::LocalWifiRoute> current() override;
    void invalidate() override {}
};

// One transfer as the workspace holds it.
struct DeskTransfer {
    bool incoming = false;
    std::shared_ptr<files::FileOfferExchange> exchange;
    std::shared_ptr<FolderFileTarget> target;
    std::shared_ptr<FolderFileSource> source;
    // With realFiles: the desktop's safe target and bounded source in their place.
    std::shared_ptr<files::WindowsFileTarget> safeTarget;
    std::shared_ptr<files::BoundedFileSource> boundedSource;
    std::string targetFailure; // the code a refused safe target gave
    std::shared_ptr<files::FileReceiveOwner> receiveOwner;
    std::shared_ptr<files::FileSendOwner> sendOwner;
    std::shared_ptr<LoopbackFileWorker> worker;
    std::shared_ptr<files::WindowsFileDataOwner> data;
    bool wireOpened = false;
    std::optional<bool> saved;                     // receiving: the receiver's completion
    std::optional<files::FileSendOutcome> outcome; // sending
    std::optional<bool> released;                  // every object of the transfer closed cleanly
    std::optional<SharedResult<bool>> releasing;

    // Ended and released (whatever the outcome).
    bool settled() const { return released.has_value() && (saved.has_value() || outcome.has_value()); }
};

class FileDesk {
public:
    FileDesk(LanHostHarness& h, QString folder, std::function<std::uint16_t()> phonePort);
    ~FileDesk();

    // Prepares the phone's file control with the real subsystem; false when nothing was prepared.
    bool prepare(const std::string& sessionId);
    // Offers a file to the phone; the transfer runs once the phone accepts.
    std::shared_ptr<DeskTransfer> sendFile(const QString& path);
    // Ends the exchange on the line and closes every object of the transfer, once.
    SharedResult<bool> release(const std::shared_ptr<DeskTransfer>& t);
    // Releases every transfer not released yet and waits for it.
    void releaseAll();

    // The owners' timers (the 30-second socket windows): moved by hand to let a window run out.
    FakeClock ownerClock;
    std::vector<std::shared_ptr<DeskTransfer>> transfers;
    // Applied to each new target before it is used (failure injection).
    std::function<void(FolderFileTarget&)> tuneTarget;
    // Receive into the desktop's safe target and send from its bounded source instead of the
    // folder-backed stand-ins (tuneTarget then does nothing).
    bool realFiles = false;
    // Send from the desktop's bounded source while receiving into the folder-backed target.
    bool realSource = false;
    // Handed to each transfer's loopback worker (LoopbackFileWorker::advertiseThrough).
    std::function<std::uint16_t(std::uint16_t)> advertiseThrough;
    std::vector<files::LocalFileStopReason> stops;
    std::shared_ptr<files::PreparedFileControl> prepared;
    std::shared_ptr<files::FileControlChannel> channel;

private:
    std::shared_ptr<DeskTransfer> find(const files::FileOfferExchange& exchange) const;
    QCoro::Task<std::shared_ptr<files::FileSocketWire>> openWire(std::shared_ptr<DeskTransfer> t);
    QCoro::Task<void> receiveFlow(std::shared_ptr<DeskTransfer> t);
    QCoro::Task<void> sendFlow(std::shared_ptr<DeskTransfer> t);
    QCoro::Task<void> runRelease(std::shared_ptr<DeskTransfer> t, SharedResult<bool> result);

    LanHostHarness& h_;
    QString folder_;
    std::function<std::uint16_t()> phonePort_;
    std::string session_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quenlo::test
