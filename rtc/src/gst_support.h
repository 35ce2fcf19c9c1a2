#pragma once
// Internal helpers of the GStreamer implementation: posting onto the UI thread, awaiting a
// GstPromise from a coroutine, the log cap, fingerprints and random ids.
#include "quenlo/rtc/peer_connection.h"

#include <gst/gst.h>

#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::rtc::detail {

// Runs `task` later on the thread of the application object (the UI thread). Any thread. Tasks
// posted when no application object exists are dropped.
void postToUi(std::function<void()> task);

// The outcome of one GstPromise, settled once (by the reply or by a cancellation) and handed to
// the awaiting coroutine on the UI thread.
class PromiseWait : public std::enable_shared_from_this<PromiseWait> {
public:
    ~PromiseWait();
    // A promise whose reply settles this wait. The caller passes it to a webrtcbin signal and
    // unrefs it afterwards.
    GstPromise* makePromise();
    // Settles with an error (the connection closed meanwhile). Any thread; later settles are ignored.
    void cancel(const std::string& message);

    struct Awaiter {
        std::shared_ptr<PromiseWait> wait;
        bool await_ready() const;
        void await_suspend(std::coroutine_handle<> handle);
        // The reply structure (owned by the wait; may be null). Throws RtcError on failure.
        const GstStructure* await_resume() const;
    };
    Awaiter operator co_await() { return Awaiter{shared_from_this()}; }

private:
    static void onReply(GstPromise* promise, gpointer data);
    void settle(GstStructure* reply, std::optional<std::string> error);

    std::mutex mutex_;
    bool settled_ = false;
    bool delivered_ = false;
    GstStructure* reply_ = nullptr;
    std::optional<std::string> error_;
    std::coroutine_handle<> handle_;
};

// Caps webrtcbin, DTLS, SRTP and ICE logging at WARNING whatever GST_DEBUG says, and drops any
// log line that would print SRTP keying material. Installed once, after gst_init.
void installLogCap();
// The category patterns held at WARNING.
const std::vector<std::string>& cappedLogCategories();

// Lower-case hex of `count` secure random bytes.
std::string randomHex(std::size_t count);

// SHA-256 of the DER form of a PEM certificate, or none when it does not parse.
std::optional<std::vector<unsigned char>> pemCertificateSha256(const std::string& pem);
// The bytes of an SDP "sha-256 AA:BB:..." fingerprint value, or none.
std::optional<std::vector<unsigned char>> parseSha256Fingerprint(std::string_view value);
// The answer's SHA-256 DTLS fingerprint: the media section's "a=fingerprint:" line, else the
// session's. None when absent or not SHA-256.
std::optional<std::vector<unsigned char>> sdpSha256Fingerprint(std::string_view sdp);

// A GValue as a statistics value (numbers, booleans, strings); null for anything else.
Value valueFromGValue(const GValue* value);

} // namespace quenlo::rtc::detail
