// Headless Chromium as the receiving phone: a page on loopback answers the layer's offer over a
// loopback WebSocket and reports what its video decoder produced. The whole run happens inside a
// network namespace holding only loopback, so the browser reaches nothing else.
#include "quenlo/rtc/peer_connection.h"
#include "quenlo/rtc/webrtc_runtime.h"
#include "remote/video_policy.h"
#include "support/run_task.h"

#include "chromium_runner.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

namespace quenlo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPage = R"HTML(<!doctype html>
<html><body><script>
const ws = new WebSocket("ws://127.0.0.1:PORT/");
const pc = new RTCPeerConnection({iceServers: []});
pc.onicecandidate = e => {
  if (e.candidate && e.candidate.candidate)
    ws.send(JSON.stringify({type: "ice", candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid,
                            sdpMLineIndex: e.candidate.sdpMLineIndex}));
};
pc.ontrack = e => {
  const v = document.createElement("video");
  v.muted = true; v.autoplay = true; v.playsInline = true;
  v.srcObject = new MediaStream([e.track]);
  document.body.appendChild(v);
  v.play().catch(() => {});
};
// One message at a time, in arrival order: a candidate waits until the offer is applied.
let queue = Promise.resolve();
ws.onmessage = m => { queue = queue.then(() => handle(JSON.parse(m.data))).catch(e => console.log(String(e))); };
async function handle(msg) {
  if (msg.type === "offer") {
    await pc.setRemoteDescription({type: "offer", sdp: msg.sdp});
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    ws.send(JSON.stringify({type: "answer", sdp: pc.localDescription.sdp}));
  } else if (msg.type === "ice") {
    await pc.addIceCandidate({candidate: msg.candidate, sdpMid: msg.sdpMid, sdpMLineIndex: msg.sdpMLineIndex});
  }
}
setInterval(async () => {
  if (ws.readyState !== 1) return;
  const stats = await pc.getStats();
  stats.forEach(r => {
    if (r.type === "inbound-rtp" && r.kind === "video")
      ws.send(JSON.stringify({type: "frames", count: r.framesDecoded || 0, width: r.frameWidth || 0,
                              height: r.frameHeight || 0}));
  });
}, 200);
</script></body></html>
)HTML";

bool isChild()
{
    return qEnvironmentVariable("QUENLO_RTC_CHILD") == QLatin1String("chromium");
}

TEST(RtcChromiumPhone, DISABLED_ChildChromiumDecodesTheScaledVideo)
{
    if (!isChild())
        GTEST_SKIP() << "runs as a child of RtcChromiumPhone.ChromiumDecodesTheScaledVideo";
    rtc::setIceAddresses({"127.0.0.1"});
    runTask(rtc::initializeVideoOnlyWebRtc(), 60s);

    // The track: 1280 × 720 frames, sent at half size.
    auto published = rtc::LocalMediaRegistry::instance().publishVideo([] { return true; });
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        const int w = 1280, h = 720;
        std::vector<std::uint8_t> y(static_cast<std::size_t>(w * h)), u(static_cast<std::size_t>(w * h / 4), 100),
            v(u.size(), 150);
        for (int n = 0; !stop; ++n) {
            for (int i = 0; i < w * h; ++i)
                y[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(((i % w) + n * 6) / 40 % 2 ? 200 : 40);
            published.source->pushI420(w, h, y.data(), w, u.data(), w / 2, v.data(), w / 2);
            std::this_thread::sleep_for(33ms);
        }
    });

    QWebSocketServer server("rtc-test", QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QWebSocket* page = nullptr;
    std::unique_ptr<QWebSocket> pageOwner;
    QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
        page = server.nextPendingConnection();
        pageOwner.reset(page);
    });

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile html(dir.filePath("phone.html"));
    ASSERT_TRUE(html.open(QIODevice::WriteOnly));
    html.write(QByteArray(kPage).replace("PORT", QByteArray::number(server.serverPort())));
    html.close();
    phonesim::ChromiumRunner chromium;
    ASSERT_TRUE(chromium.start(QUrl::fromLocalFile(html.fileName()), {.forwardOutput = true}))
        << chromium.error().toStdString();
    ASSERT_TRUE(pumpUntil([&] { return page != nullptr; }, 60s)) << "the page never connected";

    auto connection = runTask(rtc::createVideoOnlyPeerConnection());
    bool connected = false, failed = false;
    rtc::PeerConnection::Events events;
    events.onConnectionState = [&](rtc::PeerConnectionState s) {
        connected = connected || s == rtc::PeerConnectionState::connected;
        failed = failed || s == rtc::PeerConnectionState::failed;
    };
    // Candidates follow the offer on the page's socket.
    bool offerSent = false;
    std::vector<QString> heldCandidates;
    events.onIceCandidate = [&](const rtc::IceCandidate& c) {
        Json msg = {{"type", "ice"}, {"candidate", c.candidate}, {"sdpMid", c.sdpMid.value_or("")},
                    {"sdpMLineIndex", c.sdpMLineIndex.value_or(0)}};
        if (offerSent)
            page->sendTextMessage(QString::fromStdString(msg.dump()));
        else
            heldCandidates.push_back(QString::fromStdString(msg.dump()));
    };
    connection->setEvents(events);

    std::optional<std::string> answer;
    std::vector<rtc::IceCandidate> pageCandidates;
    int decoded = 0, width = 0, height = 0;
    QObject::connect(page, &QWebSocket::textMessageReceived, [&](const QString& text) {
        auto msg = Json::parse(text.toStdString());
        if (msg["type"] == "answer")
            answer = msg["sdp"].get<std::string>();
        else if (msg["type"] == "ice")
            pageCandidates.push_back({msg["candidate"].get<std::string>(), msg["sdpMid"].get<std::string>(),
                                      msg["sdpMLineIndex"].get<int>()});
        else if (msg["type"] == "frames") {
            decoded = msg["count"].get<int>();
            width = msg["width"].get<int>();
            height = msg["height"].get<int>();
        }
    });

    Json description = {{"streamId", published.streamId}, {"ownerTag", "local"}, {"audioTracks", Json::array()},
                        {"videoTracks", Json::array({{{"id", published.trackId}, {"label", "Approved screen"},
                                                      {"kind", "video"}, {"enabled", true},
                                                      {"settings", {{"width", 1280}, {"height", 720}}}}})}};
    auto stream = rtc::quenloNativeStream(description);
    rtc::RtpEncodingParameters encoding;
    encoding.maxBitrate = 3'000'000;
    encoding.maxFramerate = 30;
    encoding.scaleResolutionDownBy = 2.0;
    runTask(connection->addTransceiver(stream->getVideoTracks().front(),
                                       {rtc::TransceiverDirection::sendOnly, {stream}, {encoding}}));
    auto offer = runTask(connection->createOffer(Json::object()));
    runTask(connection->setLocalDescription(offer));
    page->sendTextMessage(QString::fromStdString(Json({{"type", "offer"}, {"sdp", offer.sdp}}).dump()));
    offerSent = true;
    for (const auto& text : std::exchange(heldCandidates, {}))
        page->sendTextMessage(text);
    ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }, 30s)) << "the page never answered";
    // Chromium's answer passes the screen share's rules for a viewer's answer.
    EXPECT_EQ(remote::RemoteSdpPolicy::validate(*answer, remote::RemoteSdpKind::viewerAnswer),
              remote::RemoteSdpPolicy::validate(offer.sdp, remote::RemoteSdpKind::screenOffer));
    runTask(connection->setRemoteDescription({"answer", *answer}));
    EXPECT_TRUE(pumpUntil(
        [&] {
            for (auto& c : std::exchange(pageCandidates, {}))
                auto ignored = connection->addCandidate(c);
            return (decoded >= 15 && width > 0) || failed;
        },
        60s))
        << "decoded " << decoded;
    EXPECT_TRUE(connected);
    EXPECT_FALSE(failed);
    EXPECT_GE(decoded, 15);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 360);

    runTask(connection->close());
    runTask(connection->dispose());
    stop = true;
    pusher.join();
    rtc::LocalMediaRegistry::instance().withdraw(published.streamId, published.trackId);
    chromium.stop();
}

TEST(RtcChromiumPhone, ChromiumDecodesTheScaledVideo)
{
    const QString unshare = QStandardPaths::findExecutable("unshare");
    const QString ip = QStandardPaths::findExecutable("ip", {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
    if (!phonesim::ChromiumRunner::available())
        GTEST_SKIP() << "chromium is not installed";
    if (unshare.isEmpty() || ip.isEmpty() || ::geteuid() != 0)
        GTEST_SKIP() << "needs root, unshare and ip for a loopback-only network namespace";
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUENLO_RTC_CHILD", "chromium");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(unshare, {"-n", "sh", "-c", QString("'%1' link set lo up && exec \"$0\" \"$@\"").arg(ip),
                          QCoreApplication::applicationFilePath(), "--gtest_also_run_disabled_tests",
                          "--gtest_filter=RtcChromiumPhone.DISABLED_ChildChromiumDecodesTheScaledVideo"});
    ASSERT_TRUE(child.waitForFinished(240'000)) << "the Chromium run did not finish";
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.right(6000).toStdString();
}

} // namespace
} // namespace quenlo::test
