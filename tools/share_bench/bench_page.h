#pragma once
// The phone's page in headless Chromium: it answers an offer that arrives over a loopback
// WebSocket, reads every decoded video frame (MediaStreamTrackProcessor; a video element's frame
// callbacks where that is missing), draws the time code's area to a canvas, decodes the blocks
// and reports (now − painted) per frame, plus its inbound video statistics every 100 ms.
#include "core/json.h"

#include "chromium_runner.h"

#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quenlo::sharebench {

struct LatencySample {
    double atMillis;      // page's wall clock when the frame came out of the decoder
    double latencyMillis; // that time minus the painted time
};

struct InboundStats {
    double atMillis = 0;         // page's wall clock
    double bytes = 0;            // inbound-rtp bytesReceived (payload)
    double headerBytes = 0;      // inbound-rtp headerBytesReceived
    std::int64_t framesDecoded = 0;
    int width = 0;
    int height = 0;
    // Key frames decoded, key frames the page asked for (RTCP PLI) and RTP packets lost so far.
    std::int64_t keyFrames = 0;
    std::int64_t pli = 0;
    std::int64_t lost = 0;
    // The sum of the decoded frames' quantisers (VP8: 0 finest .. 127).
    std::int64_t qpSum = 0;
};

class BenchPage {
public:
    BenchPage();
    ~BenchPage();
    BenchPage(const BenchPage&) = delete;
    BenchPage& operator=(const BenchPage&) = delete;

    // Starts the server and the browser and waits for the page to connect; false with error().
    bool start(int screenWidth, int screenHeight);
    const std::string& error() const { return error_; }

    // A message to the page ({"type": "offer"|"ice"|"close", ...}).
    void send(const Json& message);
    // Every message of the page other than statistics and latency ("answer", "ice", "log").
    std::function<void(const Json&)> onSignal;

    // Everything the page reported since the last clear.
    const std::vector<LatencySample>& latency() const { return latency_; }
    const std::vector<InboundStats>& stats() const { return stats_; }
    std::int64_t unreadableFrames() const { return unreadable_; }
    const InboundStats& latestStats() const { return latest_; }
    void clear();
    // Asks for the next decoded frame as a PNG; `snapshot()` holds it once it came (empty until
    // then and after `takeSnapshot`).
    void requestSnapshot();
    std::string takeSnapshot() { return std::exchange(snapshot_, {}); }
    bool hasSnapshot() const { return !snapshot_.empty(); }
    // How the page reads frames: "processor" or "video-frame-callback".
    const std::string& frameReader() const { return reader_; }

private:
    void handle(const QString& text);

    QWebSocketServer server_;
    std::unique_ptr<QWebSocket> socket_;
    QTemporaryDir dir_;
    phonesim::ChromiumRunner browser_;
    std::string error_;
    std::string reader_;
    std::vector<LatencySample> latency_;
    std::vector<InboundStats> stats_;
    InboundStats latest_;
    std::int64_t unreadable_ = 0;
    std::string snapshot_;
};

} // namespace quenlo::sharebench
