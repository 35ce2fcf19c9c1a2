// The screen peer against a scripted peer connection: the order of its operations, the messages it
// sends, how every failure maps to one error value, the 8-second start limit, the candidate and
// operation queues, the statistics that report encoded frames and steer the video budget, and the
// fixed release order of close.
#include "core/errors.h"
#include "core/random_id.h"
#include "fakes/fake_peer_connection.h"
#include "remote/remote_peer.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenlo::test {
namespace {

using remote::RemotePeer;
using remote::RemotePeerError;
using remote::RemotePeerState;
using remote::VideoQuality;
using State = rtc::PeerConnectionState;

constexpr std::int64_t kPeerMs = 1000;

// Runs a task that has already finished (everything here completes inline unless held at a gate).
template <typename T>
T done(QCoro::Task<T> task)
{
    return runTask(std::move(task), std::chrono::milliseconds(2000));
}

Json answerMessage(const std::string& mid = "0")
{
    return Json{{"type", "answer"}, {"sdp", fakeVideoAnswer(mid)}};
}

Json iceMessage(const std::string& candidate, Json mid = "0", Json index = 0)
{
    return Json{{"type", "ice"}, {"candidate", candidate}, {"sdpMid", mid}, {"sdpMLineIndex", index}};
}

std::string hostCandidate(int port)
{
    return "candidate:1 1 UDP 2015363327 127.0.0.1 " + std::to_string(port) + " typ host";
}

struct PeerRig {
    FakeClock clock;
    FakeConnectionFactory factory;
    std::shared_ptr<FakeRtcJournal> journal = factory.journal;
    std::string epoch = randomId();
    VideoQuality quality = VideoQuality::balanced;

    std::vector<Json> sent;
    bool sendAnswers = true;
    bool sendThrows = false;
    std::vector<std::pair<std::string, std::int64_t>> frames;
    std::vector<std::string> stopped;
    std::vector<RemotePeerState> states;
    bool releaseFails = false;
    std::function<void()> onStopped;
    std::function<void()> onChanged;
    std::unique_ptr<RemotePeer> peer;

    PeerRig() { make(); }

    void make()
    {
        RemotePeer::Callbacks callbacks;
        callbacks.send = [this](const Json& message) {
            if (sendThrows)
                throw std::runtime_error("line closed");
            sent.push_back(message);
            return sendAnswers;
        };
        callbacks.connectionFactory = [this] { return factory.create(); };
        callbacks.frames = [this](const std::string& e, std::int64_t n) { frames.emplace_back(e, n); };
        callbacks.stopped = [this](const std::string& e) {
            stopped.push_back(e);
            if (onStopped)
                onStopped();
        };
        callbacks.releaseCapture = [this]() -> QCoro::Task<void> {
            journal->entries.push_back(releaseFails ? "releaseCapture failed" : "releaseCapture");
            if (releaseFails)
                throw StateError("Capture cleanup pending");
            co_return;
        };
        callbacks.changed = [this] {
            states.push_back(peer->state());
            if (onChanged)
                onChanged();
        };
        peer = std::make_unique<RemotePeer>("phone-1", epoch, quality, std::move(callbacks), clock);
    }

    FakePeerConnection& connection() { return factory.last(); }

    bool start(std::shared_ptr<rtc::MediaStream> stream = FakeStream::video())
    {
        return done(peer->start(std::move(stream)));
    }
    bool receive(const Json& message) { return done(peer->receive(message)); }
    bool close() { return done(peer->close()); }

    // Started, answered and connected: the state the statistics tests begin in.
    void connect()
    {
        ASSERT_TRUE(start());
        ASSERT_TRUE(receive(answerMessage()));
        connection().fireState(State::connected);
        ASSERT_EQ(peer->state(), RemotePeerState::connected);
    }

    std::vector<Json> sentOfType(const std::string& type) const
    {
        std::vector<Json> out;
        for (const auto& m : sent)
            if (m.at("type") == type)
                out.push_back(m);
        return out;
    }

    void expectFailed(RemotePeerError error, const std::string& why)
    {
        EXPECT_EQ(peer->state(), RemotePeerState::failed) << why;
        EXPECT_EQ(peer->failure(), error) << why;
        EXPECT_EQ(stopped.size(), 1u) << why;
        EXPECT_TRUE(peer->closed()) << why;
    }
};

rtc::StatsReport outbound(Json values)
{
    return rtc::StatsReport{"RTCOutboundRTPVideoStream_1", "outbound-rtp", std::move(values)};
}

TEST(RemotePeerTest, RefusesABadScope)
{
    FakeClock clock;
    const std::string epoch = randomId();
    struct Case {
        const char* name;
        std::string session;
        std::string epoch;
    };
    const Case cases[] = {
        {"empty session", "", epoch},
        {"129 units", std::string(129, 'p'), epoch},
        {"a control character", "phone\x1f", epoch},
        {"DEL", "phone\x7f", epoch},
        {"an upper-case epoch", "phone", std::string(48, 'A')},
        {"a short epoch", "phone", std::string(47, 'a')},
    };
    for (const auto& c : cases) {
        try {
            RemotePeer peer(c.session, c.epoch, VideoQuality::balanced, {}, clock);
            ADD_FAILURE() << c.name;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid media scope") << c.name;
        }
    }
    // 128 UTF-16 units, each "ş" two bytes of UTF-8 but one unit.
    std::string turkish;
    for (int i = 0; i < 128; ++i)
        turkish += "ş";
    EXPECT_NO_THROW(RemotePeer(turkish, epoch, VideoQuality::balanced, {}, clock));
}

TEST(RemotePeerTest, OffersTheOneVideoTrackSendOnlyAndConnectsWithThePresetOnTheSender)
{
    PeerRig rig;
    rig.quality = VideoQuality::balanced;
    rig.make();
    auto stream = FakeStream::video("screen-track", Json{{"width", 2560}, {"height", 1440}});
    ASSERT_TRUE(rig.start(stream));

    auto& pc = rig.connection();
    ASSERT_TRUE(pc.transceiver);
    EXPECT_EQ(pc.transceiverTrack->id(), "screen-track");
    EXPECT_EQ(pc.transceiver->direction, rtc::TransceiverDirection::sendOnly);
    ASSERT_EQ(pc.transceiver->streams.size(), 1u);
    EXPECT_EQ(pc.transceiver->streams.front(), stream);
    ASSERT_EQ(pc.transceiver->sendEncodings.size(), 1u);
    rtc::RtpEncodingParameters expectedEncoding;
    expectedEncoding.active = true;
    expectedEncoding.maxBitrate = 3'000'000;
    expectedEncoding.maxFramerate = 30;
    expectedEncoding.numTemporalLayers = 1;
    expectedEncoding.scaleResolutionDownBy = 2.0;
    expectedEncoding.priority = "low";
    EXPECT_EQ(pc.transceiver->sendEncodings.front(), expectedEncoding);
    EXPECT_EQ(pc.offerConstraints.dump(),
              R"({"mandatory":{"OfferToReceiveAudio":false,"OfferToReceiveVideo":false},"optional":[]})");
    ASSERT_TRUE(pc.local);
    EXPECT_EQ(pc.local->sdp, fakeVideoOffer());
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0], (Json{{"type", "offer"}, {"sdp", fakeVideoOffer()}}));
    EXPECT_EQ(rig.peer->mediaId(), "0");
    EXPECT_EQ(rig.peer->state(), RemotePeerState::negotiating);

    // The computer's candidates go out as they come; the phone's answer and candidates go in.
    pc.fireCandidate(rtc::IceCandidate{hostCandidate(5000), "0", 0});
    pc.fireCandidate(rtc::IceCandidate{"", std::nullopt, std::nullopt});
    ASSERT_EQ(rig.sentOfType("ice").size(), 2u);
    EXPECT_EQ(rig.sentOfType("ice")[0], iceMessage(hostCandidate(5000)));
    EXPECT_EQ(rig.sentOfType("ice")[1], iceMessage("", nullptr, nullptr));
    ASSERT_TRUE(rig.receive(answerMessage()));
    ASSERT_TRUE(pc.remote);
    EXPECT_EQ(pc.remote->type, "answer");
    ASSERT_TRUE(rig.receive(iceMessage(hostCandidate(6000))));
    ASSERT_EQ(pc.candidates.size(), 1u);
    EXPECT_EQ(pc.candidates[0].candidate, hostCandidate(6000));
    EXPECT_EQ(rig.peer->state(), RemotePeerState::negotiating) << "not before ICE and DTLS connect";

    pc.fireState(State::connecting);
    EXPECT_EQ(rig.peer->state(), RemotePeerState::negotiating);
    pc.fireState(State::connected);
    EXPECT_EQ(rig.peer->state(), RemotePeerState::connected);
    const auto set = pc.parametersSet();
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].degradationPreference, rtc::DegradationPreference::maintainResolution);
    ASSERT_EQ(set[0].encodings.size(), 1u);
    EXPECT_EQ(set[0].encodings[0].maxBitrate, 3'000'000);
    EXPECT_EQ(set[0].encodings[0].maxFramerate, 30);
    EXPECT_EQ(set[0].encodings[0].scaleResolutionDownBy, 2.0);
    EXPECT_EQ(rig.peer->scale(), 2.0);

    const std::vector<RemotePeerState> expected = {RemotePeerState::starting, RemotePeerState::negotiating,
                                                   RemotePeerState::connected};
    EXPECT_EQ(rig.states, expected);
    rig.clock.advance(10 * 1000 * kPeerMs);
    EXPECT_EQ(rig.peer->state(), RemotePeerState::connected) << "the start limit ended at connected";
    EXPECT_EQ(rig.journal->count("create"), 1u);
}

TEST(RemotePeerTest, ConnectedNeedsTheAnswerTheTransportAndTheEncodingInAnyOrder)
{
    // The transport may connect before the answer's processing has finished.
    PeerRig rig;
    ASSERT_TRUE(rig.start());
    rig.connection().fireState(State::connected);
    EXPECT_EQ(rig.peer->state(), RemotePeerState::negotiating);
    EXPECT_TRUE(rig.connection().parametersSet().empty());
    ASSERT_TRUE(rig.receive(answerMessage()));
    EXPECT_EQ(rig.peer->state(), RemotePeerState::connected);
    EXPECT_EQ(rig.connection().parametersSet().size(), 1u);

    // While the sender takes its parameters the peer is not yet connected.
    PeerRig held;
    held.journal->hold("setParameters");
    ASSERT_TRUE(held.start());
    ASSERT_TRUE(held.receive(answerMessage()));
    held.connection().fireState(State::connected);
    EXPECT_EQ(held.peer->state(), RemotePeerState::negotiating);
    held.connection().fireState(State::connected);
    held.journal->open("setParameters");
    EXPECT_EQ(held.peer->state(), RemotePeerState::connected);
    EXPECT_EQ(held.connection().parametersSet().size(), 1u) << "the encoding is applied once";
}

TEST(RemotePeerTest, AStreamOtherThanOneVideoTrackFailsBeforeAnyConnection)
{
    struct Case {
        const char* name;
        std::function<void(FakeStream&)> shape;
    };
    const Case cases[] = {
        {"an audio track too", [](FakeStream& s) { s.audios.push_back(std::make_shared<FakeTrack>("audio", "mic")); }},
        {"two video tracks", [](FakeStream& s) { s.videos.push_back(std::make_shared<FakeTrack>("video", "v2")); }},
        {"no track", [](FakeStream& s) { s.videos.clear(); }},
        {"a video track of kind audio",
         [](FakeStream& s) { s.videos = {std::make_shared<FakeTrack>("audio", "odd")}; }},
        {"an unreadable stream", [](FakeStream& s) { s.readFails = true; }},
    };
    for (const auto& c : cases) {
        PeerRig rig;
        auto stream = FakeStream::video();
        c.shape(*stream);
        EXPECT_FALSE(rig.start(stream)) << c.name;
        rig.expectFailed(RemotePeerError::stream, c.name);
        EXPECT_EQ(rig.journal->count("create"), 0u) << c.name;
        EXPECT_TRUE(rig.sent.empty()) << c.name;
        EXPECT_EQ(rig.journal->count("releaseCapture"), 1u) << c.name << ": the failure closed and released";
    }
    PeerRig none;
    EXPECT_FALSE(none.start(nullptr));
    none.expectFailed(RemotePeerError::stream, "no stream");
}

TEST(RemotePeerTest, StartsOnceAndNeverAfterClose)
{
    PeerRig rig;
    ASSERT_TRUE(rig.start());
    EXPECT_FALSE(rig.start()) << "a second start";
    EXPECT_EQ(rig.journal->count("create"), 1u);
    EXPECT_EQ(rig.peer->failure(), std::nullopt);

    PeerRig closed;
    EXPECT_TRUE(closed.close());
    EXPECT_FALSE(closed.start());
    EXPECT_EQ(closed.journal->count("create"), 0u);
    EXPECT_EQ(closed.peer->state(), RemotePeerState::closed);
}

TEST(RemotePeerTest, UnreadableTrackSettingsGiveScaleOne)
{
    PeerRig rig;
    auto stream = FakeStream::video("screen-track", Json{{"width", 3840}, {"height", 2160}});
    std::static_pointer_cast<FakeTrack>(stream->videos.front())->settingsFail = true;
    ASSERT_TRUE(rig.start(stream));
    EXPECT_EQ(rig.connection().transceiver->sendEncodings.front().scaleResolutionDownBy, 1.0);
}

TEST(RemotePeerTest, OwnWebRtcFailuresDuringStartAreNative)
{
    struct Case {
        const char* name;
        std::function<void(PeerRig&)> script;
    };
    const Case cases[] = {
        {"creation", [](PeerRig& r) { r.journal->failing.insert("create"); }},
        {"transceiver", [](PeerRig& r) { r.journal->failing.insert("addTransceiver"); }},
        {"offer", [](PeerRig& r) { r.journal->failing.insert("createOffer"); }},
        {"local description", [](PeerRig& r) { r.journal->failing.insert("setLocalDescription"); }},
        {"an answer for an offer",
         [](PeerRig& r) { r.factory.script = [](FakePeerConnection& pc) { pc.offer.type = "answer"; }; }},
        {"an empty offer", [](PeerRig& r) { r.factory.script = [](FakePeerConnection& pc) { pc.offer.sdp.clear(); }; }},
        {"an offer with audio",
         [](PeerRig& r) {
             r.factory.script = [](FakePeerConnection& pc) {
                 pc.offer.sdp += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\n";
             };
         }},
        {"an offer with SDES keys",
         [](PeerRig& r) {
             r.factory.script = [](FakePeerConnection& pc) {
                 pc.offer.sdp += "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:abcd\r\n";
             };
         }},
    };
    for (const auto& c : cases) {
        PeerRig rig;
        c.script(rig);
        EXPECT_FALSE(rig.start()) << c.name;
        rig.expectFailed(RemotePeerError::native, c.name);
        EXPECT_TRUE(rig.sentOfType("offer").empty()) << c.name;
    }
}

TEST(RemotePeerTest, AMessageThatDidNotGoOutIsATransportFailure)
{
    PeerRig refused;
    refused.sendAnswers = false;
    EXPECT_FALSE(refused.start());
    refused.expectFailed(RemotePeerError::transport, "send answered false");

    PeerRig throwing;
    throwing.sendThrows = true;
    EXPECT_FALSE(throwing.start());
    throwing.expectFailed(RemotePeerError::transport, "send threw");

    // A candidate that cannot go out fails the peer too.
    PeerRig later;
    ASSERT_TRUE(later.start());
    later.sendAnswers = false;
    later.connection().fireCandidate(rtc::IceCandidate{hostCandidate(5000), "0", 0});
    later.expectFailed(RemotePeerError::transport, "candidate refused");
}

TEST(RemotePeerTest, ConnectionStatesThatEndTheTransportFailIt)
{
    const State ending[] = {State::failed, State::disconnected, State::closed};
    for (const auto state : ending) {
        for (const bool afterConnected : {false, true}) {
            PeerRig rig;
            if (afterConnected)
                rig.connect();
            else
                ASSERT_TRUE(rig.start());
            rig.connection().fireState(state);
            rig.expectFailed(RemotePeerError::transport, "state " + std::to_string(static_cast<int>(state)));
        }
    }
}

TEST(RemotePeerTest, ReceiveBeforeStartOrAfterCloseIsRefusedWithoutFailure)
{
    PeerRig rig;
    EXPECT_FALSE(rig.receive(answerMessage()));
    EXPECT_EQ(rig.peer->failure(), std::nullopt);
    EXPECT_EQ(rig.peer->state(), RemotePeerState::idle);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.close());
    EXPECT_FALSE(rig.receive(answerMessage()));
    EXPECT_EQ(rig.peer->failure(), std::nullopt);
    EXPECT_EQ(rig.peer->state(), RemotePeerState::closed);
}

TEST(RemotePeerTest, MessagesThatBreakARuleFailWithProtocol)
{
    struct Case {
        const char* name;
        std::vector<Json> messages; // the last one is refused
    };
    const Case cases[] = {
        {"a second answer", {answerMessage(), answerMessage()}},
        {"an offer from the phone", {Json{{"type", "offer"}, {"sdp", fakeVideoOffer()}}}},
        {"a valid message of another type", {Json{{"type", "frame_probe"}, {"nonce", randomId()}}}},
        {"an invalid media message", {Json{{"type", "answer"}}}},
        {"an unknown type", {Json{{"type", "bye"}}}},
        {"an answer with another media identity", {answerMessage("1")}},
        {"an answer that sends", {Json{{"type", "answer"}, {"sdp", fakeVideoOffer()}}}},
        {"a candidate for a second section", {answerMessage(), iceMessage(hostCandidate(1), "0", 1)}},
        {"a candidate for a second section before the answer", {iceMessage(hostCandidate(1), nullptr, 1)}},
        {"a non-ASCII candidate", {iceMessage("candidate:1 1 UDP 1 127.0.0.1 9 typ host é")}},
        {"a candidate with a control character", {iceMessage("candidate:1 1 UDP 1 127.0.0.1 9 typ\thost")}},
        {"another media identity", {iceMessage(hostCandidate(1), "video7")}},
        {"a media identity of 33 characters", {iceMessage(hostCandidate(1), std::string(33, 'a'), nullptr)}},
        {"no candidate prefix", {iceMessage("1 1 UDP 1 127.0.0.1 9 typ host")}},
        {"a candidate naming no section", {iceMessage(hostCandidate(1), nullptr, nullptr)}},
    };
    for (const auto& c : cases) {
        PeerRig rig;
        ASSERT_TRUE(rig.start()) << c.name;
        for (std::size_t i = 0; i + 1 < c.messages.size(); ++i)
            ASSERT_TRUE(rig.receive(c.messages[i])) << c.name;
        EXPECT_FALSE(rig.receive(c.messages.back())) << c.name;
        rig.expectFailed(RemotePeerError::protocol, c.name);
        EXPECT_EQ(rig.journal->count("close"), 1u) << c.name;
    }
}

TEST(RemotePeerTest, CandidatesBeforeTheAnswerWaitInOrderUpTo64)
{
    PeerRig rig;
    ASSERT_TRUE(rig.start());
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(rig.receive(iceMessage(hostCandidate(10000 + i), i % 2 ? Json("0") : Json(nullptr), 0))) << i;
    ASSERT_TRUE(rig.receive(iceMessage("", nullptr, nullptr))) << "end of candidates is ignored, not queued";
    EXPECT_EQ(rig.peer->queuedCandidates(), 64u);
    EXPECT_TRUE(rig.connection().candidates.empty());
    ASSERT_TRUE(rig.receive(answerMessage()));
    ASSERT_EQ(rig.connection().candidates.size(), 64u);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(rig.connection().candidates[i].candidate, hostCandidate(10000 + i));
    EXPECT_EQ(rig.peer->queuedCandidates(), 0u);
    EXPECT_EQ(rig.peer->failure(), std::nullopt);

    PeerRig full;
    ASSERT_TRUE(full.start());
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(full.receive(iceMessage(hostCandidate(10000 + i))));
    EXPECT_FALSE(full.receive(iceMessage(hostCandidate(20000))));
    full.expectFailed(RemotePeerError::protocol, "65th candidate");
    EXPECT_TRUE(full.connection().candidates.empty());
}

TEST(RemotePeerTest, TheOperationQueueHoldsAtMost64)
{
    PeerRig rig;
    ASSERT_TRUE(rig.start());
    rig.journal->hold("setRemoteDescription");
    std::vector<QCoro::Task<bool>> pending;
    pending.push_back(rig.peer->receive(answerMessage()));
    for (int i = 0; i < 63; ++i)
        pending.push_back(rig.peer->receive(iceMessage(hostCandidate(10000 + i))));
    EXPECT_EQ(rig.peer->queuedOperations(), 64);
    EXPECT_EQ(rig.peer->failure(), std::nullopt);
    EXPECT_FALSE(rig.receive(iceMessage(hostCandidate(30000))));
    rig.expectFailed(RemotePeerError::protocol, "65th operation");
    rig.journal->open("setRemoteDescription");
    for (auto& task : pending)
        EXPECT_FALSE(done(std::move(task))) << "the queue ends false once closed";
    EXPECT_TRUE(rig.connection().candidates.empty());
    EXPECT_EQ(rig.peer->queuedOperations(), 0);
}

TEST(RemotePeerTest, MessagesAreProcessedInArrivalOrder)
{
    PeerRig rig;
    ASSERT_TRUE(rig.start());
    rig.journal->hold("setRemoteDescription");
    auto answering = rig.peer->receive(answerMessage());
    auto first = rig.peer->receive(iceMessage(hostCandidate(1)));
    auto second = rig.peer->receive(iceMessage(hostCandidate(2)));
    EXPECT_TRUE(rig.connection().candidates.empty());
    rig.journal->open("setRemoteDescription");
    EXPECT_TRUE(done(std::move(answering)));
    EXPECT_TRUE(done(std::move(first)));
    EXPECT_TRUE(done(std::move(second)));
    ASSERT_EQ(rig.connection().candidates.size(), 2u);
    EXPECT_EQ(rig.connection().candidates[0].candidate, hostCandidate(1));
    EXPECT_EQ(rig.connection().candidates[1].candidate, hostCandidate(2));
    EXPECT_EQ(rig.peer->queuedCandidates(), 0u) << "they waited in the operation queue, not for the answer";
}

TEST(RemotePeerTest, LocalCandidatesAndPhoneChannelsThatBreakARuleFailWithProtocol)
{
    PeerRig badLocal;
    ASSERT_TRUE(badLocal.start());
    badLocal.connection().fireCandidate(rtc::IceCandidate{hostCandidate(1), "1", 0});
    badLocal.expectFailed(RemotePeerError::protocol, "own candidate for another section");
    EXPECT_TRUE(badLocal.sentOfType("ice").empty());

    PeerRig channel;
    ASSERT_TRUE(channel.start());
    auto opened = channel.connection().fireDataChannel();
    channel.expectFailed(RemotePeerError::protocol, "data channel");
    EXPECT_EQ(opened->closes, 1);

    PeerRig track;
    track.connect();
    track.connection().fireTrack();
    track.expectFailed(RemotePeerError::protocol, "remote track");
}

TEST(RemotePeerTest, ASenderThatDoesNotTakeThePresetFailsWithNative)
{
    struct Case {
        const char* name;
        std::function<void(PeerRig&)> script;
    };
    const Case cases[] = {
        {"parameters refused",
         [](PeerRig& r) { r.factory.script = [](FakePeerConnection& pc) { pc.acceptParameters = false; }; }},
        {"no screen sender",
         [](PeerRig& r) { r.factory.script = [](FakePeerConnection& pc) { pc.screenSenders = 0; }; }},
        {"two screen senders",
         [](PeerRig& r) { r.factory.script = [](FakePeerConnection& pc) { pc.screenSenders = 2; }; }},
        {"two encoding layers",
         [](PeerRig& r) { r.factory.script = [](FakePeerConnection& pc) { pc.encodingLayers = 2; }; }},
        {"senders unreadable", [](PeerRig& r) { r.journal->failing.insert("getSenders"); }},
        {"setting parameters throws", [](PeerRig& r) { r.journal->failing.insert("setParameters"); }},
    };
    for (const auto& c : cases) {
        PeerRig rig;
        c.script(rig);
        ASSERT_TRUE(rig.start()) << c.name;
        ASSERT_TRUE(rig.receive(answerMessage())) << c.name;
        rig.connection().fireState(State::connected);
        rig.expectFailed(RemotePeerError::native, c.name);
        EXPECT_EQ(std::count(rig.states.begin(), rig.states.end(), RemotePeerState::connected), 0) << c.name;
    }
}

TEST(RemotePeerTest, NotConnectedWithin8SecondsIsATimeoutAndCloseStillReleases)
{
    PeerRig rig;
    ASSERT_TRUE(rig.start());
    rig.clock.advance(RemotePeer::kStartTimeoutMicros - 1);
    EXPECT_EQ(rig.peer->state(), RemotePeerState::negotiating);
    rig.clock.advance(1);
    rig.expectFailed(RemotePeerError::timeout, "no answer");
    EXPECT_EQ(rig.journal->count("releaseCapture"), 1u);
    EXPECT_EQ(rig.journal->count("dispose"), 1u);
    EXPECT_TRUE(rig.close()) << "everything was released";
    EXPECT_EQ(rig.stopped.size(), 1u) << "stopped is delivered once";
    EXPECT_EQ(rig.peer->failure(), RemotePeerError::timeout);

    // The answer came, the transport never connected: the same.
    PeerRig silent;
    ASSERT_TRUE(silent.start());
    ASSERT_TRUE(silent.receive(answerMessage()));
    silent.clock.advance(RemotePeer::kStartTimeoutMicros);
    silent.expectFailed(RemotePeerError::timeout, "answer without transport");
}

TEST(RemotePeerTest, StatisticsReportRisingEncodedFrames)
{
    PeerRig rig;
    rig.connect();
    auto& pc = rig.connection();
    struct Sample {
        const char* name;
        std::vector<rtc::StatsReport> reports;
        std::int64_t reported; // 0: frames is not called
    };
    const Sample samples[] = {
        {"no report", {}, 0},
        {"an integer", {outbound({{"kind", "video"}, {"framesEncoded", 5}})}, 5},
        {"the same count again", {outbound({{"kind", "video"}, {"framesEncoded", 5}})}, 0},
        {"a text of digits", {outbound({{"kind", "video"}, {"framesEncoded", "12"}})}, 12},
        {"a whole number", {outbound({{"kind", "video"}, {"framesEncoded", 13.0}})}, 13},
        {"kind from mediaType", {outbound({{"mediaType", "video"}, {"framesEncoded", 14}})}, 14},
        {"the largest of several",
         {outbound({{"kind", "video"}, {"framesEncoded", 20}}), outbound({{"kind", "video"}, {"framesEncoded", 30}}),
          outbound({{"kind", "video"}, {"framesEncoded", 25}})},
         30},
        {"skipped values",
         {outbound({{"kind", "audio"}, {"framesEncoded", 900}}),
          rtc::StatsReport{"in", "inbound-rtp", Json{{"kind", "video"}, {"framesEncoded", 901}}},
          outbound({{"kind", "video"}, {"framesEncoded", "1e3"}}), outbound({{"kind", "video"}, {"framesEncoded", 40.5}}),
          outbound({{"kind", "video"}, {"framesEncoded", -50}}), outbound({{"kind", "video"}, {"framesEncoded", true}}),
          outbound({{"kind", "video"}, {"framesEncoded", 9'007'199'254'740'992LL}}),
          outbound({{"kind", "video"}}), outbound({{"framesEncoded", 903}})},
         0},
        {"2^53 - 1", {outbound({{"kind", "video"}, {"framesEncoded", 9'007'199'254'740'991LL}})}, 9'007'199'254'740'991LL},
    };
    for (const auto& s : samples) {
        pc.stats = s.reports;
        const auto before = rig.frames.size();
        rig.clock.advance(RemotePeer::kStatsIntervalMicros);
        if (s.reported == 0) {
            EXPECT_EQ(rig.frames.size(), before) << s.name;
        } else {
            ASSERT_EQ(rig.frames.size(), before + 1) << s.name;
            EXPECT_EQ(rig.frames.back(), std::make_pair(rig.epoch, s.reported)) << s.name;
        }
        EXPECT_EQ(rig.peer->state(), RemotePeerState::connected) << s.name;
    }
    EXPECT_EQ(rig.journal->count("getStats"), std::size(samples));
}

TEST(RemotePeerTest, StatisticsRunOnlyWhileConnectedAndOneAtATime)
{
    PeerRig rig;
    ASSERT_TRUE(rig.start());
    rig.clock.advance(RemotePeer::kStatsIntervalMicros * 4);
    EXPECT_EQ(rig.journal->count("getStats"), 0u) << "not before connected";
    EXPECT_FALSE(done(rig.peer->sampleFrames()));
    ASSERT_TRUE(rig.receive(answerMessage()));
    rig.connection().fireState(State::connected);

    rig.journal->hold("getStats");
    rig.clock.advance(RemotePeer::kStatsIntervalMicros);
    rig.clock.advance(RemotePeer::kStatsIntervalMicros);
    EXPECT_EQ(rig.journal->count("getStats"), 1u) << "a second reading waits for the first";
    rig.connection().stats = {outbound({{"kind", "video"}, {"framesEncoded", 3}})};
    rig.journal->open("getStats");
    rig.clock.advance(RemotePeer::kStatsIntervalMicros);
    EXPECT_EQ(rig.journal->count("getStats"), 2u);

    ASSERT_TRUE(rig.close());
    rig.clock.advance(RemotePeer::kStatsIntervalMicros * 4);
    EXPECT_EQ(rig.journal->count("getStats"), 2u) << "no reading after close";
}

TEST(RemotePeerTest, AStatisticsFailureIsNative)
{
    PeerRig rig;
    rig.connect();
    rig.journal->failing.insert("getStats");
    rig.clock.advance(RemotePeer::kStatsIntervalMicros);
    rig.expectFailed(RemotePeerError::native, "statistics");
}

TEST(RemotePeerTest, FramesLargerThanThePresetStrengthenTheScaleAndAnEncoderThatIgnoresItFails)
{
    PeerRig rig;
    rig.connect(); // 1280x720 track settings unknown: scale 1 under balanced
    auto& pc = rig.connection();
    std::int64_t count = 0;
    auto sample = [&](Json width, Json height) {
        pc.stats = {outbound({{"kind", "video"}, {"framesEncoded", ++count}, {"frameWidth", width}, {"frameHeight", height}})};
        rig.clock.advance(RemotePeer::kStatsIntervalMicros);
    };
    sample(1282, 722);
    EXPECT_EQ(pc.parametersSet().size(), 1u) << "inside the 2-pixel tolerance";
    sample(2560, 1440);
    ASSERT_EQ(pc.parametersSet().size(), 2u);
    EXPECT_EQ(pc.parametersSet().back().encodings.front().scaleResolutionDownBy, 2.0);
    EXPECT_EQ(pc.parametersSet().back().encodings.front().maxBitrate, 3'000'000);
    EXPECT_EQ(rig.peer->scale(), 2.0);

    // Within 2 seconds of a correction nothing changes; after it the scale grows again.
    sample(2560, 1440);
    EXPECT_EQ(pc.parametersSet().size(), 2u);
    rig.clock.advance(2 * 1000 * kPeerMs);
    sample(2560, 1440);
    ASSERT_EQ(pc.parametersSet().size(), 3u);
    EXPECT_EQ(rig.peer->scale(), 4.0);
    rig.clock.advance(2 * 1000 * kPeerMs);
    sample(2560, 1440);
    EXPECT_EQ(rig.peer->scale(), 8.0);
    rig.clock.advance(2 * 1000 * kPeerMs);
    sample(2560, 1440);
    rig.expectFailed(RemotePeerError::native, "the encoder did not honour the budget");
}

TEST(RemotePeerTest, ARefusedScaleCorrectionFailsWithNative)
{
    PeerRig rig;
    rig.connect();
    auto& pc = rig.connection();
    pc.acceptParameters = false;
    pc.stats = {outbound({{"kind", "video"}, {"framesEncoded", 1}, {"frameWidth", 1920}, {"frameHeight", 1080}})};
    rig.clock.advance(RemotePeer::kStatsIntervalMicros);
    rig.expectFailed(RemotePeerError::native, "correction refused");
    EXPECT_EQ(rig.peer->scale(), 1.0) << "the budget keeps the scale the sender took";
}

TEST(RemotePeerTest, CloseReleasesInOrderOnce)
{
    PeerRig rig;
    rig.connect();
    rig.journal->entries.clear();
    ASSERT_TRUE(rig.close());
    const std::vector<std::string> expected = {"detach", "close", "releaseCapture", "dispose"};
    EXPECT_EQ(rig.journal->entries, expected);
    EXPECT_EQ(rig.stopped, std::vector<std::string>{rig.epoch});
    EXPECT_EQ(rig.peer->state(), RemotePeerState::closed);
    EXPECT_EQ(rig.peer->failure(), std::nullopt);

    // A close after a finished close has nothing left to do but still answers true.
    rig.journal->entries.clear();
    EXPECT_TRUE(rig.close());
    EXPECT_EQ(rig.journal->count("releaseCapture"), 0u);
    EXPECT_EQ(rig.journal->count("dispose"), 0u);
    EXPECT_EQ(rig.stopped.size(), 1u);
}

TEST(RemotePeerTest, ClosesDuringARunningCloseShareItsResult)
{
    PeerRig rig;
    rig.connect();
    rig.journal->hold("close");
    auto first = rig.peer->close();
    auto second = rig.peer->close();
    EXPECT_EQ(rig.journal->count("releaseCapture"), 0u);
    rig.journal->open("close");
    EXPECT_TRUE(done(std::move(first)));
    EXPECT_TRUE(done(std::move(second)));
    EXPECT_EQ(rig.journal->count("close"), 1u);
    EXPECT_EQ(rig.journal->count("releaseCapture"), 1u);
    EXPECT_EQ(rig.journal->count("dispose"), 1u);
    EXPECT_EQ(rig.stopped.size(), 1u);
}

TEST(RemotePeerTest, ACaptureThatStaysHeldKeepsTheConnectionAndASecondCloseRetriesBoth)
{
    PeerRig rig;
    rig.connect();
    rig.releaseFails = true;
    EXPECT_FALSE(rig.close());
    EXPECT_EQ(rig.peer->failure(), RemotePeerError::cleanup);
    EXPECT_EQ(rig.peer->state(), RemotePeerState::failed);
    EXPECT_EQ(rig.journal->count("dispose"), 0u) << "never disposed while the capture is held";

    rig.releaseFails = false;
    rig.journal->entries.clear();
    EXPECT_TRUE(rig.close());
    const std::vector<std::string> expected = {"detach", "close", "releaseCapture", "dispose"};
    EXPECT_EQ(rig.journal->entries, expected);
    EXPECT_EQ(rig.stopped.size(), 1u);
    EXPECT_EQ(rig.peer->state(), RemotePeerState::failed) << "a failed peer stays failed";
}

TEST(RemotePeerTest, AFailedDisposalIsRetriedWithoutReleasingTheCaptureAgain)
{
    PeerRig rig;
    rig.connect();
    rig.journal->failing.insert("dispose");
    EXPECT_FALSE(rig.close());
    EXPECT_EQ(rig.peer->failure(), RemotePeerError::cleanup);
    rig.journal->failing.clear();
    rig.journal->entries.clear();
    EXPECT_TRUE(rig.close());
    const std::vector<std::string> expected = {"detach", "close", "dispose"};
    EXPECT_EQ(rig.journal->entries, expected);
}

TEST(RemotePeerTest, AStoppedCallbackThatThrowsLeavesCleanupAndIsRetried)
{
    PeerRig rig;
    rig.connect();
    int throws = 1;
    rig.onStopped = [&] {
        if (throws-- > 0)
            throw std::runtime_error("share busy");
    };
    EXPECT_FALSE(rig.close());
    EXPECT_EQ(rig.peer->failure(), RemotePeerError::cleanup);
    EXPECT_TRUE(rig.close());
    EXPECT_EQ(rig.stopped.size(), 2u);
}

TEST(RemotePeerTest, ACloseFromInsideTheStoppedCallbackSharesTheOuterRelease)
{
    // The share closes the peer when it learns of the stop.
    PeerRig rig;
    rig.connect();
    std::optional<QCoro::Task<bool>> nested;
    rig.onStopped = [&] { nested.emplace(rig.peer->close()); };
    EXPECT_TRUE(rig.close());
    ASSERT_TRUE(nested);
    EXPECT_TRUE(done(std::move(*nested)));
    EXPECT_EQ(rig.journal->count("releaseCapture"), 1u);
    EXPECT_EQ(rig.peer->failure(), std::nullopt);

    // The same when a failure closes it.
    PeerRig failing;
    failing.connect();
    std::optional<QCoro::Task<bool>> inner;
    failing.onStopped = [&] { inner.emplace(failing.peer->close()); };
    failing.connection().fireState(State::failed);
    ASSERT_TRUE(inner);
    EXPECT_TRUE(done(std::move(*inner)));
    EXPECT_EQ(failing.peer->failure(), RemotePeerError::transport);
}

TEST(RemotePeerTest, ClosingWhileTheConnectionIsBeingMadeDisposesItOnceItExists)
{
    PeerRig rig;
    rig.journal->hold("create");
    auto starting = rig.peer->start(FakeStream::video());
    auto closing = rig.peer->close();
    EXPECT_EQ(rig.stopped.size(), 1u);
    EXPECT_EQ(rig.journal->count("releaseCapture"), 0u) << "the release waits for the running start";
    rig.journal->entries.clear();
    rig.journal->open("create");
    EXPECT_FALSE(done(std::move(starting)));
    EXPECT_TRUE(done(std::move(closing)));
    const std::vector<std::string> expected = {"detach", "close", "releaseCapture", "dispose"};
    EXPECT_EQ(rig.journal->entries, expected);
    EXPECT_EQ(rig.factory.made.size(), 1u);
    EXPECT_FALSE(rig.connection().attached());
    EXPECT_TRUE(rig.sent.empty());
}

TEST(RemotePeerTest, LateResultsAndEventsAfterCloseAreDropped)
{
    struct Case {
        const char* name;
        const char* held;
    };
    const Case cases[] = {
        {"transceiver", "addTransceiver"},
        {"offer", "createOffer"},
        {"local description", "setLocalDescription"},
    };
    for (const auto& c : cases) {
        PeerRig rig;
        rig.journal->hold(c.held);
        auto starting = rig.peer->start(FakeStream::video());
        auto closing = rig.peer->close();
        rig.journal->open(c.held);
        EXPECT_FALSE(done(std::move(starting))) << c.name;
        EXPECT_TRUE(done(std::move(closing))) << c.name;
        EXPECT_TRUE(rig.sent.empty()) << c.name;
        EXPECT_EQ(rig.peer->state(), RemotePeerState::closed) << c.name;
    }

    // Events the plugin had already posted when the peer let go change nothing.
    PeerRig rig;
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.receive(answerMessage()));
    ASSERT_TRUE(rig.close());
    const auto states = rig.states;
    rig.connection().fireCandidate(rtc::IceCandidate{hostCandidate(1), "0", 0}, true);
    rig.connection().fireState(State::connected, true);
    rig.connection().fireState(State::failed, true);
    EXPECT_EQ(rig.states, states);
    EXPECT_EQ(rig.sentOfType("ice").size(), 0u);
    EXPECT_EQ(rig.peer->failure(), std::nullopt);
    EXPECT_EQ(rig.journal->count("setParameters"), 0u);
}

TEST(RemotePeerTest, APeerDestroyedWhileTheLayerStillWorksIgnoresTheLateResults)
{
    // An owner that drops the peer without waiting for its close: the layer's answers and events
    // that arrive afterwards must not reach the freed peer (the sanitized build would catch it).
    for (const char* held : {"createOffer", "getStats", "close"}) {
        PeerRig rig;
        rig.journal->hold(held);
        std::optional<QCoro::Task<bool>> pending;
        if (std::string(held) == "createOffer") {
            pending.emplace(rig.peer->start(FakeStream::video()));
        } else {
            rig.connect();
            if (std::string(held) == "getStats")
                rig.clock.advance(RemotePeer::kStatsIntervalMicros);
            else
                pending.emplace(rig.peer->close());
        }
        ASSERT_TRUE(rig.journal->waiting(held)) << held;
        auto connection = rig.factory.made.back();
        rig.peer.reset();
        rig.journal->open(held);
        connection->fireState(State::failed, true);
        connection->fireCandidate(rtc::IceCandidate{hostCandidate(1), "0", 0}, true);
        rig.clock.advance(RemotePeer::kStartTimeoutMicros);
        if (pending) {
            EXPECT_FALSE(done(std::move(*pending))) << held;
        }
    }
}

TEST(RemotePeerTest, AnAnswerHeldWhileThePeerClosesIsNotFollowedByItsCandidates)
{
    PeerRig rig;
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.receive(iceMessage(hostCandidate(1))));
    rig.journal->hold("setRemoteDescription");
    auto answering = rig.peer->receive(answerMessage());
    auto closing = rig.peer->close();
    rig.journal->open("setRemoteDescription");
    EXPECT_FALSE(done(std::move(answering)));
    EXPECT_TRUE(done(std::move(closing)));
    EXPECT_EQ(rig.journal->count("addCandidate"), 0u);
}

TEST(RemotePeerTest, AChangedCallbackThatClosesThePeerEndsTheStart)
{
    PeerRig rig;
    std::optional<QCoro::Task<bool>> closing;
    rig.onChanged = [&] {
        if (rig.peer->state() == RemotePeerState::starting && !closing)
            closing.emplace(rig.peer->close());
    };
    EXPECT_FALSE(rig.start());
    ASSERT_TRUE(closing);
    EXPECT_TRUE(done(std::move(*closing)));
    EXPECT_EQ(rig.journal->count("create"), 0u);

    // A changed callback that throws is ignored.
    PeerRig throwing;
    throwing.onChanged = [] { throw std::runtime_error("redraw failed"); };
    EXPECT_TRUE(throwing.start());
    EXPECT_EQ(throwing.peer->state(), RemotePeerState::negotiating);
}

TEST(RemotePeerTest, CandidateRules)
{
    using remote::checkRemoteIceCandidate;
    using remote::RemoteIceCandidate;
    const std::optional<std::string> mid = "0";
    struct Case {
        const char* name;
        RemoteIceCandidate candidate;
        std::optional<std::string> mediaId;
        bool accepted;
    };
    const Case cases[] = {
        {"host candidate", {hostCandidate(1), "0", 0}, mid, true},
        {"mid only", {hostCandidate(1), "0", std::nullopt}, mid, true},
        {"index only", {hostCandidate(1), std::nullopt, 0}, mid, true},
        {"end of candidates", {"", std::nullopt, std::nullopt}, mid, true},
        {"any mid before the offer", {hostCandidate(1), "video", 0}, std::nullopt, true},
        {"2048 characters", {"candidate:" + std::string(2038, 'x'), "0", 0}, mid, true},
        {"2049 characters", {"candidate:" + std::string(2039, 'x'), "0", 0}, mid, false},
        {"index 1", {hostCandidate(1), "0", 1}, mid, false},
        {"another mid", {hostCandidate(1), "1", 0}, mid, false},
        {"a 33-character mid", {hostCandidate(1), std::string(33, 'a'), 0}, std::nullopt, false},
        {"no section", {hostCandidate(1), std::nullopt, std::nullopt}, mid, false},
        {"no prefix", {"candidat:1", "0", 0}, mid, false},
        {"DEL", {hostCandidate(1) + "\x7f", "0", 0}, mid, false},
        {"non-ASCII", {hostCandidate(1) + "\xc3\xa9", "0", 0}, mid, false},
    };
    for (const auto& c : cases) {
        bool accepted = true;
        try {
            checkRemoteIceCandidate(c.candidate, c.mediaId);
        } catch (const FormatError& e) {
            accepted = false;
            EXPECT_EQ(e.code(), "Invalid video ICE") << c.name;
        }
        EXPECT_EQ(accepted, c.accepted) << c.name;
    }
}

} // namespace
} // namespace quenlo::test
