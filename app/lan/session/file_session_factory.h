#pragma once
// What the phone session host needs of the file-transfer subsystem, as a narrow interface: load
// the pair identity of a verified phone, prepare its file control, and make the phone's file
// control channel once its file socket is admitted. The workspace hands the real implementation to
// the host; tests hand in fakes. The host never looks inside the prepared control or the channel
// beyond what is declared here.
#include "core/json.h"
#include "files/file_control_owner.h"
#include "files/file_control_scope.h"
#include "files/local_file_binding.h"
#include "lan/identity/device_trust.h"
#include "lan/identity/host_identity_store.h"

#include <QHostAddress>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::files {

// Types of the file-transfer subsystem that the host only passes through.
class FileOfferExchange;
class LocalWifiRouteProbe;
enum class LocalFileStopReason;

// The workspace's three callbacks of a phone's file control channel.
struct FileChannelCallbacks {
    std::function<void(FileOfferExchange&)> onOffer;
    std::function<void(FileOfferExchange&, bool accepted)> onDecision;
    std::function<void(FileOfferExchange&)> onCancel;
};

// The workspace's clean-up when a local file session stops: true once everything it held is
// released.
using FileStopCallback = std::function<QCoro::Task<bool>(LocalFileStopReason)>;

// The phone's file control channel as the host drives it.
class FileLineChannel {
public:
    virtual ~FileLineChannel() = default;
    // One "file_offer", "file_decision", "file_port" or "file_cancel" object of the phone.
    virtual bool receive(const Json& message) = 0;
    // Marks the channel closed and closes its active offer exchange; sends nothing.
    virtual void close() = 0;
};

// A phone's file pair identity (host identity bound to the verified phone).
class FilePairing {
public:
    // From an admitted session binding to the phone's channel, or nothing.
    using AttachStep = std::function<std::shared_ptr<FileLineChannel>(std::shared_ptr<LocalFileBinding>)>;

    virtual ~FilePairing() = default;
    // Starts the local file session of the scope; calls `attach` when the phone is admitted;
    // gives the prepared control, or nothing after closing what it started.
    virtual QCoro::Task<std::shared_ptr<OwnedFileControl>>
    prepareControl(AttachStep attach, QHostAddress localAddress, QHostAddress peerAddress,
                   std::shared_ptr<LocalWifiRouteProbe> probe, FileControlScope scope, FileStopCallback onStop) = 0;
};

class FileSessionFactory {
public:
    virtual ~FileSessionFactory() = default;
    // The pair identity of the phone, or nothing when the check fails, the host identity cannot be
    // loaded or its fingerprint is not the host fingerprint the phone proved.
    virtual QCoro::Task<std::shared_ptr<FilePairing>> loadPair(std::function<bool()> stillCurrent,
                                                               std::string accountScope,
                                                               lan::VerifiedDevicePeer phone,
                                                               lan::HostIdentityStore identities,
                                                               std::string ownerUid) = 0;
    // The phone's file control channel on `binding`, sending through `send`.
    virtual std::shared_ptr<FileLineChannel> openChannel(std::shared_ptr<LocalFileBinding> binding,
                                                         FileChannelCallbacks callbacks,
                                                         std::function<void(const Json&)> send) = 0;
};

} // namespace quenlo::files
