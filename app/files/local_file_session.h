#pragma once
// Which phone may exchange files and for how long. FilePairIdentity binds the desktop's host
// identity to a verified phone (its account, its pair window, the host certificate's validity and
// the session host's own check); LocalFileSession watches the Wi-Fi route between the two
// addresses (re-probed every 200 ms) and carries the session binding every file object hangs on;
// PreparedFileControl holds both and the phone's control channel.
#include "core/clock.h"
#include "core/shared_result.h"
#include "files/file_control_channel.h"
#include "files/file_control_owner.h"
#include "files/file_control_scope.h"
#include "files/local_file_admission.h"
#include "files/local_wifi_route.h"
#include "lan/identity/device_trust.h"
#include "lan/identity/host_identity.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::files {

inline constexpr std::int64_t kRouteRefreshMicros = 200'000;

enum class LocalFileStopReason { cancelled, routeLost, pairLost };
const char* localFileStopReasonName(LocalFileStopReason reason);
using LocalFileStopHandler = std::function<QCoro::Task<bool>(LocalFileStopReason)>;

class LocalFileSession : public std::enable_shared_from_this<LocalFileSession> {
public:
    LocalFileSession(std::string session, std::string epoch, std::string phoneFingerprint, std::string localAddress,
                     std::string peerAddress, std::shared_ptr<LocalWifiRouteProbe> probe,
                     std::function<bool()> pairCheck, LocalFileStopHandler onStop, Clock& clock = systemClock());
    ~LocalFileSession();

    SharedResult<bool> start();
    SharedResult<bool> close(LocalFileStopReason reason = LocalFileStopReason::cancelled);

    bool stopped() const { return stopped_; }
    const std::optional<LocalWifiRoute>& route() const { return route_; }
    const std::shared_ptr<LocalFileAdmission>& admission() const { return admission_; }
    const std::string& localAddress() const { return localAddress_; }
    const std::string& peerAddress() const { return peerAddress_; }
    std::optional<LocalFileStopReason> reason() const { return reason_; }

private:
    QCoro::Task<void> runStart(SharedResult<bool> result);
    QCoro::Task<void> runClose(SharedResult<bool> result);
    QCoro::Task<void> refresh();
    bool pairOk();
    bool eligible();
    void stopLater(LocalFileStopReason reason);

    std::string session_;
    std::string epoch_;
    std::string phoneFingerprint_;
    std::string localAddress_;
    std::string peerAddress_;
    std::shared_ptr<LocalWifiRouteProbe> probe_;
    std::function<bool()> pairCheck_;
    LocalFileStopHandler onStop_;
    Clock& clock_;
    std::int64_t startedAt_;
    std::optional<LocalWifiRoute> route_;
    std::shared_ptr<LocalFileAdmission> admission_;
    std::optional<SharedResult<bool>> starting_;
    std::optional<SharedResult<bool>> closing_;
    TimerHandle refreshTimer_;
    bool stopped_ = false;
    bool refreshing_ = false;
    bool cleaned_ = false;
    bool stopReported_ = false;
    std::optional<LocalFileStopReason> reason_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class PreparedFileControl;

class FilePairIdentity : public std::enable_shared_from_this<FilePairIdentity> {
public:
    // Nothing unless the phone's trust names this account scope and owner, the time lies in its pair
    // window and the host certificate is the one the phone verified.
    static std::shared_ptr<FilePairIdentity> make(std::function<bool()> pairCheck, const std::string& accountScope,
                                                  lan::VerifiedDevicePeer phone, lan::HostIdentity host,
                                                  const std::string& ownerUid, Clock& clock = systemClock());

    bool current();
    // StateError "file_pair_unavailable" when not current.
    std::shared_ptr<LocalFileSession> createSession(std::string epoch, std::string localAddress,
                                                    std::string peerAddress, std::shared_ptr<LocalWifiRouteProbe> probe,
                                                    std::string sessionId, LocalFileStopHandler onStop);
    // `attach` makes the phone's channel on the session binding.
    QCoro::Task<std::shared_ptr<PreparedFileControl>>
    prepareControl(std::function<std::shared_ptr<FileControlChannel>(std::shared_ptr<LocalFileBinding>)> attach,
                   std::string localAddress, std::string peerAddress, std::shared_ptr<LocalWifiRouteProbe> probe,
                   FileControlScope scope, LocalFileStopHandler onStop);

    const lan::HostIdentity& hostIdentity() const { return host_; }
    const lan::VerifiedDevicePeer& phone() const { return phone_; }

private:
    FilePairIdentity(std::function<bool()> pairCheck, lan::VerifiedDevicePeer phone, lan::HostIdentity host,
                     Clock& clock);

    std::function<bool()> pairCheck_;
    lan::VerifiedDevicePeer phone_;
    lan::HostIdentity host_;
    Clock& clock_;
    bool invalidated_ = false;
};

class PreparedFileControl final : public OwnedFileControl {
public:
    PreparedFileControl(std::shared_ptr<FilePairIdentity> pair, std::shared_ptr<LocalFileSession> session)
        : pair_(std::move(pair)), session_(std::move(session))
    {
    }
    bool ready() override;
    QCoro::Task<bool> close() override;

    const std::shared_ptr<FilePairIdentity>& pair() const { return pair_; }
    const std::shared_ptr<LocalFileSession>& session() const { return session_; }
    const std::shared_ptr<FileControlChannel>& channel() const { return channel_; }
    void setChannel(std::shared_ptr<FileControlChannel> channel) { channel_ = std::move(channel); }

private:
    std::shared_ptr<FilePairIdentity> pair_;
    std::shared_ptr<LocalFileSession> session_;
    std::shared_ptr<FileControlChannel> channel_;
};

} // namespace quenlo::files
