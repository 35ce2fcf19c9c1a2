#pragma once
// The computer's side of one relay room: reads the relay server's answers (room acknowledged,
// phone paired) and, in version 2, answers the relay server's account renewals for the rest of
// the room's life. Closing it ends the relay connection and, once a tunnel runs, the tunnel.
#include "core/clock.h"
#include "core/json.h"
#include "core/shared_result.h"
#include "lan/relay/relay_account.h"
#include "lan/relay/relay_channel.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace quenlo::lan {

// Bytes a version-1 relay line may hold before its line feed.
constexpr qsizetype kRelayLineLimit = 512;
// Renewal nonces remembered to refuse a replayed challenge.
constexpr std::size_t kRelayNoncesRemembered = 64;
constexpr std::int64_t kRelayRenewalResultMicros = 16 * kMicrosPerSecond;
constexpr std::int64_t kRelayRenewalProviderMicros = 6 * kMicrosPerSecond;

class RelayHandshake : public std::enable_shared_from_this<RelayHandshake> {
public:
    // `framed` is the channel itself on a version-2 connection and null on version 1; the provider
    // is used only on version 2. Subscribes to the channel before returning.
    static std::shared_ptr<RelayHandshake> create(Clock& clock, std::shared_ptr<RelayByteChannel> channel,
                                                  std::shared_ptr<FramedRelayChannel> framed, std::string roomId,
                                                  std::string ownerUid, RelayAccountProvider provider);
    ~RelayHandshake();

    int version() const { return framed_ ? 2 : 1; }
    RelayByteChannel& channel() const { return *channel_; }
    const std::shared_ptr<FramedRelayChannel>& framed() const { return framed_; }
    const std::string& roomId() const { return roomId_; }

    // One-shot signals: true when the relay acknowledged the room / paired a phone; false when the
    // handshake closed first.
    SharedResult<bool> joined() const { return joined_; }
    SharedResult<bool> paired() const { return paired_; }

    // The tunnel bytes from the relay, paused from "paired" until the tunnel takes them over.
    RelayStream<QByteArray>& subscription() const { return channel_->incoming(); }
    // Version 1: the bytes that followed the "paired" line; returns them and forgets them.
    QByteArray takeBuffered();
    // The tunnel's close operation, run when the handshake closes (at once when it has already).
    void registerPipeClose(std::function<void()> close);

    void close();
    bool closed() const { return closed_; }

    // For diagnostics and tests.
    const std::optional<std::string>& renewalEpoch() const { return renewalEpoch_; }
    bool renewalOpen() const { return pendingNonce_.has_value(); }

private:
    struct Outcome {
        bool joined = false;
        bool paired = false;
    };

    RelayHandshake(Clock& clock, std::shared_ptr<RelayByteChannel> channel, std::shared_ptr<FramedRelayChannel> framed,
                   std::string roomId, std::string ownerUid, RelayAccountProvider provider);
    void attach();
    void onLines(QByteArray chunk);
    void onControl(RelayControlMessage control);
    void handleMessage(const Json& message, Outcome& outcome);
    void handleRenewal(const Json& message);
    void settle(const Outcome& outcome);
    static QCoro::Task<void> answerRenewal(std::shared_ptr<RelayHandshake> self, Json challenge, std::string nonce);

    Clock& clock_;
    std::shared_ptr<RelayByteChannel> channel_;
    std::shared_ptr<FramedRelayChannel> framed_;
    std::string roomId_;
    std::string ownerUid_;
    RelayAccountProvider provider_;

    std::optional<std::string> renewalEpoch_;
    std::optional<std::string> pendingNonce_;
    std::deque<std::string> noncesSeen_;
    TimerHandle renewalTimer_;
    bool answered_ = false;

    std::function<void()> pipeClose_;
    SharedResult<bool> joined_;
    SharedResult<bool> paired_;
    bool joinedSeen_ = false;
    bool pairedSeen_ = false;
    QByteArray lineBuffer_;
    bool closed_ = false;
};

} // namespace quenlo::lan
