#include "fakes/fake_peer_connection.h"

#include "core/errors.h"

#include <algorithm>

namespace quenlo::test {
namespace {

std::string videoSection(const std::string& mid, const char* direction, const char* setup)
{
    return std::string("v=0\r\n"
                       "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
                       "s=-\r\n"
                       "t=0 0\r\n"
                       "a=group:BUNDLE ")
        + mid
        + "\r\n"
          "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
          "c=IN IP4 0.0.0.0\r\n"
          "a=ice-ufrag:Xa3+\r\n"
          "a=ice-pwd:abcdefghijklmnopqrstuv/+\r\n"
          "a=fingerprint:sha-256 "
          "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\r\n"
          "a=setup:"
        + setup + "\r\na=mid:" + mid + "\r\na=" + direction
        + "\r\n"
          "a=rtcp-mux\r\n"
          "a=rtpmap:96 VP8/90000\r\n";
}

} // namespace

std::string fakeVideoOffer(const std::string& mid)
{
    return videoSection(mid, "sendonly", "actpass");
}

std::string fakeVideoAnswer(const std::string& mid)
{
    return videoSection(mid, "recvonly", "active");
}

Json FakeTrack::settings() const
{
    if (settingsFail)
        throw StateError("settings unavailable");
    return settings_;
}

std::vector<std::shared_ptr<rtc::MediaStreamTrack>> FakeStream::getVideoTracks() const
{
    if (readFails)
        throw StateError("stream unreadable");
    return videos;
}

std::vector<std::shared_ptr<rtc::MediaStreamTrack>> FakeStream::getAudioTracks() const
{
    if (readFails)
        throw StateError("stream unreadable");
    return audios;
}

std::shared_ptr<FakeStream> FakeStream::video(const std::string& trackId, Json settings)
{
    auto stream = std::make_shared<FakeStream>();
    stream->videos.push_back(std::make_shared<FakeTrack>("video", trackId, std::move(settings)));
    return stream;
}

void FakeRtcJournal::open(const std::string& operation)
{
    auto it = gates.find(operation);
    if (it == gates.end())
        return;
    SharedResult<void> gate = it->second;
    gates.erase(it);
    gate.resolve();
}

bool FakeRtcJournal::waiting(const std::string& operation) const
{
    return gates.contains(operation);
}

QCoro::Task<void> FakeRtcJournal::step(std::string operation)
{
    entries.push_back(operation);
    if (auto it = gates.find(operation); it != gates.end()) {
        SharedResult<void> gate = it->second;
        co_await gate;
    }
    if (failing.contains(operation))
        throw StateError(operation + " failed");
}

std::size_t FakeRtcJournal::count(const std::string& entry) const
{
    return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), entry));
}

QCoro::Task<bool> FakeSender::setParameters(rtc::RtpParameters parameters)
{
    set.push_back(parameters);
    auto step = journal_->step("setParameters");
    co_await std::move(step);
    if (accept)
        parameters_ = parameters;
    co_return accept;
}

void FakePeerConnection::setEvents(Events handlers)
{
    journal_->entries.push_back(handlers.onConnectionState ? "attach" : "detach");
    if (handlers.onConnectionState)
        lastHandlers_ = handlers;
    handlers_ = std::move(handlers);
}

QCoro::Task<std::shared_ptr<rtc::RtpTransceiver>> FakePeerConnection::addTransceiver(
    std::shared_ptr<rtc::MediaStreamTrack> track, rtc::TransceiverInit init)
{
    auto step = journal_->step("addTransceiver");
    co_await std::move(step);
    transceiverTrack = track;
    rtc::RtpParameters parameters;
    for (int i = 0; i < encodingLayers; ++i)
        parameters.encodings.push_back(init.sendEncodings.empty() ? rtc::RtpEncodingParameters{}
                                                                  : init.sendEncodings.front());
    transceiver = std::move(init);
    for (int i = 0; i < screenSenders; ++i)
        senders.push_back(std::make_shared<FakeSender>(journal_, track, parameters));
    // A sender of some other track is never the screen's.
    senders.push_back(std::make_shared<FakeSender>(journal_, std::make_shared<FakeTrack>("video", "other"), parameters));
    co_return std::shared_ptr<rtc::RtpTransceiver>(); // the peer finds its sender by track
}

QCoro::Task<rtc::SessionDescription> FakePeerConnection::createOffer(Json constraints)
{
    offerConstraints = std::move(constraints);
    auto step = journal_->step("createOffer");
    co_await std::move(step);
    co_return offer;
}

QCoro::Task<void> FakePeerConnection::setLocalDescription(rtc::SessionDescription description)
{
    auto step = journal_->step("setLocalDescription");
    co_await std::move(step);
    local = std::move(description);
}

QCoro::Task<void> FakePeerConnection::setRemoteDescription(rtc::SessionDescription description)
{
    auto step = journal_->step("setRemoteDescription");
    co_await std::move(step);
    remote = std::move(description);
}

QCoro::Task<void> FakePeerConnection::addCandidate(rtc::IceCandidate candidate)
{
    auto step = journal_->step("addCandidate");
    co_await std::move(step);
    candidates.push_back(std::move(candidate));
}

QCoro::Task<std::vector<std::shared_ptr<rtc::RtpSender>>> FakePeerConnection::getSenders()
{
    auto step = journal_->step("getSenders");
    co_await std::move(step);
    std::vector<std::shared_ptr<rtc::RtpSender>> out;
    for (const auto& sender : senders) {
        sender->accept = acceptParameters;
        out.push_back(sender);
    }
    co_return out;
}

QCoro::Task<std::vector<rtc::StatsReport>> FakePeerConnection::getStats()
{
    auto step = journal_->step("getStats");
    co_await std::move(step);
    co_return stats;
}

QCoro::Task<void> FakePeerConnection::close()
{
    auto step = journal_->step("close");
    co_await std::move(step);
}

QCoro::Task<void> FakePeerConnection::dispose()
{
    auto step = journal_->step("dispose");
    co_await std::move(step);
}

void FakePeerConnection::fireState(rtc::PeerConnectionState state, bool late)
{
    state_ = state;
    const auto& handlers = late ? lastHandlers_ : handlers_;
    if (handlers.onConnectionState)
        handlers.onConnectionState(state);
}

void FakePeerConnection::fireCandidate(const rtc::IceCandidate& candidate, bool late)
{
    const auto& handlers = late ? lastHandlers_ : handlers_;
    if (handlers.onIceCandidate)
        handlers.onIceCandidate(candidate);
}

std::shared_ptr<FakeDataChannel> FakePeerConnection::fireDataChannel()
{
    auto channel = std::make_shared<FakeDataChannel>();
    if (handlers_.onDataChannel)
        handlers_.onDataChannel(channel);
    return channel;
}

void FakePeerConnection::fireTrack()
{
    if (handlers_.onTrack)
        handlers_.onTrack(std::make_shared<FakeTrack>("video", "phone-camera"));
}

std::vector<rtc::RtpParameters> FakePeerConnection::parametersSet() const
{
    std::vector<rtc::RtpParameters> all;
    for (const auto& sender : senders)
        all.insert(all.end(), sender->set.begin(), sender->set.end());
    return all;
}

QCoro::Task<std::shared_ptr<rtc::PeerConnection>> FakeConnectionFactory::create()
{
    auto step = journal->step("create");
    co_await std::move(step);
    auto connection = std::make_shared<FakePeerConnection>(journal);
    if (script)
        script(*connection);
    made.push_back(connection);
    co_return connection;
}

} // namespace quenlo::test
