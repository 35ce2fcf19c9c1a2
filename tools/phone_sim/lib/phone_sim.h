#pragma once
// A simulated phone: the phone's side of the line protocol over real TLS, for tests, benchmarks and
// trying a running computer by hand (tools/phone_sim/main.cpp).
//
//   PhoneSimOptions options;
//   options.port = host.port();
//   options.hostFingerprint = identity.fingerprint();
//   options.token = phoneToken; options.uid = phoneUid; options.scope = accountScope;
//   PhoneSim phone(options);
//   co_await phone.connect();
//   phone.sendHello({.code = invite.code()});
//   auto welcome = co_await phone.next("welcome");   // nothing when it did not come in time
//   phone.startHeartbeats();
//   phone.activate("mouse");
//   phone.mouseDelta(5, -3);
//
// What it does by itself, as the phone app would: it pins the computer's certificate and presents
// its own; it answers "device_challenge" and "device_rechallenge" with a signed proof (after
// checking the computer's signature over its nonce); it follows its session and input epoch from
// "welcome", "suspended" and an accepted handoff, numbering frames with a rising "seq"; it
// answers renewal challenges and handoff offers by the policies set; and it keeps every received
// line in a log that tests read or await. Deliberate faults are set per exchange (offer, proof,
// renewal) and every message can be changed key by key before it is sent.
//
// Everything runs on the thread's event loop; several phones may run side by side. The public
// types use text for commands and modes on purpose: a test can send any name, valid or not.
#include "phone_identity.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/shared_result.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QSslSocket;

namespace quenlo {
class LineChannel;
}

namespace quenlo::phonesim {

// Default time limit of the awaitable helpers (real time unless another wait clock is given).
inline constexpr std::int64_t kDefaultWaitMillis = 5000;
inline constexpr std::int64_t kDefaultConnectMillis = 10000;
// Well inside the computer's 400 ms input deadline.
inline constexpr std::int64_t kDefaultHeartbeatMicros = 150'000;

// A failure of the simulator itself: "already_connected", "not_connected", "connect_failed",
// "connect_timeout", "pin_mismatch", "relay_refused", "no_session", "no_file_control".
class PhoneSimError : public QuenloError {
public:
    using QuenloError::QuenloError;
};

struct PhoneSimOptions {
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 0;
    // When set, host:port is a relay's phone entrance: the phone connects in the clear, joins this
    // room ({"kind":"join","role":"phone","room":ROOM}), waits for {"kind":"paired"} and then runs
    // the same pinned TLS over that connection, so the computer is reached through its relay room.
    std::string relayRoom = {};
    // The computer's certificate fingerprint (spaces and colons allowed); the only certificate the
    // phone accepts.
    std::string hostFingerprint = {};
    // The phone's own identity; nothing makes a new one (slow: tests pass PhoneIdentity::shared).
    std::shared_ptr<const PhoneIdentity> identity = {};
    // Presents the identity's certificate as the TLS client certificate.
    bool presentCertificate = true;
    std::string name = "Sim Phone";
    // 48 lower-case hexadecimal characters; empty draws one.
    std::string deviceId = {};
    // The phone account's ID token (hello, renewal answers) and uid (signed in trust messages).
    std::string token = {};
    std::string uid = {};
    // The computer's account scope string, signed in trust messages.
    std::string scope = {};
    // Heartbeat timer and time stamps of received lines; nothing means the system clock.
    Clock* clock = nullptr;
    // Time limits of the awaitable helpers and gaps between raw chunks; nothing means the system
    // clock (so a test driving a fake clock still gets real-time limits).
    Clock* waitClock = nullptr;
    // Lines sent right after each welcome, in order, e.g. {"activation_denials_ready",
    // "control_handoff_ready", "remote_signal_ready", "file_control_ready"}.
    std::vector<std::string> announceOnWelcome = {};
    // Checks the computer's signature in a device challenge and closes the line when it is wrong,
    // as the phone app does.
    bool checkHostProof = true;
    // A slow link: every line the phone sends (its own answers included) leaves this long later on
    // the phone clock, in order. The whole round trip can be put here, as the computer's answers
    // arrive at once. Raw bytes (writeRaw, sendRaw) are not delayed.
    std::int64_t writeDelayMicros = 0;
};

// Faults of the device offer (inside "hello", "offline_hello" and "device_recheck").
enum class OfferFault {
    none,
    extraKey,             // a fourth key
    version2,             // "v": 2
    emptyCertificate,     // ""
    oversizedCertificate, // 4097 characters
    upperCaseNonce,       // the nonce in upper case
    hostCertificate,      // the computer's own certificate
    foreignCertificate,   // a certificate of another key than the one that signs
};

// Faults of the device proof (answer to "device_challenge" or "device_rechallenge").
enum class ProofFault {
    none,
    silent,           // no answer at all
    wrongRole,        // signed as "host"
    ownNonce,         // signed over the phone's own nonce
    wrongKey,         // signed with another key
    corruptSignature, // one byte of the signature changed
    unpadded,         // Base64 without its padding
    shortSignature,   // 343 characters
    longSignature,    // 345 characters
    wrongScope,       // signed for another account scope
    wrongUid,         // signed for another uid
    extraKey,         // one key more than the proof has
    missingSignature, // no "signature"
};

enum class RenewalPolicy {
    answer,  // "account_renew_response" with the current token
    defer,   // "account_renew_deferred"
    ignore,  // no answer
    corrupt, // a response whose nonce is not the challenge's
};

enum class OfferPolicy { manual, accept, decline };

struct HelloOptions {
    std::string code = {};
    // Each falls back to the phone's options.
    std::optional<std::string> token = {};
    std::optional<std::string> name = {};
    std::optional<std::string> deviceId = {};
    // Carries a device offer and so asks for the device-trust exchange.
    bool deviceTrust = true;
    OfferFault offerFault = OfferFault::none;
    // "accountRenewal" when set.
    std::optional<bool> accountRenewal = {};
    // Applied last: keys set (or replaced), then keys removed.
    Json set = Json::object();
    std::vector<std::string> drop = {};
};

struct OfflineHelloOptions {
    std::optional<std::string> uid = {};
    std::optional<std::string> name = {};
    std::optional<std::string> deviceId = {};
    OfferFault offerFault = OfferFault::none;
    // "offlineModes" of the proof that answers the challenge (any JSON, for faults).
    Json offlineModes = Json::array({"mouse", "keyboard"});
    Json set = Json::object();
    std::vector<std::string> drop = {};
};

struct FrameOverrides {
    std::optional<std::string> session = {};
    std::optional<std::string> epoch = {};
    // An explicit seq; the phone's own counter is left as it is.
    std::optional<std::int64_t> seq = {};
    Json set = Json::object();
    std::vector<std::string> drop = {};
};

struct ActivateOptions {
    std::optional<std::string> handoff = {};
    std::optional<bool> feedback = {};
    std::optional<bool> shortcuts = {};
};

struct HandoffTicket {
    std::string id;
    std::int64_t serial = 0;
    std::string mode;
    bool shortcuts = false;
    bool feedback = false;
};

struct ReceivedLine {
    std::string text;
    // The parsed line; null when it was not JSON.
    Json json;
    // Its "kind", empty when it has none.
    std::string kind;
    // The phone clock's reading when it arrived.
    std::int64_t atMicros = 0;
    // Handed out by next()/nextMatching() already.
    bool taken = false;
};

class PhoneSim : public QObject {
    Q_OBJECT

public:
    explicit PhoneSim(PhoneSimOptions options, QObject* parent = nullptr);
    ~PhoneSim() override;

    // --- Connection ------------------------------------------------------------------------------
    // TLS to host:port (through the relay room when one is set), accepting only the pinned
    // certificate and presenting the phone's own. Throws PhoneSimError "connect_failed",
    // "connect_timeout", "pin_mismatch" or "relay_refused" (the relay answered the join with
    // anything but "paired"). A phone whose
    // line ended may connect again (a new line; the log's earlier lines count as taken).
    QCoro::Task<void> connect(std::int64_t timeoutMillis = kDefaultConnectMillis);
    bool connected() const;
    bool closed() const { return closed_; }
    // Why the line ended or the last fault the phone saw ("remote_closed", "host_proof_invalid",
    // "renewal_challenge_invalid", ...); empty while all is well.
    const std::string& lastError() const { return lastError_; }
    // Ends the line at once (no TLS close).
    void disconnect();
    // Closes the sending side and lets the computer see the end.
    void closeGracefully();
    // Awaits the end of the line; false when it is still open after the limit.
    QCoro::Task<bool> waitClosed(std::int64_t timeoutMillis = kDefaultWaitMillis);

    const PhoneSimOptions& options() const { return options_; }
    const PhoneIdentity& identity() const { return *identity_; }
    const std::string& deviceId() const { return deviceId_; }
    void setToken(std::string token) { options_.token = std::move(token); }
    // The computer's certificate as seen in the TLS handshake (PEM), empty before.
    const std::string& hostCertificatePem() const { return hostCertificatePem_; }
    quint16 localPort() const { return localPort_; }

    // --- Raw output ------------------------------------------------------------------------------
    // One JSON line (compact, key order kept) / one text line; both need an open line. With a
    // write delay the line is checked now and written later (dropped if the line ended meanwhile).
    void sendJson(const Json& message);
    void sendLine(std::string_view text);
    // Bytes as they are, in one write.
    void writeRaw(const QByteArray& bytes);
    // Bytes cut into chunks of the given sizes (the last size repeats), each written and flushed
    // on its own, with an optional pause between chunks on the wait clock.
    QCoro::Task<void> sendRaw(QByteArray bytes, std::vector<std::size_t> chunkSizes, std::int64_t gapMicros = 0);

    // --- Pairing ---------------------------------------------------------------------------------
    Json buildHello(const HelloOptions& hello);
    void sendHello(const HelloOptions& hello);
    Json buildOfflineHello(const OfflineHelloOptions& hello);
    void sendOfflineHello(const OfflineHelloOptions& hello);
    // Applies to every following proof until changed.
    void setProofFault(ProofFault fault) { proofFault_ = fault; }
    // Whether the computer's last challenge signature checked out; nothing before one came.
    std::optional<bool> hostProofValid() const { return hostProofValid_; }
    int proofsSent() const { return proofsSent_; }
    // The confirmation phrase of the last "pending" line.
    const std::string& phrase() const { return phrase_; }

    // --- Session state ---------------------------------------------------------------------------
    bool welcomed() const { return !sessionId_.empty(); }
    const Json& welcome() const { return welcome_; }
    const std::string& sessionId() const { return sessionId_; }
    const std::string& epoch() const { return epoch_; }
    // The seq of the last frame sent with the phone's own numbering (0 before any).
    std::int64_t lastSeq() const { return seq_; }
    const std::string& renewalEpoch() const { return renewalEpoch_; }

    // --- Command frames --------------------------------------------------------------------------
    // Sends a frame on the current session and epoch with the next seq; returns the seq used.
    // Throws PhoneSimError("no_session") before a welcome unless session and epoch are overridden.
    std::int64_t sendFrame(const std::string& command, Json payload = Json::object(),
                           const FrameOverrides& overrides = {});
    Json buildFrame(const std::string& command, Json payload = Json::object(), const FrameOverrides& overrides = {});
    std::int64_t heartbeat() { return sendFrame("heartbeat"); }
    std::int64_t activate(const std::string& mode, const ActivateOptions& options = {});
    std::int64_t suspend() { return sendFrame("suspend"); }
    std::int64_t releaseAll() { return sendFrame("releaseAll"); }
    std::int64_t mouseDelta(double dx, double dy);
    std::int64_t scroll(double ticks);
    std::int64_t button(const std::string& name, bool down);
    std::int64_t key(const std::string& name, bool down);
    std::int64_t text(const std::string& text);
    // Sticks in [-1, 1], triggers in [0, 1], buttons a 16-bit mask.
    std::int64_t gamepadState(double lx, double ly, double rx, double ry, double lt, double rt, std::int64_t buttons);
    std::int64_t mouseShortcut(const std::string& button, bool down, const std::vector<std::string>& keys);
    std::int64_t gamepadShortcut(const std::string& button, bool down, const std::vector<std::string>& keys);

    // Heartbeat frames every interval on the phone clock while a session exists; stopping them is
    // how a test makes the phone fall silent.
    void startHeartbeats(std::int64_t intervalMicros = kDefaultHeartbeatMicros);
    void stopHeartbeats();
    bool heartbeating() const;

    // --- Capabilities ----------------------------------------------------------------------------
    void announceActivationDenials() { sendJson({{"kind", "activation_denials_ready"}}); }
    void announceControlHandoff() { sendJson({{"kind", "control_handoff_ready"}}); }
    void announceRemoteSignals() { sendJson({{"kind", "remote_signal_ready"}}); }
    // Echoes the welcome's "fileControl" as "file_control_ready"; PhoneSimError("no_file_control")
    // when the welcome had none.
    void announceFileControl();
    // Sends one of the four announcements above by its kind.
    void announce(const std::string& kind);
    void stopRemoteSignals(const std::string& epoch);

    // --- Device trust after the welcome ----------------------------------------------------------
    // "device_recheck" with a fresh nonce; the rechallenge is answered by itself.
    void sendDeviceRecheck(OfferFault fault = OfferFault::none);
    // "device_trust_query" with the phone's view of its grant (null or a wire status); returns the id.
    std::string sendTrustQuery(Json grant = nullptr);
    // A grant in wire form: {"expires": millis, "modes": sorted names}.
    static Json grantWire(std::int64_t expiresMillis, std::vector<std::string> modes);

    // --- Control handoff -------------------------------------------------------------------------
    HandoffTicket requestHandoff(const std::string& mode, bool shortcuts = false, bool feedback = false);
    void cancelHandoff(const HandoffTicket& ticket);
    void answerHandoff(const std::string& offerId, std::int64_t serial, bool accept);
    // How an incoming "control_handoff_offer" is answered (manual: not at all).
    void setOfferPolicy(OfferPolicy policy) { offerPolicy_ = policy; }
    // After an accepted handoff result the phone activates with the lease on its new epoch (on by
    // default, as the phone app does).
    void setAutoActivateOnHandoff(bool on) { autoActivateOnHandoff_ = on; }
    // The lease of the last accepted handoff.
    const std::string& handoffLease() const { return handoffLease_; }

    // --- Account renewal -------------------------------------------------------------------------
    void setRenewalPolicy(RenewalPolicy policy) { renewalPolicy_ = policy; }
    int renewalChallenges() const { return renewalChallenges_; }

    // --- Received lines --------------------------------------------------------------------------
    const std::vector<ReceivedLine>& received() const { return log_; }
    std::vector<Json> receivedOfKind(std::string_view kind) const;
    std::size_t countOfKind(std::string_view kind) const;
    // The earliest line of that kind not handed out before (waiting for one to arrive); nothing
    // when none came within the limit or the line ended first.
    QCoro::Task<std::optional<Json>> next(std::string kind, std::int64_t timeoutMillis = kDefaultWaitMillis);
    QCoro::Task<std::optional<Json>> nextMatching(std::function<bool(const Json&)> match,
                                                  std::int64_t timeoutMillis = kDefaultWaitMillis);
    // Marks every line received so far as handed out.
    void skipReceived();

Q_SIGNALS:
    // Emitted from inside the line's own handler, after the phone's reactions: a slot may send,
    // but must not delete the phone.
    void lineReceived(std::size_t index);
    void lineClosed();

private:
    void onLine(const std::string& line);
    void onClosed();
    void scheduleDelayed();
    void flushDelayed();
    void handle(const Json& message);
    void wakeWaiters();
    void resetLineState();
    std::optional<std::size_t> findUntaken(const std::function<bool(const Json&, const std::string&)>& match) const;
    LineChannel& line();
    Json deviceOffer(OfferFault fault);
    TrustTerms trustTerms(const std::string& uid) const;
    void answerChallenge(const Json& challenge, bool recheck);
    std::string proofSignature(const std::string& hostNonce, const std::string& uid);
    void answerRenewal(const Json& challenge);
    void answerOffer(const Json& offer);
    void activateAfterHandoff(const Json& result);
    static void applyEdits(Json& message, const Json& set, const std::vector<std::string>& drop);

    PhoneSimOptions options_;
    std::shared_ptr<const PhoneIdentity> identity_;
    std::string deviceId_;
    Clock* clock_;
    Clock* waitClock_;
    std::string pin_;
    std::unique_ptr<LineChannel> channel_;
    std::string hostCertificatePem_;
    quint16 localPort_ = 0;
    bool closed_ = false;
    std::string lastError_;

    // Device trust of the current exchange.
    std::string phoneNonce_;
    std::string offeredFingerprint_;
    std::string trustUid_;
    Json offlineModes_;
    bool offlineHello_ = false;
    ProofFault proofFault_ = ProofFault::none;
    std::optional<bool> hostProofValid_;
    int proofsSent_ = 0;
    std::string phrase_;

    // Session.
    Json welcome_;
    std::string sessionId_;
    std::string epoch_;
    std::int64_t seq_ = 0;
    std::string renewalEpoch_;
    TimerHandle heartbeatTimer_;
    // Lines held back by the write delay, with the phone-clock moment each leaves.
    std::deque<std::pair<std::int64_t, std::string>> delayed_;
    TimerHandle delayTimer_;

    // Handoff.
    std::int64_t handoffSerial_ = 0;
    std::map<std::string, HandoffTicket> handoffRequests_;
    OfferPolicy offerPolicy_ = OfferPolicy::manual;
    bool autoActivateOnHandoff_ = true;
    std::string handoffLease_;

    RenewalPolicy renewalPolicy_ = RenewalPolicy::answer;
    int renewalChallenges_ = 0;

    std::vector<ReceivedLine> log_;
    std::vector<SharedResult<void>> waiters_;
    bool wakeQueued_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quenlo::phonesim
