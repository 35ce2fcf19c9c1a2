#pragma once
// Control handoff: one phone of the computer owner's account asks to take over the desktop from
// the phone that owns it. The owner's phone (or, when it cannot answer such questions, the desktop
// user) accepts or declines; on acceptance both phones get fresh input epochs, the guard reserves
// desktop input for the requester for two seconds, and the requester activates with the lease
// token it was given. One request at a time for the whole listener.
//
// Synchronous logic over the session guard and the listener's monotonic clock; the session host
// reaches the phones' lines through the callbacks it supplies and calls tick() every 50 ms.
#include "core/clock.h"
#include "core/protocol/control_session.h"
#include "core/protocol/frame.h"
#include "core/json.h"
#include "core/protocol/session_guard.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo {

// A random identifier as the handoff expects it: a text of exactly 48 characters of a-f and 0-9.
bool validHandoffId(std::string_view value);
inline bool validHandoffId(const std::string& value) { return validHandoffId(std::string_view(value)); }
inline bool validHandoffId(const char* value) { return validHandoffId(std::string_view(value)); }
// Any JSON value; false for everything that is not such a text.
bool validHandoffId(const Json& value);

constexpr std::int64_t kMaxHandoffSerial = 2147483647;

// What a phone asks for. Construction refuses (FormatError "invalid_handoff_intent") a bad id, a
// serial outside 1..2147483647, or shortcuts/feedback outside game-controller mode.
class HandoffIntent {
public:
    HandoffIntent(std::string id, std::int64_t serial, ControlMode mode, bool shortcuts, bool feedback);

    const std::string& id() const { return id_; }
    std::int64_t serial() const { return serial_; }
    ControlMode mode() const { return mode_; }
    bool shortcuts() const { return shortcuts_; }
    bool feedback() const { return feedback_; }

    friend bool operator==(const HandoffIntent&, const HandoffIntent&) = default;

private:
    std::string id_;
    std::int64_t serial_;
    ControlMode mode_;
    bool shortcuts_;
    bool feedback_;
};

// The wire values of "result", in this order.
enum class HandoffCode { available, busy, unavailable, waiting, pcApproval, accepted, declined, cancelled, timeout, obsolete };
std::string_view handoffCodeName(HandoffCode code);

enum class HandoffNoticeKind { offer, result, closed };

// One message to a phone. Validated when made, so turning it into JSON never fails.
class HandoffNotice {
public:
    static constexpr std::int64_t kOfferExpiresInMs = 12000;
    static constexpr std::size_t kMaxNameLength = 64;

    // To the owner. FormatError "invalid_handoff_offer" unless the name is 1 to 64 UTF-16 code
    // units of valid UTF-8 without a code point below 32 or equal to 127.
    static HandoffNotice offer(const HandoffIntent& ownerIntent, const std::string& requesterName);
    // To the requester. FormatError "invalid_handoff_result" unless accepted carries a valid epoch
    // and lease and every other code carries neither.
    static HandoffNotice result(const HandoffIntent& intent, HandoffCode code,
                                std::optional<std::string> epoch = std::nullopt,
                                std::optional<std::string> lease = std::nullopt);
    // To the owner, about its offer.
    static HandoffNotice closed(const HandoffIntent& ownerIntent, HandoffCode code);

    const HandoffIntent& intent() const { return intent_; }
    HandoffNoticeKind kind() const { return kind_; }
    std::optional<HandoffCode> code() const { return code_; }
    const std::optional<std::string>& name() const { return name_; }
    const std::optional<std::string>& epoch() const { return epoch_; }
    const std::optional<std::string>& lease() const { return lease_; }
    std::optional<std::int64_t> expiresInMs() const { return expiresInMs_; }

    // Keys in the order "kind", "id", "serial", then the offer's keys or "result", then "epoch"
    // and "lease" when present.
    Json toJson() const;

private:
    HandoffNotice(HandoffIntent intent, HandoffNoticeKind kind) : intent_(std::move(intent)), kind_(kind) {}

    HandoffIntent intent_;
    HandoffNoticeKind kind_;
    std::optional<HandoffCode> code_;
    std::optional<std::string> name_;
    std::optional<std::string> epoch_;
    std::optional<std::string> lease_;
    std::optional<std::int64_t> expiresInMs_;
};

// What the session host reports about one phone's open line.
struct HandoffPeer {
    std::shared_ptr<ControlSession> session;
    // The phone's display name.
    std::string name;
    // The line sent "control_handoff_ready".
    bool ready = false;
    // The host lets this phone take part now (listener running, account standings current, no
    // renewal, trust query or device recheck running on its line).
    bool eligible = false;
};

// The one pending request.
struct HandoffRequest {
    HandoffIntent intent;
    std::string requester;
    std::string owner;
    // Names the request towards the owner and later serves as the reservation token.
    std::string offerId;
    std::string requesterEpoch;
    std::string ownerEpoch;
    std::string requesterName;
    std::int64_t expiresAtMicros = 0;
    std::optional<ControlReservation> reservation;

    const std::string& id() const { return offerId; }
    // The intent as the owner sees it: the offer id in place of the request id.
    HandoffIntent ownerIntent() const;
};

// Readers and builders of the handoff lines. Every parse fails with a FormatError: a different key
// set or kind "invalid_handoff_message", then a bad id or serial "invalid_handoff_key", then the
// message's own values.
struct HandoffWire {
    struct Answer {
        std::string id;
        std::int64_t serial = 0;
        bool accept = false;
    };
    struct Cancel {
        std::string id;
        std::int64_t serial = 0;
    };
    struct Prepared {
        std::string requestId;
        std::int64_t serial = 0;
        std::string epoch;
    };

    static void parseReady(const Json& message);
    // "invalid_handoff_mode" for a bad mode or non-boolean flag, "invalid_handoff_intent" for a
    // broken intent rule.
    static HandoffIntent parseRequest(const Json& message);
    // "invalid_handoff_answer" for a non-boolean "accept".
    static Answer parseAnswer(const Json& message);
    static Cancel parseCancel(const Json& message);
    // {"kind": "suspended", "reason": "control_handoff_prepared", "epoch", "requestId",
    // "requestSerial"}; "invalid_handoff_preparation" for a bad value (also on parsing).
    static Json prepared(const std::string& requestId, std::int64_t serial, const std::string& epoch);
    static Prepared parsePrepared(const Json& message);
};

class ControlHandoff {
public:
    static constexpr std::int64_t kOfferMicros = 12 * kMicrosPerSecond;
    static constexpr std::int64_t kRepeatWindowMicros = 3 * kMicrosPerSecond;

    using PeerLookup = std::function<std::optional<HandoffPeer>(const std::string& sessionId)>;
    using PrepareRequester =
        std::function<void(const std::string& sessionId, const std::string& epoch, const HandoffIntent& intent)>;
    using Send = std::function<void(const std::string& sessionId, const HandoffNotice& notice)>;
    using SuspendOwner = std::function<void(const std::string& sessionId, const std::string& epoch)>;
    using EpochSource = std::function<std::string()>;

    // peerLookup: the open line of that session, or nothing. send: the notice on that session's
    // open, ready line (else nothing). suspendOwner: feedback off and "suspended" with reason
    // "control_handoff" on that session's open line. prepareRequester: the prepared message on that
    // session's open, ready line. changed: the pending request changed. epochSource: fresh
    // identifiers (randomId by default). Failures of the callbacks pass through unchanged.
    ControlHandoff(SessionGuard& guard, Clock& clock, std::function<void()> changed, std::string ownerAccountUid,
                   PeerLookup peerLookup, PrepareRequester prepareRequester, Send send, SuspendOwner suspendOwner,
                   EpochSource epochSource = {});
    ControlHandoff(const ControlHandoff&) = delete;
    ControlHandoff& operator=(const ControlHandoff&) = delete;

    // A phone's request; the code is also sent to it as a result. ProtocolException
    // "handoff_not_negotiated", "handoff_replay", "handoff_pending", "invalid_handoff_offer_id";
    // FormatError "invalid_handoff_offer" when the requester's own name cannot be offered. All of
    // these concern only the requesting session.
    HandoffCode request(const std::string& sessionId, const HandoffIntent& intent);
    // The owner's phone answers its offer. False when the offer id and serial do not match the
    // pending offer (or it is reserved already). ProtocolException "handoff_answer_scope" when the
    // answering session is not the owner's ready line, "invalid_handoff_epoch" on an identifier
    // collision.
    bool answer(const std::string& sessionId, const std::string& offerId, std::int64_t serial, bool accept);
    // The desktop user answers (the workspace's handoff card).
    bool answerFromPc(const std::string& offerId, std::int64_t serial, bool accept);
    // The requester withdraws its request.
    bool cancel(const std::string& sessionId, const std::string& requestId, std::int64_t serial);

    // After every accepted activation of that session.
    void activated(const std::string& sessionId);
    // The session's suspend or releaseAll was accepted, its activation refused or its input expired.
    void stopped(const std::string& sessionId);
    // The session's line ended.
    void peerGone(const std::string& sessionId);
    // The listener stops or input is paused.
    void cancelAll();
    // Every 50 ms from the host's tick.
    void tick();

    const std::optional<HandoffRequest>& pending() const { return pending_; }

private:
    std::int64_t now() const { return clock_.nowMicros(); }
    bool allowed(const HandoffPeer& peer, const HandoffIntent& intent) const;
    HandoffCode respond(const std::string& sessionId, const HandoffIntent& intent, HandoffCode code);
    bool decide(const std::optional<std::string>& answeringSession, const std::string& offerId, std::int64_t serial,
                bool accept);
    void finish(HandoffCode code);
    void sendIfReady(const std::string& sessionId, const HandoffNotice& notice);
    bool reservationHeld(const ControlReservation& reservation);

    SessionGuard& guard_;
    std::string ownerAccountUid_;
    Clock& clock_;
    PeerLookup peerLookup_;
    Send send_;
    SuspendOwner suspendOwner_;
    PrepareRequester prepareRequester_;
    EpochSource epochSource_;
    std::function<void()> changed_;
    std::map<std::string, std::int64_t, std::less<>> lastSerial_;
    std::map<std::string, std::int64_t, std::less<>> lastRequestAt_;
    std::optional<HandoffRequest> pending_;
};

} // namespace quenlo
