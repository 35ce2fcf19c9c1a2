#pragma once
// A receiving WebRTC peer in the test process: GStreamer's webrtcbin answering the screen peer's
// offer on 127.0.0.1 only, decoding what it receives and counting the decoded frames and their
// size, as the phone would. Its candidates and answer come back on the UI thread.
#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::test {

class WebRtcReceiver {
public:
    WebRtcReceiver();
    ~WebRtcReceiver();
    WebRtcReceiver(const WebRtcReceiver&) = delete;
    WebRtcReceiver& operator=(const WebRtcReceiver&) = delete;

    // False (with the reason) where webrtcbin or a decoder is missing.
    static bool available(std::string* why);

    // Applies the offer and answers it; the answer's SDP text, or empty on a failure.
    QCoro::Task<std::string> answer(std::string offerSdp);
    // One of the sender's candidates ("candidate:..."; an empty one is ignored).
    void addCandidate(const std::string& candidate, int mlineIndex);

    // The receiver's own candidates, on the UI thread.
    std::function<void(const std::string& candidate, int mlineIndex)> onCandidate;

    int framesDecoded() const { return decoded_.load(); }
    int lastWidth() const { return width_.load(); }
    int lastHeight() const { return height_.load(); }
    std::string connectionState() const;

private:
    struct Native;
    std::unique_ptr<QObject> context_; // queued calls to the UI thread die with it
    std::unique_ptr<Native> native_;
    std::atomic<int> decoded_{0};
    std::atomic<int> width_{0};
    std::atomic<int> height_{0};
};

} // namespace quenlo::test
