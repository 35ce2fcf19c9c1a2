// The WebRTC layer against a real receiving webrtcbin peer on 127.0.0.1: frames arrive at the size
// the sender's scale gives, statistics count them, a forged DTLS fingerprint fails the connection
// without media, a closed connection stays silent, and full GStreamer debug logging never writes
// SRTP keys or detailed webrtcbin, DTLS, SRTP or ICE lines.
#include "receiver_peer.h"

#include "quenlo/rtc/peer_connection.h"
#include "quenlo/rtc/video_sender_rules.h"
#include "quenlo/rtc/webrtc_runtime.h"
#include "remote/remote_ice_configuration.h"
#include "remote/video_policy.h"
#include "remote_capture/rtc_shared_instance.h"
#include "support/gst_log_scan.h"
#include "support/run_task.h"
#include "support/thread_faults.h"
#include "support/udp_sockets.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <gst/gst.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace quenlo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildVariable = "QUENLO_RTC_CHILD";

void useLoopbackOnly()
{
    rtc::setIceAddresses({"127.0.0.1"});
}

// Pushes a moving I420 picture of width × height into a published track at `fps` until stopped.
class FramePusher {
public:
    FramePusher(std::function<bool(int, int, const std::vector<std::uint8_t>&, const std::vector<std::uint8_t>&,
                                   const std::vector<std::uint8_t>&)>
                    push,
                int width, int height, int fps = 30)
        : push_(std::move(push)), width_(width), height_(height), fps_(fps)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~FramePusher() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int refused() const { return refused_.load(); }
    // While false the same picture is pushed again and again (a still screen).
    void setMoving(bool moving) { moving_ = moving; }
    int pushed() const { return pushed_.load(); }

private:
    void run()
    {
        const int cw = (width_ + 1) / 2, ch = (height_ + 1) / 2;
        std::vector<std::uint8_t> y(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_));
        std::vector<std::uint8_t> u(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch), 90);
        std::vector<std::uint8_t> v(u.size(), 160);
        for (int n = 0; !stop_; n += moving_ ? 1 : 0) {
            for (int row = 0; row < height_; ++row)
                for (int col = 0; col < width_; ++col)
                    y[static_cast<std::size_t>(row) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(col)] =
                        static_cast<std::uint8_t>(((col + n * 8) / 32 % 2) ? 220 : 30);
            if (!push_(width_, height_, y, u, v))
                refused_.fetch_add(1);
            pushed_.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 / fps_));
        }
    }

    std::function<bool(int, int, const std::vector<std::uint8_t>&, const std::vector<std::uint8_t>&,
                       const std::vector<std::uint8_t>&)>
        push_;
    int width_, height_, fps_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> moving_{true};
    std::atomic<int> refused_{0};
    std::atomic<int> pushed_{0};
    std::thread thread_;
};

Json streamDescription(const std::string& streamId, const std::string& trackId, int width, int height)
{
    return Json::parse(R"({"streamId":")" + streamId + R"(","ownerTag":"local","audioTracks":[],"videoTracks":[{"id":")"
                       + trackId + R"(","label":"Approved screen","kind":"video","enabled":true,"settings":{"width":)"
                       + std::to_string(width) + R"(,"height":)" + std::to_string(height) + "}}]}");
}

rtc::RtpEncodingParameters encoding(double scale, std::int64_t bitrate = 3'000'000, double fps = 30)
{
    rtc::RtpEncodingParameters e;
    e.maxBitrate = bitrate;
    e.maxFramerate = fps;
    e.numTemporalLayers = 1;
    e.scaleResolutionDownBy = scale;
    e.priority = "low";
    return e;
}

// Replaces the answer's fingerprint with one of another certificate (the last byte changed).
std::string forgeFingerprint(std::string sdp)
{
    auto pos = sdp.find("a=fingerprint:sha-256 ");
    if (pos == std::string::npos)
        throw std::runtime_error("answer without fingerprint");
    auto end = sdp.find_first_of("\r\n", pos);
    char& last = sdp[end - 1];
    last = last == '0' ? '1' : '0';
    return sdp;
}

// One sending connection of the layer and one receiving webrtcbin, signalled in the process.
// The layer initialises GStreamer; the receiving peer uses it too, so it comes up first.
bool initialiseLayer()
{
    runTask(rtc::initializeVideoOnlyWebRtc(), 60s);
    return true;
}

class LoopbackSession {
public:
    LoopbackSession() : baseline_(rtc::livePeerConnectionCount()) {}
    ~LoopbackSession() { finish(); }

    void open(const std::string& streamId, const std::string& trackId, int width, int height,
              rtc::RtpEncodingParameters sendEncoding, bool forgeAnswer = false)
    {
        connection = runTask(rtc::createVideoOnlyPeerConnection());
        rtc::PeerConnection::Events events;
        events.onConnectionState = [this](rtc::PeerConnectionState s) { states.push_back(s); };
        events.onIceCandidate = [this](const rtc::IceCandidate& c) {
            ++localCandidates;
            receiver.addCandidate(c.sdpMLineIndex.value_or(0), c.candidate);
        };
        events.onTrack = [this](std::shared_ptr<rtc::MediaStreamTrack>) { ++remoteTracks; };
        connection->setEvents(events);

        auto stream = rtc::quenloNativeStream(streamDescription(streamId, trackId, width, height));
        rtc::TransceiverInit init;
        init.direction = rtc::TransceiverDirection::sendOnly;
        init.streams = {stream};
        init.sendEncodings = {sendEncoding};
        transceiver = runTask(connection->addTransceiver(stream->getVideoTracks().front(), init));

        Json constraints = Json::parse(R"({"mandatory":{"OfferToReceiveAudio":false,"OfferToReceiveVideo":false},"optional":[]})");
        offer = runTask(connection->createOffer(constraints));
        auto setLocal = [this]() -> QCoro::Task<void> {
            auto setLocalDescriptionTask = connection->setLocalDescription(offer);
            co_await std::move(setLocalDescriptionTask);
            // The caller's continuation runs before any candidate: it can send the offer first.
            candidatesBeforeOfferSent = localCandidates;
        };
        runTask(setLocal());
        answer = receiver.answer(offer.sdp);
        if (forgeAnswer)
            answer = forgeFingerprint(answer);
        runTask(connection->setRemoteDescription({"answer", answer}));
    }

    // Pumps the loop (forwarding the receiver's candidates) until `done` or the limit.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s)
    {
        return pumpUntil(
            [&] {
                for (auto& [mline, candidate] : receiver.takeCandidates()) {
                    if (connection && connection->connectionState() != rtc::PeerConnectionState::closed)
                        auto ignored = connection->addCandidate({candidate, std::nullopt, mline});
                }
                return done();
            },
            limit);
    }

    bool reached(rtc::PeerConnectionState state) const
    {
        return std::find(states.begin(), states.end(), state) != states.end();
    }

    std::optional<rtc::StatsReport> outboundVideo()
    {
        for (auto& report : runTask(connection->getStats())) {
            if (report.type == "outbound-rtp" && report.values.value("kind", "") == "video"
                && report.values.contains("framesEncoded"))
                return report;
        }
        return std::nullopt;
    }

    void finish()
    {
        if (!connection)
            return;
        runTask(connection->close());
        runTask(connection->dispose());
        connection.reset();
        transceiver.reset();
        EXPECT_EQ(rtc::livePeerConnectionCount(), baseline_) << "a disposed connection left its pipeline";
    }

    bool layerReady = initialiseLayer();
    ReceiverPeer receiver;
    std::shared_ptr<rtc::PeerConnection> connection;
    std::shared_ptr<rtc::RtpTransceiver> transceiver;
    rtc::SessionDescription offer;
    std::string answer;
    std::vector<rtc::PeerConnectionState> states;
    int localCandidates = 0;
    int candidatesBeforeOfferSent = -1;
    int remoteTracks = 0;

private:
    int baseline_;
};

// A track published in the layer's registry with a pusher feeding it.
struct PublishedTrack {
    PublishedTrack(int width, int height)
        : publication(rtc::LocalMediaRegistry::instance().publishVideo([] { return true; })),
          pusher(
              [source = publication.source](int w, int h, const auto& y, const auto& u, const auto& v) {
                  const int cw = (w + 1) / 2;
                  return source->pushI420(w, h, y.data(), w, u.data(), cw, v.data(), cw);
              },
              width, height)
    {
    }
    ~PublishedTrack()
    {
        pusher.stop();
        rtc::LocalMediaRegistry::instance().withdraw(publication.streamId, publication.trackId);
    }
    rtc::LocalVideoPublication publication;
    FramePusher pusher;
};

// Runs this test program again with one disabled test and extra environment; its exit code.
int runChild(const QString& test, const QString& mode, const QProcessEnvironment& extra, QByteArray* output = nullptr)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kChildVariable, mode);
    for (const auto& key : extra.keys())
        env.insert(key, extra.value(key));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests", "--gtest_filter=" + test});
    if (!child.waitForFinished(240'000)) {
        child.kill();
        child.waitForFinished();
        return -1;
    }
    if (output)
        *output = child.readAll();
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

// A child at full debug drowns its own failure in GLib's debug lines; keep everything else.
QByteArray withoutGLibDebug(const QByteArray& output)
{
    QByteArray kept;
    for (const QByteArray& line : output.split('\n')) {
        if (!line.contains("-DEBUG: "))
            kept += line + '\n';
    }
    return kept;
}

bool isChildRun(const char* mode)
{
    return qEnvironmentVariable(kChildVariable) == QLatin1String(mode);
}

// ---- Sender rules -------------------------------------------------------------------------------

TEST(RtcSenderRules, ScaledSizeFloorsWithToleranceAndKeepsSidesEven)
{
    struct Case {
        int width, height;
        double scale;
        rtc::FrameSize expected;
    };
    const Case cases[] = {
        {2560, 1440, 2.0, {1280, 720}},
        {3840, 2160, 3.0, {1280, 720}},
        {1920, 1200, 1920.0 / 1728.0, {1728, 1080}},
        // A scale built from corrections lands a hair above the exact quotient.
        {2560, 1440, 2.0 * (1.0 + 1e-12), {1280, 720}},
        {1280, 720, 1280.0 / 1279.9999, {1280, 720}},
        // Odd sides come out even; a scale of 1 never grows a frame.
        {1367, 769, 1.0, {1366, 768}},
        {1000, 562, 1.5, {666, 374}},
        // A huge scale keeps the smallest frame the encoder takes.
        {100, 100, 64.0, {2, 2}},
        // Nonsense scales count as 1.
        {640, 360, 0.5, {640, 360}},
        {640, 360, std::nan(""), {640, 360}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rtc::scaledFrameSize(c.width, c.height, c.scale), c.expected)
            << c.width << "x" << c.height << " / " << c.scale;
    }
}

TEST(RtcSenderRules, RateCapHoldsTheAverageAndPassesAJitteringSourceAtTheCap)
{
    struct Case {
        double cap;
        double sourceFps;
        int jitterMicros; // alternating early and late
        int expectedMin, expectedMax; // admitted frames over 10 s
    };
    const Case cases[] = {
        {30, 60, 0, 300, 302},
        {30, 30, 0, 300, 300},
        {30, 30, 12'000, 300, 300},
        {15, 30, 0, 150, 151},
        {30, 10, 0, 100, 100},
    };
    for (const auto& c : cases) {
        rtc::FrameRateCap cap(c.cap);
        const double period = 1'000'000.0 / c.sourceFps;
        int admitted = 0;
        const int frames = static_cast<int>(std::lround(10 * c.sourceFps));
        for (int n = 0; n < frames; ++n) {
            const auto jitter = (n % 2 ? 1 : -1) * c.jitterMicros;
            if (cap.admit(1'000'000 + static_cast<std::int64_t>(std::llround(n * period)) + jitter))
                ++admitted;
        }
        EXPECT_GE(admitted, c.expectedMin) << c.cap << " on " << c.sourceFps << " jitter " << c.jitterMicros;
        EXPECT_LE(admitted, c.expectedMax) << c.cap << " on " << c.sourceFps << " jitter " << c.jitterMicros;
    }
    // A pause earns no burst: after a second without frames, a pile arriving at once passes
    // at most two (one on time, one half a period early).
    rtc::FrameRateCap cap(30);
    for (int n = 0; n < 30; ++n)
        ASSERT_TRUE(cap.admit(n * 33'333));
    int burst = 0;
    for (int n = 0; n < 5; ++n)
        burst += cap.admit(2'000'000) ? 1 : 0;
    EXPECT_LE(burst, 2);
    EXPECT_GE(burst, 1);
}

TEST(RtcSenderRules, AnUnchangedPictureIsSkippedUntilItsRefreshIsDue)
{
    constexpr std::int64_t kRefresh = rtc::kUnchangedRefreshMicros;
    struct Step {
        bool unchanged;
        std::int64_t atMicros;
        bool skipped;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"the first frame goes on even when it equals nothing", {{true, 0, false}}},
        {"repeats within the refresh are skipped, the one at the refresh goes on",
         {{false, 0, false}, {true, 33'333, true}, {true, kRefresh - 1, true}, {true, kRefresh, false},
          {true, kRefresh + 33'333, true}}},
        {"a change goes on at once, however soon",
         {{false, 0, false}, {true, 10, true}, {false, 20, false}, {false, 30, false}}},
        {"the refresh counts from the last frame passed on, not the last skipped",
         {{false, 0, false}, {true, 90'000, true}, {true, kRefresh + 10, false}, {true, kRefresh + 90'000, true},
          {true, 2 * kRefresh + 10, false}}},
        {"a clock that went back skips nothing", {{false, 500'000, false}, {true, 400'000, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rtc::UnchangedFrameGate gate;
        std::uint64_t skips = 0;
        for (const auto& step : c.steps) {
            const bool skipped = gate.skip(step.unchanged, step.atMicros);
            EXPECT_EQ(skipped, step.skipped) << "at " << step.atMicros;
            skips += skipped ? 1 : 0;
            if (!skipped)
                gate.passed(step.atMicros);
        }
        // The gate's own count is what the sender's statistics report.
        EXPECT_EQ(gate.heldBack(), skips);
    }
    // After a reset (the sender opened again) the next frame goes on.
    rtc::UnchangedFrameGate gate;
    gate.passed(0);
    ASSERT_TRUE(gate.skip(true, 1));
    gate.reset();
    EXPECT_FALSE(gate.skip(true, 2));
}

// ---- Runtime ------------------------------------------------------------------------------------

TEST(RtcRuntime, ConcurrentCallersShareOneInitialisationAndGetTheirOwnConnection)
{
    useLoopbackOnly();
    const int baseline = rtc::livePeerConnectionCount();
    std::shared_ptr<rtc::PeerConnection> first, second;
    auto both = [&]() -> QCoro::Task<void> {
        auto a = rtc::createVideoOnlyPeerConnection();
        auto b = rtc::createVideoOnlyPeerConnection();
        first = co_await std::move(a);
        second = co_await std::move(b);
    };
    runTask(both(), 60s);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_TRUE(rtc::pluginInitialized());
    // Once this runtime initialised the plugin, asking again succeeds at once.
    runTask(rtc::initializeVideoOnlyWebRtc());
    EXPECT_EQ(rtc::livePeerConnectionCount(), baseline + 2);
    for (auto& c : {first, second})
        runTask(c->dispose());
    EXPECT_EQ(rtc::livePeerConnectionCount(), baseline);
    // The layer's configuration is the one the screen share holds.
    EXPECT_EQ(rtc::videoOnlyConfiguration(), remote::RemoteIceConfiguration{}.nativeConfiguration());
}

TEST(RtcRuntime, DISABLED_ChildPluginUsedBeforeTheRuntime)
{
    if (!isChildRun("outside"))
        GTEST_SKIP() << "runs as a child of RtcRuntime.RefusesAPluginInitialisedOutsideIt";
    auto connection = runTask(rtc::createPeerConnection(rtc::videoOnlyConfiguration()), 60s);
    ASSERT_TRUE(connection);
    runTask(connection->dispose());
    try {
        runTask(rtc::initializeVideoOnlyWebRtc());
        ADD_FAILURE() << "the runtime accepted a plugin it did not initialise";
    } catch (const rtc::RtcError& e) {
        EXPECT_STREQ(e.what(), "WebRTC was initialized outside video-only runtime");
    }
}

TEST(RtcRuntime, RefusesAPluginInitialisedOutsideIt)
{
    QByteArray output;
    EXPECT_EQ(runChild("RtcRuntime.DISABLED_ChildPluginUsedBeforeTheRuntime", "outside", {}, &output), 0)
        << output.toStdString();
}

TEST(RtcRuntime, DISABLED_ChildAddressSetting)
{
    if (!isChildRun("setting"))
        GTEST_SKIP() << "runs as a child of RtcRuntime.GatheredAddressesComeFromTheSetting";
    const QByteArray value = qgetenv("QUENLO_WEBRTC_ICE_ADDRESSES");
    if (value.contains("nonsense")) {
        // A typo never widens gathering to every interface: connections fail instead.
        EXPECT_THROW(rtc::iceAddresses(), rtc::RtcError);
        EXPECT_THROW(runTask(rtc::createVideoOnlyPeerConnection(), 60s), rtc::RtcError);
    } else {
        EXPECT_EQ(rtc::iceAddresses(), (std::vector<std::string>{"127.0.0.1", "::1"}));
        auto connection = runTask(rtc::createVideoOnlyPeerConnection(), 60s);
        runTask(connection->dispose());
    }
    // What the program sets replaces the environment.
    rtc::setIceAddresses({"127.0.0.2"});
    EXPECT_EQ(rtc::iceAddresses(), (std::vector<std::string>{"127.0.0.2"}));
}

TEST(RtcRuntime, GatheredAddressesComeFromTheSetting)
{
    for (const char* value : {" 127.0.0.1, ::1 ", "127.0.0.1,nonsense"}) {
        QProcessEnvironment extra;
        extra.insert("QUENLO_WEBRTC_ICE_ADDRESSES", value);
        QByteArray output;
        EXPECT_EQ(runChild("RtcRuntime.DISABLED_ChildAddressSetting", "setting", extra, &output), 0)
            << value << "\n" << output.toStdString();
    }
}

TEST(RtcPeerConnection, RefusesWhatItCannotSend)
{
    useLoopbackOnly();
    // Configurations the layer does not run.
    for (const char* config : {R"({"sdpSemantics":"plan-b","iceServers":[]})",
                               R"({"sdpSemantics":"unified-plan","iceServers":[{"urls":"stun:127.0.0.1:3478"}]})"}) {
        EXPECT_THROW(runTask(rtc::createPeerConnection(Json::parse(config))), rtc::RtcError) << config;
    }
    auto connection = runTask(rtc::createVideoOnlyPeerConnection(), 60s);
    PublishedTrack published(320, 180);
    struct Case {
        const char* what;
        Json description;
        rtc::TransceiverDirection direction;
        std::vector<rtc::RtpEncodingParameters> encodings;
    };
    auto known = streamDescription(published.publication.streamId, published.publication.trackId, 320, 180);
    auto unknown = streamDescription("elsewhere", "not-published", 320, 180);
    auto audio = Json::parse(R"({"streamId":"s","ownerTag":"local","audioTracks":[{"id":")"
                             + published.publication.trackId + R"(","kind":"audio"}],"videoTracks":[]})");
    auto twoLayers = std::vector{encoding(1), encoding(2)};
    const Case cases[] = {
        {"a track nobody published", unknown, rtc::TransceiverDirection::sendOnly, {encoding(1)}},
        {"an audio track", audio, rtc::TransceiverDirection::sendOnly, {encoding(1)}},
        {"a receiving direction", known, rtc::TransceiverDirection::sendRecv, {encoding(1)}},
        {"two encodings", known, rtc::TransceiverDirection::sendOnly, twoLayers},
        {"a scale below 1", known, rtc::TransceiverDirection::sendOnly, {encoding(0.5)}},
    };
    for (const auto& c : cases) {
        auto stream = rtc::quenloNativeStream(c.description);
        auto tracks = stream->getTracks();
        ASSERT_FALSE(tracks.empty()) << c.what;
        rtc::TransceiverInit init{c.direction, {stream}, c.encodings};
        EXPECT_THROW(runTask(connection->addTransceiver(tracks.front(), init)), rtc::RtcError) << c.what;
    }
    EXPECT_THROW(runTask(connection->createOffer(Json::parse(R"({"mandatory":{"OfferToReceiveVideo":true}})"))),
                 rtc::RtcError);
    EXPECT_THROW(rtc::quenloNativeStream(Json::parse(R"({"streamId":1,"audioTracks":[],"videoTracks":[]})")),
                 rtc::RtcError);
    runTask(connection->dispose());
}

// ---- A real session on loopback -----------------------------------------------------------------

TEST(RtcLoopback, FramesArriveAtTheScaledSizeAndStatsCountThem)
{
    useLoopbackOnly();
    struct Case {
        int width, height;
        double scale;
    };
    const Case cases[] = {{1280, 720, 1.0}, {1280, 720, 2.0}, {1000, 562, 1.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " / " + std::to_string(c.scale));
        const auto expected = rtc::scaledFrameSize(c.width, c.height, c.scale);
        PublishedTrack published(c.width, c.height);
        LoopbackSession session;
        session.open(published.publication.streamId, published.publication.trackId, c.width, c.height,
                     encoding(c.scale));
        // The offer and the answer of real webrtcbin peers pass the screen share's rules.
        auto mid = remote::RemoteSdpPolicy::validate(session.offer.sdp, remote::RemoteSdpKind::screenOffer);
        EXPECT_EQ(remote::RemoteSdpPolicy::validate(session.answer, remote::RemoteSdpKind::viewerAnswer), mid);
        EXPECT_EQ(session.transceiver->mid(), mid);

        ASSERT_TRUE(session.pump([&] { return session.reached(rtc::PeerConnectionState::connected); }))
            << "never connected";
        ASSERT_TRUE(session.pump([&] { return session.receiver.framesDecoded() >= 10; })) << "no frames decoded";
        EXPECT_GT(session.localCandidates, 0);
        EXPECT_EQ(session.candidatesBeforeOfferSent, 0);
        EXPECT_EQ(session.receiver.lastSize(), expected);
        EXPECT_EQ(session.receiver.sizesSeen().size(), 1u) << "the first frames came at another size";

        // Frames go on flowing on the streaming threads while the report is read: what was decoded
        // before the report was asked for was encoded before it too.
        const auto decodedBefore = static_cast<std::uint64_t>(session.receiver.framesDecoded());
        auto report = session.outboundVideo();
        ASSERT_TRUE(report.has_value());
        const auto encoded = report->values["framesEncoded"].get<std::uint64_t>();
        EXPECT_GE(encoded, decodedBefore);
        EXPECT_EQ(report->values["frameWidth"], expected.width);
        EXPECT_EQ(report->values["frameHeight"], expected.height);
        // The count only grows.
        ASSERT_TRUE(session.pump([&] {
            auto later = session.outboundVideo();
            return later && later->values["framesEncoded"].get<std::uint64_t>() > encoded;
        }));
        EXPECT_EQ(session.remoteTracks, 0);
        EXPECT_FALSE(session.reached(rtc::PeerConnectionState::failed));
    }
}

// The sender makes key frames rarely on its own (a still screen would pay for each): a phone that
// cannot decode asks for one (RTCP PLI), and webrtcbin must hand that to the encoder. The receiver
// asks as its decoder does after a loss; each request gets a key frame within a few frames, and
// none comes unasked in between.
TEST(RtcLoopback, AReceiverThatAsksForAKeyFrameGetsOneSoon)
{
    useLoopbackOnly();
    // Frames that may pass between the request and the key frame: 1 s of video at 30 frames/s.
    // The request travels as early RTCP feedback, so it comes within a frame or two here.
    constexpr int kMaxFramesToKeyFrame = 30;
    PublishedTrack published(640, 360);
    LoopbackSession session;
    session.open(published.publication.streamId, published.publication.trackId, 640, 360, encoding(1.0, 1'000'000));
    ASSERT_TRUE(session.pump([&] { return session.reached(rtc::PeerConnectionState::connected); }));
    ASSERT_TRUE(session.pump([&] { return session.receiver.framesDecoded() >= 10; })) << "no frames decoded";
    const int atStart = session.receiver.keyFrames();
    EXPECT_GE(atStart, 1) << "the stream did not start with a key frame";
    const int settled = session.receiver.framesDecoded();
    ASSERT_TRUE(session.pump([&] { return session.receiver.framesDecoded() >= settled + 60; }));
    EXPECT_EQ(session.receiver.keyFrames(), atStart) << "key frames came unasked";

    for (int request = 1; request <= 3; ++request) {
        SCOPED_TRACE("request " + std::to_string(request));
        const int before = session.receiver.keyFrames();
        const int framesBefore = session.receiver.framesDecoded();
        ASSERT_TRUE(session.receiver.requestKeyFrame());
        ASSERT_TRUE(session.pump([&] { return session.receiver.keyFrames() > before; }, 20s)) << "no key frame came";
        const int waited = session.receiver.framesDecoded() - framesBefore;
        EXPECT_LE(waited, kMaxFramesToKeyFrame);
        // Quiet again before the next request: one request, one key frame.
        const int after = session.receiver.keyFrames();
        const int framesAfter = session.receiver.framesDecoded();
        ASSERT_TRUE(session.pump([&] { return session.receiver.framesDecoded() >= framesAfter + 30; }));
        EXPECT_EQ(session.receiver.keyFrames(), after);
    }
}

// A still screen is not encoded again at the capture's rate: the sender passes a repeat of the
// same picture on once per refresh interval, so the phone still decodes frames (its view receipts
// need a rising count) at a fraction of the cost; a change goes on at once, never held back as a
// repeat. A repeat is not scaled again either: the scaler's output for the picture goes to the
// encoder once more, until the picture or the target size changes. The sender paces by a clock the
// test steps a frame's time per push, so its every decision follows the pushes, not the machine's
// speed; the verdicts are the sender's own counts.
TEST(RtcLoopback, AStillPictureIsEncodedAtTheRefreshRateAndAChangeAtOnce)
{
    useLoopbackOnly();
    constexpr int kWidth = 1280, kHeight = 720, kCw = kWidth / 2, kCh = kHeight / 2;
    // Just over a frame at the 30 frames/s cap, which so admits every push: three steps make a
    // refresh interval, so of a still picture's repeats every third goes on.
    constexpr std::int64_t kStep = 33'334;
    static_assert(3 * kStep >= rtc::kUnchangedRefreshMicros && 2 * kStep < rtc::kUnchangedRefreshMicros);
    auto clock = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    auto publication = rtc::LocalMediaRegistry::instance().publishVideo([] { return true; }, [clock] { return clock->load(); });
    ASSERT_TRUE(publication.source);
    LoopbackSession session;
    session.open(publication.streamId, publication.trackId, kWidth, kHeight, encoding(2.0, 1'000'000));
    auto counted = [&](const char* key) {
        auto report = session.outboundVideo();
        return report && report->values.contains(key) ? report->values[key].get<std::int64_t>() : std::int64_t{-1};
    };
    auto encoded = [&] { return counted("framesEncoded"); };
    auto scaled = [&] { return counted("framesScaled"); };
    auto heldBack = [&] { return counted("framesHeldBack"); };

    // Picture n: vertical stripes moved n × 8 pixels; no two pictures in a row are the same.
    std::vector<std::uint8_t> y(static_cast<std::size_t>(kWidth) * kHeight), u(static_cast<std::size_t>(kCw) * kCh, 90),
        v(u.size(), 160);
    int pushes = 0;
    auto push = [&](int picture) {
        for (int col = 0; col < kWidth; ++col)
            y[static_cast<std::size_t>(col)] = static_cast<std::uint8_t>(((col + picture * 8) / 32 % 2) ? 220 : 30);
        for (int row = 1; row < kHeight; ++row)
            std::copy_n(y.begin(), kWidth, y.begin() + static_cast<std::ptrdiff_t>(row) * kWidth);
        clock->fetch_add(kStep);
        EXPECT_TRUE(publication.source->pushI420(kWidth, kHeight, y.data(), kWidth, u.data(), kCw, v.data(), kCw));
        ++pushes;
        // Room for the streaming threads and the receiver; no verdict rests on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    // Whether the sender held back the push `push(picture)` makes.
    auto pushWasHeld = [&](int picture) {
        const std::int64_t before = heldBack();
        push(picture);
        return heldBack() > before;
    };

    int picture = 0;
    ASSERT_TRUE(session.pump([&] {
        push(picture++);
        return session.reached(rtc::PeerConnectionState::connected) && session.receiver.framesDecoded() >= 10;
    })) << "no frames decoded";
    EXPECT_EQ(session.receiver.lastSize(), (rtc::FrameSize{640, 360}));
    EXPECT_EQ(heldBack(), 0) << "a changed picture was held back as a repeat";

    // Still from here on. The sender's queue and the frame being encoded hold at most
    // kSenderQueueFrames + 1 moving frames; once more than that were encoded, a still one was too.
    const int still = picture++;
    const std::int64_t encodedAtSwitch = encoded();
    ASSERT_TRUE(session.pump([&] {
        push(still);
        return encoded() > encodedAtSwitch + rtc::kSenderQueueFrames + 1;
    })) << "the still picture was never encoded";
    // Counted from a repeat that went on: the next two are held back, the third goes on, and so on.
    ASSERT_TRUE(session.pump([&] { return !pushWasHeld(still); })) << "no repeat went on";
    const std::int64_t heldAtStill = heldBack();
    const std::int64_t encodedAtStill = encoded();
    const std::int64_t scaledAtStill = scaled();
    const int decodedAtStill = session.receiver.framesDecoded();
    constexpr int kStillPushes = 90;
    for (int n = 0; n < kStillPushes; ++n) {
        push(still);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(heldBack() - heldAtStill, kStillPushes * 2 / 3) << "the repeats went on at another rate";
    // The phone goes on decoding the repeats that went on...
    EXPECT_TRUE(session.pump([&] { return session.receiver.framesDecoded() > decodedAtStill; }))
        << "no repeat of the still picture reached the phone";
    // ...which were never more than the sender passed on (and the few queued before the count began).
    EXPECT_LE(encoded() - encodedAtStill, kStillPushes / 3 + rtc::kSenderQueueFrames + 1);
    // The picture was scaled once, when it was new, before the count began.
    ASSERT_GE(scaledAtStill, 10);
    EXPECT_EQ(scaled(), scaledAtStill) << encoded() - encodedAtStill << " repeats encoded";

    // A new size while the picture stays: the repeats come at the new size, scaled once more.
    {
        auto senders = runTask(session.connection->getSenders());
        ASSERT_EQ(senders.size(), 1u);
        rtc::RtpParameters p = senders.front()->parameters();
        p.encodings.front().scaleResolutionDownBy = 4.0;
        ASSERT_TRUE(runTask(senders.front()->setParameters(p)));
        const std::int64_t scaledBefore = scaled();
        ASSERT_TRUE(session.pump([&] {
            push(still);
            return session.receiver.lastSize() == rtc::FrameSize{320, 180};
        })) << "the still picture never came at its new size";
        EXPECT_EQ(scaled(), scaledBefore + 1);
    }

    // Moving again: every pushed picture differs, and the refresh gate holds none of them back.
    const std::int64_t heldAtMove = heldBack();
    const std::int64_t scaledAtMove = scaled();
    // Repeats still queued go through before the first change is scaled (one streaming thread
    // scales and encodes in order); from then on every frame encoded is a changed picture.
    ASSERT_TRUE(session.pump([&] {
        push(picture++);
        return scaled() > scaledAtMove;
    })) << "the change was never scaled";
    // Frames flow on the streaming threads meanwhile, so each count is read once and the encoded
    // one first (a frame is scaled before it is encoded).
    const std::int64_t encodedAtMove = encoded();
    const std::int64_t scaledMovingFrom = scaled();
    ASSERT_TRUE(session.pump([&] {
        push(picture++);
        return encoded() >= encodedAtMove + 30;
    })) << "the change was never sent";
    const std::int64_t encodedMoving = encoded() - encodedAtMove;
    const std::int64_t scaledMoving = scaled() - scaledMovingFrom;
    EXPECT_EQ(heldBack(), heldAtMove) << "the refresh gate held back a changed picture";
    // Every changed picture is scaled; only the one being encoded when the count began may not
    // have been scaled since.
    EXPECT_GE(scaledMoving, encodedMoving - 1) << "a changed picture was taken for a repeat";
    rtc::LocalMediaRegistry::instance().withdraw(publication.streamId, publication.trackId);
}

// A share pushes a new picture every frame, megabytes each: once the encoder lets the earlier ones
// go, each is copied into a buffer the source already has. Fresh memory costs a page fault a page
// when first written, which on a busy computer made the capture thread miss its frame deadline.
// Counted in the pushing thread's own minor page faults, which no load changes.
TEST(RtcLoopback, ChangedPicturesAreCopiedIntoBuffersTheSourceAlreadyHas)
{
    useLoopbackOnly();
    constexpr int kWidth = 1280, kHeight = 720, kCw = (kWidth + 1) / 2, kCh = (kHeight + 1) / 2;
    auto publication = rtc::LocalMediaRegistry::instance().publishVideo([] { return true; });
    LoopbackSession session;
    session.open(publication.streamId, publication.trackId, kWidth, kHeight, encoding(1.0));
    std::vector<std::uint8_t> y(static_cast<std::size_t>(kWidth) * kHeight), u(static_cast<std::size_t>(kCw) * kCh),
        v(u.size(), 128);
    int pushes = 0;
    long faults = 0;
    auto push = [&] {
        std::fill(y.begin(), y.end(), static_cast<std::uint8_t>(pushes)); // every picture differs
        std::fill(u.begin(), u.end(), static_cast<std::uint8_t>(255 - pushes));
        const long before = threadMinorFaults();
        EXPECT_TRUE(publication.source->pushI420(kWidth, kHeight, y.data(), kWidth, u.data(), kCw, v.data(), kCw));
        faults += threadMinorFaults() - before;
        ++pushes;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    };
    ASSERT_TRUE(session.pump([&] {
        push();
        return session.reached(rtc::PeerConnectionState::connected) && session.receiver.framesDecoded() >= 10;
    })) << "no frames decoded";
    // The frames in flight have their buffers by now; from here on the pool only lends them again.
    faults = 0;
    const int counted = pushes + 60;
    ASSERT_TRUE(session.pump([&] {
        push();
        return pushes >= counted;
    }));
    // A fresh buffer every push costs more than a picture's pages each time (60 pushes: about 75
    // pictures' worth). A buffer the encoder still reads stays out of the pool until it is let go
    // and then goes back whole, so however far the encoder lags on a busy machine the pool grows
    // only to the frames in flight at once, which the sender's leaky queue bounds: fewer than
    // three pictures' worth in all, most of it the pool's growth when the encoder first lags.
    const long picturePages = static_cast<long>(y.size() + u.size() + v.size()) / 4096;
    EXPECT_LT(faults, 3 * picturePages)
        << "page faults of 60 pushes of changed pictures; one picture is " << picturePages << " pages";
    rtc::LocalMediaRegistry::instance().withdraw(publication.streamId, publication.trackId);
}

TEST(RtcLoopback, NewParametersRescaleTheRunningVideoAndBadOnesAreRefused)
{
    useLoopbackOnly();
    PublishedTrack published(1280, 720);
    LoopbackSession session;
    session.open(published.publication.streamId, published.publication.trackId, 1280, 720, encoding(1.0));
    ASSERT_TRUE(session.pump([&] { return session.receiver.framesDecoded() >= 5; }));
    EXPECT_EQ(session.receiver.lastSize(), (rtc::FrameSize{1280, 720}));

    auto senders = runTask(session.connection->getSenders());
    ASSERT_EQ(senders.size(), 1u);
    auto sender = senders.front();
    ASSERT_TRUE(sender->track());
    EXPECT_EQ(sender->track()->id(), published.publication.trackId);

    auto refused = [&](std::vector<rtc::RtpEncodingParameters> encodings) {
        rtc::RtpParameters p = sender->parameters();
        p.encodings = std::move(encodings);
        return !runTask(sender->setParameters(p));
    };
    auto tooBig = encoding(65);
    auto noRate = encoding(1);
    noRate.maxBitrate = 0;
    auto paused = encoding(1);
    paused.active = false;
    EXPECT_TRUE(refused({}));
    EXPECT_TRUE(refused({encoding(1), encoding(2)}));
    EXPECT_TRUE(refused({encoding(0.9)}));
    EXPECT_TRUE(refused({tooBig}));
    EXPECT_TRUE(refused({noRate}));
    EXPECT_TRUE(refused({paused}));
    EXPECT_EQ(sender->parameters().encodings.front().scaleResolutionDownBy, 1.0) << "a refused set changed the sender";

    rtc::RtpParameters p = sender->parameters();
    p.degradationPreference = rtc::DegradationPreference::maintainResolution;
    p.encodings.front().scaleResolutionDownBy = 2.0;
    ASSERT_TRUE(runTask(sender->setParameters(p)));
    EXPECT_EQ(sender->parameters(), p);
    ASSERT_TRUE(session.pump([&] { return session.receiver.lastSize() == rtc::FrameSize{640, 360}; }))
        << "the receiver never saw the smaller frames";
    ASSERT_TRUE(session.pump([&] {
        auto report = session.outboundVideo();
        return report && report->values.value("frameWidth", 0) == 640 && report->values.value("frameHeight", 0) == 360;
    }));
}

TEST(RtcLoopback, AForgedAnswerFingerprintFailsTheConnectionWithoutMedia)
{
    useLoopbackOnly();
    PublishedTrack published(640, 360);
    LoopbackSession session;
    session.open(published.publication.streamId, published.publication.trackId, 640, 360, encoding(1.0), true);
    ASSERT_TRUE(session.pump([&] { return session.reached(rtc::PeerConnectionState::failed); }))
        << "a DTLS peer with another certificate was accepted";
    EXPECT_FALSE(session.reached(rtc::PeerConnectionState::connected));
    // The frames keep coming from the capture side; none may reach the phone.
    pumpFor(1500ms);
    EXPECT_EQ(session.receiver.framesDecoded(), 0);
    auto report = session.outboundVideo();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->values["framesEncoded"], 0);
    EXPECT_GT(published.publication.source->framesPushed(), 0u);
}

TEST(RtcLoopback, ACloseDropsEveryLateCallbackAndSettlesPendingWork)
{
    useLoopbackOnly();
    PublishedTrack published(320, 180);
    const int baseline = rtc::livePeerConnectionCount();
    const int socketsBefore = openUdpSockets();
    auto connection = runTask(rtc::createVideoOnlyPeerConnection());
    int calls = 0;
    rtc::PeerConnection::Events events;
    events.onConnectionState = [&](rtc::PeerConnectionState) { ++calls; };
    events.onIceConnectionState = [&](rtc::IceConnectionState) { ++calls; };
    events.onIceCandidate = [&](const rtc::IceCandidate&) { ++calls; };
    connection->setEvents(events);
    auto stream = rtc::quenloNativeStream(
        streamDescription(published.publication.streamId, published.publication.trackId, 320, 180));
    runTask(connection->addTransceiver(stream->getVideoTracks().front(),
                                       {rtc::TransceiverDirection::sendOnly, {stream}, {encoding(1)}}));
    auto offer = runTask(connection->createOffer(Json::object()));
    runTask(connection->setLocalDescription(offer));
    ASSERT_TRUE(pumpUntil([&] { return openUdpSockets() > socketsBefore; }, 5s)) << "no ICE socket was opened";
    // Gathering has begun on the native side; a statistics request is in flight when the
    // connection closes, in the same turn of the loop.
    const int callsBeforeClose = calls;
    std::optional<std::string> statsError;
    auto stats = [&]() -> QCoro::Task<void> {
        try {
            auto getStatsTask = connection->getStats();
            co_await std::move(getStatsTask);
        } catch (const rtc::RtcError& e) {
            statsError = e.what();
        }
    };
    auto pending = stats();
    runTask(connection->close());
    pumpFor(1500ms);
    EXPECT_EQ(calls, callsBeforeClose) << "a callback ran after close";
    EXPECT_EQ(statsError, std::optional<std::string>("Peer connection closed"));
    EXPECT_EQ(connection->connectionState(), rtc::PeerConnectionState::closed);
    EXPECT_THROW(runTask(connection->createOffer(Json::object())), rtc::RtcError);
    EXPECT_THROW(runTask(connection->getStats()), rtc::RtcError);
    runTask(connection->dispose());
    EXPECT_EQ(rtc::livePeerConnectionCount(), baseline);
    // The native pipeline itself is gone too: its ICE agent closed the sockets it gathered on.
    connection.reset();
    EXPECT_TRUE(pumpUntil([&] { return openUdpSockets() == socketsBefore; }, 5s))
        << openUdpSockets() << " UDP sockets open, " << socketsBefore << " before";
}

// ---- The host's shared instance -----------------------------------------------------------------

TEST(RtcSharedInstance, FramesTheCoordinatorPublishesReachAPeerUntilWithdrawn)
{
    useLoopbackOnly();
    host::RtcSharedInstance instance;
    auto published = instance.PublishLocalVideo(true, [] { return true; });
    ASSERT_TRUE(published.publication && published.publication->sink);
    EXPECT_FALSE(published.streamId.empty());
    EXPECT_NE(published.streamId, published.trackId);
    EXPECT_TRUE(instance.IsLocalTrackLive(published.trackId));
    EXPECT_FALSE(instance.IsLocalTrackLive("quenlo-video-unknown"));

    auto sink = published.publication->sink;
    FramePusher pusher(
        [sink](int w, int h, const auto& y, const auto& u, const auto& v) {
            const int cw = (w + 1) / 2;
            auto frame = host::RtcVideoFrame::Create(w, h, y.data(), w, u.data(), cw, v.data(), cw);
            try {
                sink->OnFrame(frame);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        2560, 1440);
    {
        LoopbackSession session;
        // A 2560 × 1440 monitor under the balanced preset: the sender halves it.
        session.open(published.streamId, published.trackId, 2560, 1440, encoding(2.0));
        ASSERT_TRUE(session.pump([&] { return session.receiver.framesDecoded() >= 5; }));
        EXPECT_EQ(session.receiver.lastSize(), (rtc::FrameSize{1280, 720}));
    }
    EXPECT_EQ(pusher.refused(), 0);
    EXPECT_TRUE(instance.WithdrawLocalStream(published.streamId, published.trackId));
    EXPECT_FALSE(instance.IsLocalTrackLive(published.trackId));
    EXPECT_FALSE(instance.WithdrawLocalStream(published.streamId, published.trackId));
    // After the withdrawal the sink refuses, which ends the coordinator's frame session.
    ASSERT_TRUE(pumpUntil([&] { return pusher.refused() > 0; }, 5s));
}

// ---- Logging ------------------------------------------------------------------------------------

TEST(RtcLogCap, DISABLED_ChildSessionAtFullDebug)
{
    if (!isChildRun("logcap"))
        GTEST_SKIP() << "runs as a child of RtcLogCap.FullDebugWritesNoKeysNorDetailedMediaLines";
    useLoopbackOnly();
    PublishedTrack published(320, 180);
    LoopbackSession session;
    session.open(published.publication.streamId, published.publication.trackId, 320, 180, encoding(1.0));
    ASSERT_TRUE(session.pump([&] { return session.receiver.framesDecoded() >= 5; }, 120s));
}

// Runs the child's session with GST_DEBUG set to `gstDebug`, GStreamer's log going to `logPath`.
void runLoggedSession(const QString& logPath, const QString& gstDebug, bool glibDebug, QByteArray* output)
{
    QProcessEnvironment extra;
    extra.insert("GST_DEBUG", gstDebug);
    extra.insert("GST_DEBUG_FILE", logPath);
    extra.insert("GST_DEBUG_NO_COLOR", "1");
    if (glibDebug)
        extra.insert("G_MESSAGES_DEBUG", "all");
    ASSERT_EQ(runChild("RtcLogCap.DISABLED_ChildSessionAtFullDebug", "logcap", extra, output), 0)
        << withoutGLibDebug(*output).right(6000).toStdString();
}

TEST(RtcLogCap, FullDebugWritesNoKeysNorDetailedMediaLines)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString logPath = dir.filePath("gst.log");
    QByteArray output;
    ASSERT_NO_FATAL_FAILURE(runLoggedSession(logPath, "*:9", true, &output));

    const auto scan = scanGstLog(logPath);
    ASSERT_TRUE(scan);
    // Full debugging really was on for everything else.
    EXPECT_GT(scan->detailedElsewhere, 1000u) << scan->lines << " lines";
    EXPECT_TRUE(scan->findings.empty()) << scan->findings.size()
                                        << " lines broke the cap, first: " << scan->findings.front();
    // GLib's own debug messages of libnice stay silent too.
    EXPECT_FALSE(output.contains("libnice-DEBUG")) << "libnice wrote debug messages";
    // Gathering never goes looking for a router to open ports on: no UPnP discovery ran.
    EXPECT_FALSE(output.contains("gssdp") || output.contains("gupnp")) << "the ICE agent searched for a UPnP router";
}

// Without GST_DEBUG a share writes nothing of GStreamer's: the cap only ever lowers a category's
// threshold, so the media categories' harmless warnings (webrtcbin's "missing ssrc" on every offer)
// do not reach the user's terminal.
TEST(RtcLogCap, WithoutDebuggingASessionWritesNoGStreamerLines)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString logPath = dir.filePath("gst.log");
    QByteArray output;
    ASSERT_NO_FATAL_FAILURE(runLoggedSession(logPath, "", false, &output));
    QFile log(logPath);
    const QByteArray written = log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    EXPECT_TRUE(written.isEmpty()) << "GStreamer wrote " << written.count('\n') << " lines, the first: "
                                   << written.left(written.indexOf('\n')).toStdString();
}

// GStreamer's threads log through the cap for as long as they run, also while the process exits
// and its static objects are destroyed: a thread that logs at full debug across the child's exit
// must find the cap's patterns still there (the process used to report a use after free, and with
// the leak check running at exit the two could lock each other up for good).
TEST(RtcLogCap, DISABLED_ChildLogsWhileItExits)
{
    if (!isChildRun("logexit"))
        GTEST_SKIP() << "runs as a child of RtcLogCap.GStreamerThreadsLogThroughTheCapUntilTheProcessIsGone";
    useLoopbackOnly();
    runTask(rtc::initializeVideoOnlyWebRtc(), 60s);
    static GstDebugCategory* category = nullptr;
    GST_DEBUG_CATEGORY_INIT(category, "quenlologexit", 0, "logs across the process's exit");
    // Outlives the test body, as the thread does.
    static std::atomic<bool> logging{false};
    std::thread([] {
        // About as often as a pipeline's clock thread logs at full debug.
        for (;;) {
            GST_CAT_LOG(category, "still logging");
            logging.store(true);
            std::this_thread::sleep_for(1ms);
        }
    }).detach();
    while (!logging.load())
        std::this_thread::yield();
    // Exits with the thread still logging.
}

TEST(RtcLogCap, GStreamerThreadsLogThroughTheCapUntilTheProcessIsGone)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcessEnvironment extra;
    extra.insert("GST_DEBUG", "quenlologexit:9");
    extra.insert("GST_DEBUG_FILE", dir.filePath("gst.log"));
    for (int run = 0; run < 5; ++run) {
        QByteArray output;
        // A child whose exit locked up is killed and gives -1.
        ASSERT_EQ(runChild("RtcLogCap.DISABLED_ChildLogsWhileItExits", "logexit", extra, &output), 0)
            << "run " << run << ": " << withoutGLibDebug(output).right(3000).toStdString();
    }
}

} // namespace
} // namespace quenlo::test
