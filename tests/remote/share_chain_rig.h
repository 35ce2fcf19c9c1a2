#pragma once
// The whole screen-share chain with nothing faked but the phone, shared by the chain's runs: the
// host program's real capture coordinator publishing through the WebRTC layer's shared instance
// on an X server of this process, the application's real capture client over the in-process
// channel, and the share exactly as the workspace makes it (makeHostScreenShare). The phone speaks
// the media signalling from its side (its own binding reassembling the computer's fragment lines
// and cutting its own) and answers with a receiving webrtcbin on 127.0.0.1 that decodes the video,
// answers frame probes with its decoded-frame count and sends remote input once the desktop user
// granted control. The phone can misbehave the ways a broken or hostile phone does (an answer with
// another DTLS fingerprint, no answer, a second answer), and the host's frames can be kept from the
// encoder while the capture goes on, as a stalled encoder would look to the share.
#include "core/json.h"
#include "remote/host_screen_share.h"
#include "remote/remote_signaling.h"
#include "remote/video_policy.h"
#include "remote/webrtc_receiver.h"
#include "remote/windows_scoped_capture_backend.h"

#include "core/method_channel.h"
#include "remote_capture/rtc_shared_instance.h"
#include "remote_capture/windows_capture_coordinator.h"
#include "support/gated_shared_instance.h"

#include <QObject>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::test {

inline const std::string kChainSession = "phone-1";

// How the phone treats the computer's offer.
enum class PhoneAnswer {
    normal,
    tamperedFingerprint, // the answer claims a certificate the phone does not present
    never,               // the phone takes the offer and never answers
};

// The phone: its end of the media signalling and a receiving webrtcbin. Messages travel through
// both bindings as fragment lines, one event-loop turn per line, as they would over the phone's
// line; nothing reaches the share except what the computer's binding reassembled and checked.
class SignalingPhone {
public:
    explicit SignalingPhone(const std::string& epoch, PhoneAnswer answering = PhoneAnswer::normal);

    // The share's send function: the computer's binding cuts the message into lines for the phone.
    bool fromComputer(const Json& message);
    // One message of the phone to the computer, through both bindings to the share.
    void send(const Json& message);
    void input(std::int64_t sequence, const std::string& command, Json payload);
    // Sends the answer it gave once more (a phone that renegotiates on its own). False before it
    // answered.
    bool answerAgain();

    int count(const std::string& type) const;

    WebRtcReceiver receiver;
    remote::HostScreenShare* share = nullptr;
    bool answerProbes = true;
    int receiptsSent = 0;
    int brokenLines = 0;
    int refusedByPhoneBinding = 0;
    std::map<std::string, int> received;
    std::optional<Json> screenInfo;
    std::string source;
    std::string token;
    std::int64_t generation = 0;
    std::map<std::int64_t, bool> inputResults;
    std::vector<std::int64_t> revokedGenerations;
    std::optional<std::string> answerSdp; // what it answered, as sent

private:
    void post(std::function<void()> work);
    void handle(const Json& message);
    QCoro::Task<void> answer(std::string offer);

    PhoneAnswer answering_;
    remote::RemoteSignaling desk_;  // the computer's binding for this phone
    remote::RemoteSignaling phone_; // the phone's own
    std::int64_t lastReceipt_ = 0;
    QObject context_; // queued lines die with the phone
};

// Changes one hex digit of the SDP's SHA-256 fingerprint: the certificate the phone really presents
// no longer matches what its answer claims.
std::string tamperFingerprint(std::string sdp);

// Runs one disabled test of this program as a child process in `mode`, with these extra
// environment variables; its exit code, -1 when it did not finish within 4 minutes. Its merged
// output goes to *output.
int runChildTest(const QString& test, const char* mode, const QProcessEnvironment& extra, QByteArray* output = nullptr);
// True inside a child that runChildTest started in this mode.
bool isChildTest(const char* mode);

// The chain on the X server that `bringUpX` provides (by default the process's shared Xvfb,
// 1280×800): the coordinator comes up in SetUp and goes down in TearDown after the share closed.
class ShareChainTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes an X server current (DISPLAY) before any capture thread exists; false with the reason.
    virtual bool bringUpX(std::string* why);

    std::shared_ptr<remote::WindowsScopedCaptureBackend> backend();

    // The picker's preparation, then the share the workspace makes for the chosen screen (the first
    // listed, or the one named `screenName`), started. The start's answer; false also when the
    // screen was not listed.
    bool startShare(remote::VideoQuality quality, PhoneAnswer answering = PhoneAnswer::normal,
                    const std::string& screenName = {});

    // The share closed honestly, the host holds no scope (a new preparation lists
    // `screensAfter` screens, the chosen one again where it still exists), and no WebRTC
    // connection or ICE socket of the share is left.
    void closeAndExpectAllFreed(std::size_t screensAfter = 1);

    // Sending, the view current with a few receipts, and frames decoded.
    bool watching();
    // Sending, and the phone decodes (whether or not its view is still current).
    bool videoRuns();
    // The share's support code and its peer's failure, for failure messages.
    std::string outcome() const;

    std::unique_ptr<SignalingPhone> phone;
    std::unique_ptr<remote::HostScreenShare> share;
    int stops = 0;
    std::vector<remote::ScreenSource> listed; // what the last preparation listed
    GatedSharedInstance* instance = nullptr;

private:
    core::BinaryMessenger messenger_;
    int udpBefore_ = 0;
    std::unique_ptr<GatedSharedInstance> instance_;
    std::unique_ptr<host::WindowsCaptureCoordinator> coordinator_;
};

} // namespace quenlo::test
