#pragma once
// A scripted peer connection for the screen peer's ordering, timeout and error tests. Every call
// is written to a shared journal; any operation can be held at a gate (so a test can close the
// peer or send more while it waits) or made to throw; events are fired by hand. Descriptions are
// small fixtures that pass the video-only description rules.
#include "core/json.h"
#include "core/shared_result.h"
#include "quenlo/rtc/peer_connection.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace quenlo::test {

// A send-only video offer and a receive-only answer with media identity `mid`.
std::string fakeVideoOffer(const std::string& mid = "0");
std::string fakeVideoAnswer(const std::string& mid = "0");

class FakeTrack final : public rtc::MediaStreamTrack {
public:
    FakeTrack(std::string kind, std::string id, Json settings = Json::object())
        : kind_(std::move(kind)), id_(std::move(id)), settings_(std::move(settings))
    {
    }
    std::string kind() const override { return kind_; }
    std::string id() const override { return id_; }
    std::string label() const override { return id_; }
    bool enabled() const override { return true; }
    Json settings() const override;
    bool settingsFail = false;

private:
    std::string kind_;
    std::string id_;
    Json settings_;
};

class FakeStream final : public rtc::MediaStream {
public:
    std::vector<std::shared_ptr<rtc::MediaStreamTrack>> videos;
    std::vector<std::shared_ptr<rtc::MediaStreamTrack>> audios;
    bool readFails = false;

    std::string id() const override { return "screen-stream"; }
    std::string ownerTag() const override { return "quenlo-capture"; }
    std::vector<std::shared_ptr<rtc::MediaStreamTrack>> getVideoTracks() const override;
    std::vector<std::shared_ptr<rtc::MediaStreamTrack>> getAudioTracks() const override;

    // One video track with this id and settings.
    static std::shared_ptr<FakeStream> video(const std::string& trackId = "screen-track",
                                             Json settings = Json::object());
};

class FakeDataChannel final : public rtc::DataChannel {
public:
    int closes = 0;
    std::string label() const override { return "phone-channel"; }
    void close() override { ++closes; }
};

// Shared by a factory and the connections it made: the order of everything, across objects.
struct FakeRtcJournal {
    std::vector<std::string> entries;
    // An operation named here waits until the gate is opened (resolved).
    std::map<std::string, SharedResult<void>> gates;
    // An operation named here throws a StateError with its name.
    std::set<std::string> failing;

    void hold(const std::string& operation) { gates[operation] = SharedResult<void>(); }
    void open(const std::string& operation);
    bool waiting(const std::string& operation) const;
    QCoro::Task<void> step(std::string operation);
    std::size_t count(const std::string& entry) const;
};

class FakeSender final : public rtc::RtpSender {
public:
    FakeSender(std::shared_ptr<FakeRtcJournal> journal, std::shared_ptr<rtc::MediaStreamTrack> track,
               rtc::RtpParameters parameters)
        : journal_(std::move(journal)), track_(std::move(track)), parameters_(std::move(parameters))
    {
    }
    std::shared_ptr<rtc::MediaStreamTrack> track() const override { return track_; }
    rtc::RtpParameters parameters() const override { return parameters_; }
    QCoro::Task<bool> setParameters(rtc::RtpParameters parameters) override;

    bool accept = true;
    std::vector<rtc::RtpParameters> set;

private:
    std::shared_ptr<FakeRtcJournal> journal_;
    std::shared_ptr<rtc::MediaStreamTrack> track_;
    rtc::RtpParameters parameters_;
};

class FakePeerConnection final : public rtc::PeerConnection {
public:
    explicit FakePeerConnection(std::shared_ptr<FakeRtcJournal> journal) : journal_(std::move(journal)) {}

    void setEvents(Events events) override;
    QCoro::Task<std::shared_ptr<rtc::RtpTransceiver>> addTransceiver(std::shared_ptr<rtc::MediaStreamTrack> track,
                                                                     rtc::TransceiverInit init) override;
    QCoro::Task<rtc::SessionDescription> createOffer(Json constraints) override;
    QCoro::Task<void> setLocalDescription(rtc::SessionDescription description) override;
    QCoro::Task<void> setRemoteDescription(rtc::SessionDescription description) override;
    QCoro::Task<void> addCandidate(rtc::IceCandidate candidate) override;
    QCoro::Task<std::vector<std::shared_ptr<rtc::RtpSender>>> getSenders() override;
    QCoro::Task<std::vector<rtc::StatsReport>> getStats() override;
    rtc::PeerConnectionState connectionState() const override { return state_; }
    rtc::IceConnectionState iceConnectionState() const override { return rtc::IceConnectionState::newState; }
    QCoro::Task<void> close() override;
    QCoro::Task<void> dispose() override;

    // Events as the plugin delivers them; `late` uses the handlers even after they were detached
    // (an event already posted when the peer let go).
    void fireState(rtc::PeerConnectionState state, bool late = false);
    void fireCandidate(const rtc::IceCandidate& candidate, bool late = false);
    std::shared_ptr<FakeDataChannel> fireDataChannel();
    void fireTrack();
    bool attached() const { return static_cast<bool>(handlers_.onConnectionState); }

    // Script.
    rtc::SessionDescription offer{"offer", fakeVideoOffer()};
    std::vector<rtc::StatsReport> stats;
    // Senders carrying the added track (other than 1, or other than 1 encoding layer, is wrong).
    int screenSenders = 1;
    int encodingLayers = 1;
    bool acceptParameters = true;

    // Record.
    std::shared_ptr<rtc::MediaStreamTrack> transceiverTrack;
    std::optional<rtc::TransceiverInit> transceiver;
    Json offerConstraints;
    std::optional<rtc::SessionDescription> local;
    std::optional<rtc::SessionDescription> remote;
    std::vector<rtc::IceCandidate> candidates;
    std::vector<std::shared_ptr<FakeSender>> senders;

    // Every parameter set the senders were given, in order.
    std::vector<rtc::RtpParameters> parametersSet() const;

private:
    std::shared_ptr<FakeRtcJournal> journal_;
    Events handlers_;
    Events lastHandlers_;
    rtc::PeerConnectionState state_ = rtc::PeerConnectionState::newState;
};

// The connection factory a peer is given: makes FakePeerConnections on the shared journal.
struct FakeConnectionFactory {
    std::shared_ptr<FakeRtcJournal> journal = std::make_shared<FakeRtcJournal>();
    std::vector<std::shared_ptr<FakePeerConnection>> made;
    // Applied to each new connection before it is handed out.
    std::function<void(FakePeerConnection&)> script;

    QCoro::Task<std::shared_ptr<rtc::PeerConnection>> create();
    FakePeerConnection& last() { return *made.back(); }
};

} // namespace quenlo::test
