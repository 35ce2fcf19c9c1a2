#pragma once
// The file-transfer subsystem as the session host reaches it: the real FileSessionFactory, which
// loads the pair identity (host identity bound to the verified phone), prepares the phone's file
// control and makes its control channel. The workspace hands one to the host.
#include "core/clock.h"
#include "lan/session/file_session_factory.h"

#include <memory>

namespace quenlo::files {

class FileControlChannel;

// The phone's control channel as the host drives it; the workspace reads the channel itself.
class FileLineChannelAdapter final : public FileLineChannel {
public:
    explicit FileLineChannelAdapter(std::shared_ptr<FileControlChannel> channel) : channel_(std::move(channel)) {}
    bool receive(const Json& message) override;
    void close() override;
    const std::shared_ptr<FileControlChannel>& channel() const { return channel_; }

private:
    std::shared_ptr<FileControlChannel> channel_;
};

class LocalFileSessions final : public FileSessionFactory {
public:
    // `clock` runs the channels' windows (the decision window, the offers' timers).
    explicit LocalFileSessions(Clock& clock = systemClock()) : clock_(clock) {}
    QCoro::Task<std::shared_ptr<FilePairing>> loadPair(std::function<bool()> stillCurrent, std::string accountScope,
                                                       lan::VerifiedDevicePeer phone,
                                                       lan::HostIdentityStore identities,
                                                       std::string ownerUid) override;
    std::shared_ptr<FileLineChannel> openChannel(std::shared_ptr<LocalFileBinding> binding,
                                                 FileChannelCallbacks callbacks,
                                                 std::function<void(const Json&)> send) override;

private:
    Clock& clock_;
};

} // namespace quenlo::files
