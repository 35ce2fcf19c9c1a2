#include "remote/remote_peer.h"

#include "core/errors.h"
#include "core/random_id.h"
#include "core/text.h"
#include "remote/remote_signaling.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace quenlo::remote {
namespace {

[[noreturn]] void stateError(const char* sentence)
{
    throw StateError(sentence);
}

[[noreturn]] void invalidIce()
{
    throw FormatError("Invalid video ICE");
}

bool printableAscii(std::string_view text)
{
    for (const unsigned char c : text)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

// "framesEncoded" as an integer, a text of decimal digits or a whole finite number.
std::optional<std::int64_t> readFrameCount(const Json& value)
{
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto n = value.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::nullopt;
            return static_cast<std::int64_t>(n);
        }
        return value.get<std::int64_t>();
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.empty() || text.size() > 18)
            return std::nullopt;
        std::int64_t n = 0;
        for (const char c : text) {
            if (c < '0' || c > '9')
                return std::nullopt;
            n = n * 10 + (c - '0');
        }
        return n;
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d) || d != std::floor(d) || d < -9.2e18 || d > 9.2e18)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

RemoteIceCandidate candidateFromMessage(const Json& message)
{
    RemoteIceCandidate candidate;
    if (const auto it = message.find("candidate"); it != message.end() && !it->is_null()) {
        if (!it->is_string())
            invalidIce();
        candidate.candidate = it->get<std::string>();
    }
    if (const auto it = message.find("sdpMid"); it != message.end() && !it->is_null()) {
        if (!it->is_string())
            invalidIce();
        candidate.sdpMid = it->get<std::string>();
    }
    if (const auto it = message.find("sdpMLineIndex"); it != message.end() && !it->is_null()) {
        // The message rules already bound it to 0..31.
        if (!it->is_number_integer())
            invalidIce();
        const auto index = it->get<std::int64_t>();
        if (index < 0 || index > std::numeric_limits<int>::max())
            invalidIce();
        candidate.sdpMLineIndex = static_cast<int>(index);
    }
    return candidate;
}

Json nullable(const std::optional<std::string>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

Json nullable(const std::optional<int>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

} // namespace

rtc::RtpEncodingParameters nativeEncoding(const VideoEncoding& encoding)
{
    rtc::RtpEncodingParameters native;
    native.active = encoding.active;
    native.maxBitrate = encoding.maxBitrate;
    native.maxFramerate = encoding.maxFramerate;
    native.numTemporalLayers = encoding.numTemporalLayers;
    native.scaleResolutionDownBy = encoding.scaleResolutionDownBy;
    native.priority = encoding.priority;
    return native;
}

std::string_view remotePeerStateName(RemotePeerState state)
{
    switch (state) {
    case RemotePeerState::idle:
        return "idle";
    case RemotePeerState::starting:
        return "starting";
    case RemotePeerState::negotiating:
        return "negotiating";
    case RemotePeerState::connected:
        return "connected";
    case RemotePeerState::closed:
        return "closed";
    case RemotePeerState::failed:
        return "failed";
    }
    return "";
}

void checkRemoteIceCandidate(const RemoteIceCandidate& c, const std::optional<std::string>& mediaId)
{
    if (c.candidate.size() > RemotePeer::kMaxCandidateLength || !printableAscii(c.candidate))
        invalidIce();
    if (!c.candidate.empty() && !c.candidate.starts_with("candidate:"))
        invalidIce();
    if (c.sdpMLineIndex && *c.sdpMLineIndex != 0)
        invalidIce();
    if (c.sdpMid) {
        if (c.sdpMid->size() > RemotePeer::kMaxMediaIdLength)
            invalidIce();
        if (mediaId && *c.sdpMid != *mediaId)
            invalidIce();
    }
    if (!c.candidate.empty() && !c.sdpMid && !c.sdpMLineIndex)
        invalidIce();
}

RemotePeer::RemotePeer(std::string session, std::string epoch, VideoQuality quality, Callbacks callbacks,
                       Clock& clock)
    : session_(std::move(session)),
      epoch_(std::move(epoch)),
      quality_(quality),
      callbacks_(std::move(callbacks)),
      clock_(clock),
      startedAt_(clock.nowMicros())
{
    if (session_.empty() || !isValidUtf8(session_) || utf16Length(session_) > kMaxSessionUnits
        || hasControlCodePoint(session_) || !isRandomId(epoch_))
        throw std::invalid_argument("Invalid media scope");
}

RemotePeer::~RemotePeer()
{
    // Late plugin events and awaits of a peer that is gone find its life token expired.
    life_.reset();
    startTimer_.cancel();
    statsTimer_.cancel();
    if (connection_)
        detachHandlers(connection_);
}

std::optional<double> RemotePeer::scale() const
{
    if (!budget_)
        return std::nullopt;
    return budget_->scale();
}

std::int64_t RemotePeer::elapsedMicros() const
{
    return clock_.nowMicros() - startedAt_;
}

bool RemotePeer::current(const std::weak_ptr<Life>& life, const Connection& connection) const
{
    return !life.expired() && !closed_ && connection_ == connection;
}

void RemotePeer::setState(RemotePeerState state)
{
    if (state_ == state)
        return;
    state_ = state;
    if (callbacks_.changed) {
        try {
            callbacks_.changed();
        } catch (...) {
        }
    }
}

void RemotePeer::fail(RemotePeerError error)
{
    if (closed_)
        return;
    failure_ = error;
    setState(RemotePeerState::failed);
    if (closed_)
        return; // the changed callback closed the peer already
    auto pending = close();
    (void)pending;
}

void RemotePeer::emit(const Json& message)
{
    if (closed_)
        return;
    bool sent = false;
    try {
        sent = callbacks_.send && callbacks_.send(message);
    } catch (...) {
        sent = false;
    }
    if (!sent)
        fail(RemotePeerError::transport);
}

// ---- operation queue ----

QCoro::Task<bool> RemotePeer::enqueue(OperationKind kind, std::function<QCoro::Task<bool>()> operation)
{
    if (closed_)
        co_return false;
    if (queued_ >= kMaxQueuedOperations) {
        fail(RemotePeerError::protocol);
        co_return false;
    }
    ++queued_;
    const std::weak_ptr<Life> life = life_;
    SharedResult<void> previous = queueTail_;
    SharedResult<void> mine;
    queueTail_ = mine;
    co_await previous;
    if (life.expired()) {
        mine.resolve();
        co_return false;
    }
    bool result = false;
    if (!closed_) {
        try {
            auto task = operation();
            result = co_await std::move(task);
        } catch (...) {
            result = false;
            if (!life.expired())
                fail(kind == OperationKind::received ? RemotePeerError::protocol : RemotePeerError::native);
        }
    }
    if (!life.expired())
        --queued_;
    // Whoever waits for the queue may free this peer inside resolve(): nothing touches it after.
    mine.resolve();
    co_return result;
}

QCoro::Task<void> RemotePeer::drainQueue()
{
    const std::weak_ptr<Life> life = life_;
    while (!life.expired() && queued_ > 0) {
        SharedResult<void> tail = queueTail_;
        co_await tail;
    }
}

// ---- start ----

QCoro::Task<bool> RemotePeer::start(std::shared_ptr<rtc::MediaStream> stream)
{
    if (started_ || closed_)
        co_return false;
    std::shared_ptr<rtc::MediaStreamTrack> video;
    try {
        if (!stream)
            throw StateError("Missing stream");
        const auto all = stream->getTracks();
        const auto videos = stream->getVideoTracks();
        const auto audios = stream->getAudioTracks();
        if (all.size() == 1 && videos.size() == 1 && audios.empty() && all.front() && all.front() == videos.front()
            && videos.front()->kind() == "video")
            video = videos.front();
    } catch (...) {
        video = nullptr;
    }
    if (!video) {
        fail(RemotePeerError::stream);
        co_return false;
    }
    started_ = true;
    failure_.reset();
    setState(RemotePeerState::starting);
    if (closed_)
        co_return false;
    const std::weak_ptr<Life> life = life_;
    startTimer_ = clock_.schedule(kStartTimeoutMicros, [this, life] {
        if (!life.expired())
            fail(RemotePeerError::timeout);
    });
    auto result = enqueue(OperationKind::own, [this, stream, video]() -> QCoro::Task<bool> {
        return startOperation(stream, video);
    });
    co_return co_await std::move(result);
}

QCoro::Task<bool> RemotePeer::startOperation(std::shared_ptr<rtc::MediaStream> stream,
                                             std::shared_ptr<rtc::MediaStreamTrack> track)
{
    const std::weak_ptr<Life> life = life_;
    auto created = callbacks_.connectionFactory();
    Connection connection = co_await std::move(created);
    if (life.expired())
        co_return false;
    if (!connection)
        stateError("Missing peer");
    connection_ = connection;
    if (closed_)
        co_return false;
    attachHandlers(connection);

    Json settings = Json::object();
    try {
        settings = track->settings();
        if (!settings.is_object())
            settings = Json::object();
    } catch (...) {
        settings = Json::object();
    }
    const VideoEncoding encoding = encodingFor(quality_, settings);
    trackId_ = track->id();
    budget_.emplace(quality_, encoding.scaleResolutionDownBy);

    rtc::TransceiverInit init;
    init.direction = rtc::TransceiverDirection::sendOnly;
    init.streams = {stream};
    init.sendEncodings = {nativeEncoding(encoding)};
    auto adding = connection->addTransceiver(track, init);
    co_await std::move(adding);
    if (!current(life, connection))
        co_return false;

    Json constraints = {{"mandatory", {{"OfferToReceiveAudio", false}, {"OfferToReceiveVideo", false}}},
                        {"optional", Json::array()}};
    auto offering = connection->createOffer(constraints);
    rtc::SessionDescription offer = co_await std::move(offering);
    if (!current(life, connection))
        co_return false;

    auto sending = sendLocalDescription(connection, std::move(offer));
    if (!co_await std::move(sending))
        co_return false;
    if (!current(life, connection))
        co_return false;
    if (state_ != RemotePeerState::connected)
        setState(RemotePeerState::negotiating);
    co_return !closed_;
}

QCoro::Task<bool> RemotePeer::sendLocalDescription(Connection connection, rtc::SessionDescription description)
{
    const std::weak_ptr<Life> life = life_;
    if (description.type != "offer" || description.sdp.empty())
        stateError("Invalid native description");
    const std::string mid = RemoteSdpPolicy::validate(description.sdp, RemoteSdpKind::screenOffer);
    if (mediaId_ && *mediaId_ != mid)
        stateError("Different local media identity");
    mediaId_ = mid;
    auto setting = connection->setLocalDescription(description);
    co_await std::move(setting);
    if (!current(life, connection))
        co_return false;
    offerSent_ = true;
    emit(Json{{"type", "offer"}, {"sdp", description.sdp}});
    checkConnection();
    co_return !closed_;
}

// ---- receive ----

QCoro::Task<bool> RemotePeer::receive(Json message)
{
    if (!started_ || closed_)
        co_return false;
    try {
        RemoteSignaling::validateMessage(message);
    } catch (...) {
        fail(RemotePeerError::protocol);
        co_return false;
    }
    auto result = enqueue(OperationKind::received, [this, message = std::move(message)]() -> QCoro::Task<bool> {
        return receiveOperation(message);
    });
    co_return co_await std::move(result);
}

QCoro::Task<bool> RemotePeer::receiveOperation(Json message)
{
    const std::weak_ptr<Life> life = life_;
    const Connection connection = connection_;
    if (!connection)
        stateError("Missing peer");
    const std::string type = message.at("type").get<std::string>();
    if (type != "ice") {
        if (answerApplied_ || type != "answer" || !offerSent_)
            stateError("Unexpected description");
        const std::string sdp = message.at("sdp").get<std::string>();
        const std::string mid = RemoteSdpPolicy::validate(sdp, RemoteSdpKind::viewerAnswer);
        if (!mediaId_ || mid != *mediaId_)
            stateError("Different media identity");
        auto setting = connection->setRemoteDescription(rtc::SessionDescription{"answer", sdp});
        co_await std::move(setting);
        if (!current(life, connection))
            co_return false;
        answerApplied_ = true;
        while (!candidates_.empty()) {
            RemoteIceCandidate queued = std::move(candidates_.front());
            candidates_.pop_front();
            checkRemoteIceCandidate(queued, mediaId_);
            auto adding = connection->addCandidate(
                rtc::IceCandidate{queued.candidate, queued.sdpMid, queued.sdpMLineIndex});
            co_await std::move(adding);
            if (!current(life, connection))
                co_return false;
        }
    } else {
        const RemoteIceCandidate candidate = candidateFromMessage(message);
        checkRemoteIceCandidate(candidate, mediaId_);
        if (!candidate.candidate.empty()) {
            if (answerApplied_) {
                auto adding = connection->addCandidate(
                    rtc::IceCandidate{candidate.candidate, candidate.sdpMid, candidate.sdpMLineIndex});
                co_await std::move(adding);
                if (!current(life, connection))
                    co_return false;
            } else {
                if (candidates_.size() >= kMaxQueuedCandidates)
                    stateError("ICE queue full");
                candidates_.push_back(candidate);
            }
        }
    }
    checkConnection();
    co_return !closed_;
}

// ---- connection events ----

void RemotePeer::attachHandlers(const Connection& connection)
{
    const std::weak_ptr<Life> life = life_;
    const rtc::PeerConnection* from = connection.get();
    rtc::PeerConnection::Events handlers;
    handlers.onConnectionState = [this, life, from](rtc::PeerConnectionState state) {
        if (!life.expired())
            onConnectionState(from, state);
    };
    handlers.onIceCandidate = [this, life, from](const rtc::IceCandidate& candidate) {
        if (!life.expired())
            onLocalCandidate(from, candidate);
    };
    handlers.onDataChannel = [this, life, from](std::shared_ptr<rtc::DataChannel> channel) {
        if (!life.expired())
            onDataChannel(from, channel);
    };
    handlers.onTrack = [this, life, from](std::shared_ptr<rtc::MediaStreamTrack>) {
        if (!life.expired())
            onRemoteTrack(from);
    };
    connection->setEvents(std::move(handlers));
}

void RemotePeer::detachHandlers(const Connection& connection)
{
    try {
        connection->setEvents({});
    } catch (...) {
    }
}

bool RemotePeer::fromCurrent(const rtc::PeerConnection* from) const
{
    return !closed_ && connection_ && connection_.get() == from;
}

void RemotePeer::onConnectionState(const rtc::PeerConnection* from, rtc::PeerConnectionState state)
{
    if (!fromCurrent(from))
        return;
    switch (state) {
    case rtc::PeerConnectionState::connected:
        transportConnected_ = true;
        checkConnection();
        break;
    case rtc::PeerConnectionState::failed:
    case rtc::PeerConnectionState::disconnected:
    case rtc::PeerConnectionState::closed:
        fail(RemotePeerError::transport);
        break;
    default:
        break;
    }
}

void RemotePeer::onLocalCandidate(const rtc::PeerConnection* from, const rtc::IceCandidate& native)
{
    if (!fromCurrent(from))
        return;
    const RemoteIceCandidate candidate{native.candidate, native.sdpMid, native.sdpMLineIndex};
    try {
        checkRemoteIceCandidate(candidate, mediaId_);
    } catch (...) {
        fail(RemotePeerError::protocol);
        return;
    }
    emit(Json{{"type", "ice"},
              {"candidate", candidate.candidate},
              {"sdpMid", nullable(candidate.sdpMid)},
              {"sdpMLineIndex", nullable(candidate.sdpMLineIndex)}});
}

void RemotePeer::onDataChannel(const rtc::PeerConnection* from, const std::shared_ptr<rtc::DataChannel>& channel)
{
    if (!fromCurrent(from))
        return;
    try {
        if (channel)
            channel->close();
    } catch (...) {
    }
    fail(RemotePeerError::protocol);
}

void RemotePeer::onRemoteTrack(const rtc::PeerConnection* from)
{
    if (!fromCurrent(from))
        return;
    fail(RemotePeerError::protocol); // "Unexpected track"
}

// ---- connected ----

void RemotePeer::checkConnection()
{
    if (closed_ || !transportConnected_ || !offerSent_ || !answerApplied_ || state_ == RemotePeerState::connected)
        return;
    if (!encodingApplied_) {
        if (encodingQueued_)
            return;
        encodingQueued_ = true;
        const Connection connection = connection_;
        auto applying = enqueue(OperationKind::own, [this, connection]() -> QCoro::Task<bool> {
            const std::weak_ptr<Life> life = life_;
            auto task = applyScale(connection, budget_->scale());
            const bool applied = co_await std::move(task);
            if (!applied || !current(life, connection))
                co_return false;
            encodingApplied_ = true;
            checkConnection();
            co_return true;
        });
        (void)applying;
        return;
    }
    startTimer_.cancel();
    setState(RemotePeerState::connected);
    if (closed_ || state_ != RemotePeerState::connected)
        return;
    const std::weak_ptr<Life> life = life_;
    statsTimer_ = clock_.every(kStatsIntervalMicros, [this, life] {
        if (life.expired())
            return;
        auto sampling = sampleFrames();
        (void)sampling;
    });
}

QCoro::Task<bool> RemotePeer::applyScale(Connection connection, double scale)
{
    const std::weak_ptr<Life> life = life_;
    auto listing = connection->getSenders();
    auto senders = co_await std::move(listing);
    if (!current(life, connection))
        co_return false;
    std::shared_ptr<rtc::RtpSender> sender;
    int matching = 0;
    for (const auto& candidate : senders) {
        const auto track = candidate ? candidate->track() : nullptr;
        if (track && track->id() == trackId_) {
            sender = candidate;
            ++matching;
        }
    }
    if (matching != 1)
        stateError("Missing screen sender");
    rtc::RtpParameters parameters = sender->parameters();
    parameters.degradationPreference = rtc::DegradationPreference::maintainResolution;
    if (parameters.encodings.size() != 1)
        stateError("Unexpected encoding layers");
    const VideoQualityLimits limits = limitsOf(quality_);
    parameters.encodings.front().maxBitrate = limits.maxBitrate;
    parameters.encodings.front().maxFramerate = limits.maxFrameRate;
    parameters.encodings.front().scaleResolutionDownBy = scale;
    auto setting = sender->setParameters(parameters);
    const bool taken = co_await std::move(setting);
    if (!current(life, connection))
        co_return false;
    if (!taken)
        stateError("Native encoder budget refused");
    budget_->accept(scale);
    co_return true;
}

// ---- statistics ----

QCoro::Task<bool> RemotePeer::sampleFrames()
{
    if (sampling_ || closed_ || !connection_ || state_ != RemotePeerState::connected)
        co_return false;
    const std::weak_ptr<Life> life = life_;
    const Connection connection = connection_;
    sampling_ = true;
    std::vector<rtc::StatsReport> reports;
    try {
        auto reading = connection->getStats();
        reports = co_await std::move(reading);
    } catch (...) {
        if (life.expired())
            co_return false;
        sampling_ = false;
        fail(RemotePeerError::native);
        co_return false;
    }
    if (life.expired())
        co_return false;
    sampling_ = false;
    if (!current(life, connection) || state_ != RemotePeerState::connected)
        co_return false;

    const rtc::StatsReport* kept = nullptr;
    std::int64_t best = lastFramesEncoded_;
    for (const auto& report : reports) {
        if (report.type != "outbound-rtp" || !report.values.is_object())
            continue;
        const Json& values = report.values;
        const Json* kind = nullptr;
        if (const auto it = values.find("kind"); it != values.end())
            kind = &*it;
        else if (const auto media = values.find("mediaType"); media != values.end())
            kind = &*media;
        if (!kind || !kind->is_string() || kind->get_ref<const std::string&>() != "video")
            continue;
        const auto frames = values.find("framesEncoded");
        if (frames == values.end())
            continue;
        const auto count = readFrameCount(*frames);
        if (!count || *count <= best || *count > kMaxFramesEncoded)
            continue;
        best = *count;
        kept = &report;
    }
    if (!kept)
        co_return true;
    lastFramesEncoded_ = best;
    if (callbacks_.frames)
        callbacks_.frames(epoch_, best);
    if (!current(life, connection))
        co_return false;

    std::optional<double> corrected;
    try {
        const Json& values = kept->values;
        const Json width = values.contains("frameWidth") ? values.at("frameWidth") : Json(nullptr);
        const Json height = values.contains("frameHeight") ? values.at("frameHeight") : Json(nullptr);
        corrected = budget_->observe(width, height, elapsedMicros());
    } catch (...) {
        fail(RemotePeerError::native);
        co_return false;
    }
    if (!corrected)
        co_return true;
    const double scale = *corrected;
    auto applying = enqueue(OperationKind::own, [this, connection, scale]() -> QCoro::Task<bool> {
        return applyScale(connection, scale);
    });
    co_return co_await std::move(applying);
}

// ---- close ----

QCoro::Task<bool> RemotePeer::close()
{
    closed_ = true;
    startTimer_.cancel();
    statsTimer_.cancel();
    candidates_.clear();
    const std::weak_ptr<Life> life = life_;
    if (!stopDelivered_ && !stopRunning_) {
        stopRunning_ = true;
        bool returned = false;
        try {
            if (callbacks_.stopped)
                callbacks_.stopped(epoch_);
            returned = true;
        } catch (...) {
        }
        if (life.expired())
            co_return false;
        stopRunning_ = false;
        if (returned)
            stopDelivered_ = true;
    }
    if (!pendingRelease_)
        pendingRelease_ = SharedResult<bool>();
    SharedResult<bool> pending = *pendingRelease_;
    // A close nested in the stopped callback shares the result; the outer call starts the release
    // once the callback has returned, so the release sees the stop delivered.
    if (!stopRunning_ && !releaseRunning_) {
        releaseRunning_ = true;
        if (connection_)
            detachHandlers(connection_);
        if (state_ != RemotePeerState::failed)
            setState(RemotePeerState::closed);
        if (life.expired())
            co_return false;
        auto releasing = release(pending);
        (void)releasing;
    }
    co_return co_await pending;
}

QCoro::Task<void> RemotePeer::release(SharedResult<bool> result)
{
    // A peer destroyed while its release waits leaves the result false (nothing more is done).
    struct Abandoned {
        SharedResult<bool> result;
        ~Abandoned() { result.resolve(false); }
    } abandoned{result};
    const std::weak_ptr<Life> life = life_;
    const Connection first = connection_;
    if (first) {
        try {
            auto closing = first->close();
            co_await std::move(closing);
        } catch (...) {
        }
        if (life.expired())
            co_return;
    }
    auto draining = drainQueue();
    co_await std::move(draining);
    if (life.expired())
        co_return;
    if (connection_ && connection_ != first) {
        const Connection later = connection_;
        detachHandlers(later);
        try {
            auto closing = later->close();
            co_await std::move(closing);
        } catch (...) {
        }
        if (life.expired())
            co_return;
    }
    if (!captureReleased_) {
        try {
            if (!callbacks_.releaseCapture)
                throw StateError("Capture cleanup pending");
            auto releasing = callbacks_.releaseCapture();
            co_await std::move(releasing);
            if (life.expired())
                co_return;
            captureReleased_ = true;
        } catch (...) {
        }
        if (life.expired())
            co_return;
    }
    if (captureReleased_ && connection_) {
        const Connection disposing = connection_;
        try {
            auto task = disposing->dispose();
            co_await std::move(task);
            if (life.expired())
                co_return;
            if (connection_ == disposing)
                connection_.reset();
        } catch (...) {
        }
        if (life.expired())
            co_return;
    }
    const bool released = !connection_ && stopDelivered_ && captureReleased_;
    if (!released) {
        failure_ = RemotePeerError::cleanup;
        setState(RemotePeerState::failed);
    }
    releaseRunning_ = false;
    if (pendingRelease_ && pendingRelease_->sameAs(result))
        pendingRelease_.reset();
    // Waiters may free this peer inside resolve(): nothing touches it after.
    result.resolve(released);
}

} // namespace quenlo::remote
