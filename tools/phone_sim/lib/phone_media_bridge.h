#pragma once
// The phone simulator's screen-share view: a bridge between the phone's line and a Chromium page
// that does the WebRTC work a phone would do.
//
//   PhoneSim phone(options);            // announces "remote_signal_ready" after the welcome
//   PhoneMediaBridge bridge(phone);
//   if (!bridge.start()) ...            // bridge.error(): "chromium_not_installed", ...
//   ... the desktop user shares a screen with this phone ...
//   bridge.framesDecoded(), bridge.frameWidth(), bridge.point(100, 200), bridge.releaseControl()
//
// When the computer grants the phone screen-share signalling ("remote_signal_grant"), the bridge
// opens the phone's own end of the media signalling (the application's RemoteSignaling, phone side)
// and hands every complete message of the computer (offer, candidates, frame probes, screen and
// control messages) to the page over a WebSocket on 127.0.0.1. The page answers the offer, sends
// its candidates, answers frame probes with receipts of its decoder's frame count and, on command,
// sends remote input and the control release; the bridge cuts what the page sends into the phone's
// fragment lines. The phone's heartbeats keep running beside it (the computer's control lease needs
// a frame every 400 ms). Deliberate faults are bridge settings (BridgeFaults).
//
// The page comes from the library's resources; its socket proves itself with a random key given in
// the page's address, so no other local program can speak for the page. Chromium reaches out to
// outside hosts at start-up: runs that must stay on the machine run inside a network namespace that
// holds only loopback.
#include "chromium_runner.h"
#include "phone_sim.h"

#include "core/json.h"

#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWebSocket;
class QWebSocketServer;

namespace quenlo::remote {
class RemoteSignaling;
}

namespace quenlo::phonesim {

struct PhoneMediaBridgeOptions {
    // Chromium without a window (the default), or a normal window on $DISPLAY to watch the share.
    bool headless = true;
    // Chromium's own messages to this process's standard error (else dropped).
    bool forwardBrowserOutput = false;
};

// Faults a test sets on the bridge; each applies from the moment it is set.
struct BridgeFaults {
    // One hexadecimal digit of the answer's "a=fingerprint" changed, so the DTLS certificate the page
    // presents no longer matches what it announced.
    bool tamperFingerprint = false;
    // The page's answer and candidates never leave the phone.
    bool withholdAnswer = false;
    // The answer goes out twice.
    bool secondAnswer = false;
    // The page's frame receipts are dropped.
    bool withholdReceipts = false;
    // The phone's heartbeats stop (set back: they start again).
    bool silenceHeartbeats = false;
};

class PhoneMediaBridge : public QObject {
    Q_OBJECT

public:
    explicit PhoneMediaBridge(PhoneSim& phone, PhoneMediaBridgeOptions options = {}, QObject* parent = nullptr);
    ~PhoneMediaBridge() override;

    // Listens on 127.0.0.1 (a free port), writes the page and starts Chromium on it; false with
    // error() ("chromium_not_installed", "listen_failed", "page_missing", "start_failed", ...).
    bool start();
    const QString& error() const { return error_; }
    // The page's socket is open and proved its key.
    bool pageConnected() const { return page_ != nullptr; }
    quint16 port() const;

    void setFaults(const BridgeFaults& faults);
    const BridgeFaults& faults() const { return faults_; }

    // --- The current share (reset by each grant) -----------------------------------------------
    // A signalling binding is open.
    bool granted() const { return signaling_ != nullptr; }
    const std::string& epoch() const { return epoch_; }
    // The page's RTCPeerConnection state ("new", "connecting", "connected", "failed", ...).
    const std::string& connectionState() const { return connectionState_; }
    std::int64_t framesDecoded() const { return decoded_; }
    int frameWidth() const { return width_; }
    int frameHeight() const { return height_; }
    const std::optional<Json>& screenInfo() const { return screenInfo_; }
    const std::string& controlToken() const { return token_; }
    std::int64_t controlGeneration() const { return generation_; }
    // Answers of the computer by input sequence.
    const std::map<std::int64_t, bool>& inputResults() const { return inputResults_; }
    const std::vector<std::int64_t>& revokedGenerations() const { return revoked_; }
    // (generation, cleaned) of each "control_release_result".
    const std::vector<std::pair<std::int64_t, bool>>& releaseResults() const { return releaseResults_; }
    // Complete media messages of the computer, and messages sent to it, by "type".
    int receivedCount(const std::string& type) const;
    int sentCount(const std::string& type) const;
    // Lines of the computer the phone's binding refused (the codes).
    const std::vector<std::string>& signalErrors() const { return signalErrors_; }

    // --- Commands (the page builds and sends the messages) -------------------------------------
    // Each returns the input's sequence (rising for the bridge's life).
    std::int64_t point(int x, int y);
    std::int64_t key(const std::string& name, bool down);
    std::int64_t button(const std::string& name, bool down);
    std::int64_t text(const std::string& text);
    std::int64_t scroll(double ticks);
    std::int64_t input(const std::string& command, Json payload);
    // "control_release" for the last grant.
    void releaseControl();

    // Every "share-…" event so far, oldest first.
    const std::vector<std::string>& events() const { return events_; }

Q_SIGNALS:
    // One "share-…" event line (also kept in events()).
    void eventLine(const std::string& text);
    // Anything of the share's state changed.
    void changed();

private:
    void onPhoneLine(std::size_t index);
    void onNewConnection();
    void onPageMessage(QWebSocket* socket, const QString& text);
    void fromDesktop(const Json& message);
    void fromPage(const Json& message);
    void toDesktop(const Json& message);
    void toPage(const Json& message);
    void endShare(const std::string& why);
    void say(const std::string& text);

    PhoneSim& phone_;
    PhoneMediaBridgeOptions options_;
    BridgeFaults faults_;
    QString error_;
    std::string key_;
    std::unique_ptr<QWebSocketServer> server_;
    QWebSocket* page_ = nullptr;
    std::vector<QString> pendingToPage_;
    std::unique_ptr<QTemporaryDir> pageDir_;
    ChromiumRunner chromium_;

    std::unique_ptr<remote::RemoteSignaling> signaling_;
    std::string epoch_;
    std::string connectionState_;
    std::int64_t decoded_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::int64_t lastFramesEventMicros_ = 0;
    std::optional<Json> screenInfo_;
    std::string token_;
    std::int64_t generation_ = 0;
    std::int64_t sequence_ = 0;
    std::map<std::int64_t, bool> inputResults_;
    std::vector<std::int64_t> revoked_;
    std::vector<std::pair<std::int64_t, bool>> releaseResults_;
    std::map<std::string, int> received_;
    std::map<std::string, int> sent_;
    std::vector<std::string> signalErrors_;
    std::vector<std::string> events_;
};

// The answer's SDP with one hexadecimal digit of its first "a=fingerprint" changed (unchanged when
// it has none).
std::string tamperedFingerprint(const std::string& sdp);

} // namespace quenlo::phonesim
