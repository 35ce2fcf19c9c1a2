#pragma once
// The file messages on a phone's line. The channel holds at most one live offer exchange at a
// time (in either direction) and at most 128 offer ids in its life; an exchange carries one offer
// through its decision window (120 s), the nonce and the socket window (30 s), its one-time socket
// permit and the port advertisement, and then lives as long as its bound socket wire.
#include "core/clock.h"
#include "core/json.h"
#include "files/file_socket_wire.h"
#include "files/local_file_admission.h"
#include "files/local_file_binding.h"
#include "files/local_file_offer.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace quenlo::files {

inline constexpr std::int64_t kDecisionWindowMicros = 120'000'000;
inline constexpr std::int64_t kSocketWindowMicros = 30'000'000;

class FileControlChannel;

class FileOfferExchange : public std::enable_shared_from_this<FileOfferExchange> {
public:
    // FormatError "file_offer_scope" unless the offer's session and epoch are the binding's.
    FileOfferExchange(LocalFileOffer offer, std::shared_ptr<LocalFileBinding> binding, FileSocketRole role,
                      Clock& clock);

    bool live();
    // Time left of the decision window of an undecided live exchange.
    std::optional<std::int64_t> remainingDecisionLifetime();
    // Receive role: the "file_decision" to send (an acceptance carries a fresh nonce).
    std::optional<Json> decide(bool accepted);
    // Send role: takes the phone's answer; true only for a valid acceptance.
    bool receiveDecision(const Json& message);
    std::shared_ptr<FileSocketPermit> permit();
    std::optional<Json> advertisePort(int port);
    bool activate(const std::shared_ptr<FileSocketWire>& wire);
    void close();

    const LocalFileOffer& offer() const { return offer_; }
    const std::shared_ptr<LocalFileBinding>& binding() const { return binding_; }
    FileSocketRole role() const { return role_; }
    bool closed() const { return closed_; }
    bool decided() const { return decided_; }
    bool accepted() const { return acceptedAt_.has_value(); }
    const std::shared_ptr<FileSocketWire>& wire() const { return wire_; }

private:
    LocalFileOffer offer_;
    std::shared_ptr<LocalFileBinding> binding_;
    FileSocketRole role_;
    Clock& clock_;
    std::int64_t issuedAt_;
    bool decided_ = false;
    bool closed_ = false;
    std::string nonce_;
    std::optional<std::int64_t> acceptedAt_;
    std::shared_ptr<FileSocketPermit> permit_;
    std::shared_ptr<FileSocketWire> wire_;
    bool portAdvertised_ = false;
};

class FileControlChannel : public std::enable_shared_from_this<FileControlChannel> {
public:
    using Send = std::function<void(const Json&)>;
    using OnOffer = std::function<void(std::shared_ptr<FileOfferExchange>)>;
    using OnDecision = std::function<void(std::shared_ptr<FileOfferExchange>, bool accepted)>;
    using OnCancel = std::function<void(std::shared_ptr<FileOfferExchange>)>;

    FileControlChannel(std::shared_ptr<LocalFileBinding> binding, OnCancel onCancel, OnDecision onDecision,
                       OnOffer onOffer, Send send, Clock& clock = systemClock());

    // One "file_offer", "file_decision", "file_port" or "file_cancel" of the phone. Never raises.
    bool receive(const Json& message);
    std::shared_ptr<FileOfferExchange> offer(const LocalFileOffer& offer);
    bool decide(const std::shared_ptr<FileOfferExchange>& exchange, bool accepted);
    bool advertisePort(const std::shared_ptr<FileOfferExchange>& exchange, int port);
    bool finish(const std::shared_ptr<FileOfferExchange>& exchange);
    std::shared_ptr<FileOfferExchange> active();
    bool available();
    void close();

    const std::shared_ptr<LocalFileBinding>& binding() const { return binding_; }
    bool closed() const { return closed_; }
    Clock& clock() const { return clock_; }

private:
    std::shared_ptr<FileOfferExchange> reserve(const LocalFileOffer& offer, FileSocketRole role);
    bool sendMessage(const Json& message);

    std::shared_ptr<LocalFileBinding> binding_;
    OnCancel onCancel_;
    OnDecision onDecision_;
    OnOffer onOffer_;
    Send send_;
    Clock& clock_;
    std::set<std::string> offerIds_;
    std::shared_ptr<FileOfferExchange> active_;
    bool closed_ = false;
    bool decisionSeen_ = false;
};

class IncomingFilePromptError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Ends an unanswered incoming offer when its decision window runs out, while the workspace asks.
class IncomingFilePrompt {
public:
    // IncomingFilePromptError "pending_recipient_offer_required" or "unanswered_offer_required".
    IncomingFilePrompt(std::shared_ptr<FileControlChannel> channel, std::shared_ptr<FileOfferExchange> exchange,
                       std::function<void()> onExpired);
    void close();
    bool closed() const { return closed_; }

private:
    std::shared_ptr<FileControlChannel> channel_;
    std::shared_ptr<FileOfferExchange> exchange_;
    std::function<void()> onExpired_;
    TimerHandle timer_;
    bool closed_ = false;
};

} // namespace quenlo::files
