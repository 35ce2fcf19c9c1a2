#include "remote/windows_scoped_capture_backend.h"

#include "core/bounded_owned_future.h"
#include "core/crypto.h"
#include "core/text.h"
#include "remote/capture_channel_values.h"
#include "remote/remote_view_guard.h"

#include <QPointer>

#include <algorithm>
#include <exception>
#include <set>

namespace quenlo::remote {

using core::EncodableList;
using core::EncodableMap;
using core::EncodableValue;

// The calling end of the capture channel: one call with its own time limit. A late reply is
// dropped; an error reply becomes a CaptureChannelError with the host's code.
class CaptureCaller {
public:
    CaptureCaller(core::BinaryMessenger& messenger, Clock& clock) : messenger_(&messenger), clock_(clock) {}

    QCoro::Task<EncodableValue> call(std::string method, EncodableMap arguments, std::int64_t limitMicros)
    {
        if (!messenger_)
            throw CaptureChannelError(kCaptureChannelMissing, true);
        SharedResult<core::MethodReply> replied;
        core::MethodChannel channel(*messenger_, kCaptureChannelName);
        channel.invokeMethod(method, EncodableValue(std::move(arguments)),
                             [replied](const core::MethodReply& reply) mutable { replied.resolve(reply); });
        TimerHandle timer = clock_.schedule(limitMicros, [replied]() mutable {
            replied.reject(std::make_exception_ptr(TimeoutError(kCaptureCallTimeout)));
        });
        const core::MethodReply reply = co_await replied;
        timer.cancel();
        switch (reply.kind) {
        case core::MethodReply::Kind::success:
            co_return reply.value;
        case core::MethodReply::Kind::error:
            throw CaptureChannelError(reply.errorCode);
        case core::MethodReply::Kind::notImplemented:
        case core::MethodReply::Kind::noHandler:
            break;
        }
        throw CaptureChannelError(kCaptureChannelMissing, true);
    }

    Clock& clock() { return clock_; }

private:
    QPointer<core::BinaryMessenger> messenger_;
    Clock& clock_;
};

namespace {

bool isTrue(const EncodableValue& value)
{
    const bool* b = value.as<bool>();
    return b && *b;
}

// A text of 1 to maxUnits UTF-16 units with no control character.
bool plainText(const EncodableValue* value, std::size_t maxUnits)
{
    const auto* text = value ? value->as<std::string>() : nullptr;
    if (!text || text->empty() || !isValidUtf8(*text))
        return false;
    const std::size_t units = utf16Length(*text);
    return units >= 1 && units <= maxUnits && !hasControlCodePoint(*text);
}

bool textEquals(const EncodableValue* value, const std::string& expected)
{
    const auto* text = value ? value->as<std::string>() : nullptr;
    return text && *text == expected;
}

[[noreturn]] void replyInvalid()
{
    throw CaptureChannelError("capture_reply_invalid");
}

// Resolves `result` with the task's outcome, after `before` ran (which forgets the pending result).
template <typename T>
QCoro::Task<void> settleInto(QCoro::Task<T> task, SharedResult<T> result, std::function<void()> before)
{
    std::optional<T> value;
    std::exception_ptr error;
    try {
        value.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
    if (before)
        before();
    if (error)
        result.reject(error);
    else
        result.resolve(std::move(*value));
}

QCoro::Task<void> settleVoidInto(QCoro::Task<void> task, SharedResult<void> result, std::function<void()> before)
{
    std::exception_ptr error;
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    if (before)
        before();
    if (error)
        result.reject(error);
    else
        result.resolve();
}

QCoro::Task<bool> completion(std::function<QCoro::Task<void>()> start)
{
    if (!start)
        throw StateError("webrtc_unavailable");
    auto started = start();
    co_await std::move(started);
    co_return true;
}

EncodableValue integerValue(std::int64_t value)
{
    if (value >= INT32_MIN && value <= INT32_MAX)
        return EncodableValue(static_cast<std::int32_t>(value));
    return EncodableValue(value);
}

} // namespace

// ---- RemovedSources ----

RemovedSources::Subscription RemovedSources::subscribe(Listener listener)
{
    if (state_->closed)
        return {};
    const std::uint64_t id = state_->nextId++;
    state_->listeners.emplace(id, std::make_shared<Listener>(std::move(listener)));
    std::weak_ptr<State> weak = state_;
    return Subscription([weak, id]() {
        if (auto s = weak.lock())
            s->listeners.erase(id);
    });
}

void RemovedSources::add(const std::string& sourceId)
{
    if (state_->closed)
        return;
    auto keep = state_;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Listener>>> snapshot(keep->listeners.begin(),
                                                                               keep->listeners.end());
    for (const auto& [id, listener] : snapshot) {
        if (!keep->listeners.contains(id))
            continue; // cancelled by an earlier listener
        try {
            (*listener)(sourceId);
        } catch (...) {
        }
    }
}

void RemovedSources::close()
{
    state_->closed = true;
    state_->listeners.clear();
}

// ---- free helpers ----

std::string randomCaptureScope()
{
    const QByteArray bytes = secureRandomBytes(16);
    return toHex(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

CaptureWebRtc defaultCaptureWebRtc()
{
    return pluginCaptureWebRtc();
}

// ---- WindowsNativeInputSession ----

WindowsNativeInputSession::WindowsNativeInputSession(std::shared_ptr<CaptureCaller> caller, std::string scope,
                                                     std::string sourceId, std::string controlToken,
                                                     std::int64_t generation,
                                                     std::shared_ptr<const RemoteScreenGeometry> geometry,
                                                     Liveness liveness)
    : caller_(std::move(caller)), scope_(std::move(scope)), sourceId_(std::move(sourceId)),
      controlToken_(std::move(controlToken)), generation_(generation), geometry_(std::move(geometry)),
      liveness_(std::move(liveness))
{
}

bool WindowsNativeInputSession::active() const
{
    return granted_ && !retired_ && liveness_ && liveness_();
}

bool WindowsNativeInputSession::liveFor(std::uint64_t epoch) const
{
    return epoch == epoch_ && !retired_ && liveness_ && liveness_();
}

void WindowsNativeInputSession::retire()
{
    retired_ = true;
    granted_ = false;
    ++epoch_;
}

void WindowsNativeInputSession::markHostCleared()
{
    retire();
    released_ = true;
    hostCleared_ = true;
}

EncodableMap WindowsNativeInputSession::identity() const
{
    return EncodableMap{{"scope", scope_},
                        {"sourceId", sourceId_},
                        {"controlToken", controlToken_},
                        {"generation", integerValue(generation_)}};
}

QCoro::Task<bool> WindowsNativeInputSession::grant()
{
    auto self = shared_from_this();
    if (retired_ || grantRequested_ || !liveness_ || !liveness_())
        co_return false;
    grantRequested_ = true;
    const std::uint64_t epoch = epoch_;
    bool accepted = false;
    try {
        EncodableMap arguments = identity();
        arguments.emplace("ownerConfirmed", true);
        auto call = caller_->call(std::string("quenloGrantInput"), std::move(arguments), kInputCallLimitMicros);
        const EncodableValue reply =
            co_await std::move(call);
        accepted = isTrue(reply);
    } catch (...) {
    }
    if (accepted && liveFor(epoch)) {
        granted_ = true;
        co_return true;
    }
    auto revoking = revoke();
    co_await std::move(revoking);
    co_return false;
}

QCoro::Task<bool> WindowsNativeInputSession::revoke()
{
    auto self = shared_from_this();
    retire();
    if (hostCleared_ || !grantRequested_) {
        released_ = true;
        co_return true;
    }
    if (released_)
        co_return true;
    if (!pendingRevoke_) {
        SharedResult<bool> result;
        pendingRevoke_ = result;
        auto driver = settleInto<bool>(runRevoke(self), result, [self, result]() {
            if (self->pendingRevoke_ && self->pendingRevoke_->sameAs(result))
                self->pendingRevoke_.reset();
        });
        (void)driver;
    }
    const SharedResult<bool> pending = *pendingRevoke_;
    co_return co_await pending;
}

QCoro::Task<bool> WindowsNativeInputSession::runRevoke(std::shared_ptr<WindowsNativeInputSession> keep)
{
    (void)keep; // the session stays alive while the host answers
    bool confirmed = false;
    try {
        EncodableMap arguments{{"scope", scope_}, {"sourceId", sourceId_}, {"generation", integerValue(generation_)}};
        auto call = caller_->call(std::string("quenloRevokeInput"), std::move(arguments), kInputCallLimitMicros);
        const EncodableValue reply =
            co_await std::move(call);
        confirmed = isTrue(reply);
    } catch (...) {
    }
    if (confirmed || hostCleared_)
        released_ = true;
    co_return released_;
}

QCoro::Task<bool> WindowsNativeInputSession::move(RemotePoint point, RemoteInputAdmission admit, std::int64_t sequence)
{
    auto self = shared_from_this();
    if (!geometry_->absolutePoint(point))
        co_return false;
    EncodableMap action{{"x", integerValue(point.x)}, {"y", integerValue(point.y)}};
    auto sending = send(sequence, std::move(action), "quenloMoveInput", std::move(admit));
    co_return co_await std::move(sending);
}

QCoro::Task<bool> WindowsNativeInputSession::dispatch(RemoteInputEvent input, RemoteInputAdmission admit)
{
    auto self = shared_from_this();
    if (input.source() != sourceId_ || !sameSecret(input.token(), controlToken_) || input.command() == "point")
        co_return false;
    std::optional<EncodableValue> payload = jsonToEncodable(input.payload());
    if (!payload || !payload->is<EncodableMap>())
        co_return false;
    EncodableMap action{{"command", input.command()}, {"payload", std::move(*payload)}};
    auto sending = send(input.sequence(), std::move(action), "quenloDispatchInput", std::move(admit));
    co_return co_await std::move(sending);
}

QCoro::Task<bool> WindowsNativeInputSession::send(std::int64_t sequence, EncodableMap action, std::string method,
                                                  RemoteInputAdmission admit)
{
    if (!active() || sending_ || sequence <= lastSequence_ || sequence < 1
        || sequence > WindowsScopedCaptureBackend::kMaxInputGeneration)
        co_return false;
    sending_ = true;
    const std::uint64_t epoch = epoch_;
    bool revokeNow = false;
    bool accepted = false;
    try {
        auto call = caller_->call(std::string("quenloInputClock"), identity(), kInputCallLimitMicros);
        const EncodableValue clockReply = co_await std::move(call);
        if (!liveFor(epoch)) {
            sending_ = false;
            co_return false;
        }
        std::optional<std::int64_t> clock;
        if (const auto* c32 = clockReply.as<std::int32_t>())
            clock = *c32;
        else if (const auto* c64 = clockReply.as<std::int64_t>())
            clock = *c64;
        if (!clock || *clock < 1 || *clock > kMaxInputClockMicros) {
            revokeNow = true;
        } else {
            const std::optional<std::int64_t> admitted = admit ? admit() : std::nullopt;
            if (!liveFor(epoch)) {
                sending_ = false;
                co_return false;
            }
            if (!admitted || *admitted < 1 || *admitted > kMaxAdmittedMicros) {
                revokeNow = true;
            } else {
                // Recorded before the call, so a sequence is never offered twice.
                lastSequence_ = sequence;
                EncodableMap arguments = identity();
                arguments.emplace("sequence", integerValue(sequence));
                for (auto& [key, value] : action)
                    arguments.insert_or_assign(key, value);
                arguments.emplace("deadlineUs", EncodableValue(*clock + *admitted));
                auto call = caller_->call(method, std::move(arguments), kInputCallLimitMicros);
                const EncodableValue reply = co_await std::move(call);
                accepted = isTrue(reply) && liveFor(epoch);
                revokeNow = !accepted;
            }
        }
    } catch (...) {
        revokeNow = true;
        accepted = false;
    }
    if (revokeNow) {
        auto revoking = revoke();
        co_await std::move(revoking);
    }
    sending_ = false;
    co_return accepted;
}

// ---- WindowsScopedCaptureBackend ----

std::shared_ptr<WindowsScopedCaptureBackend> WindowsScopedCaptureBackend::create(core::BinaryMessenger& messenger,
                                                                                 Clock& clock, CaptureWebRtc webrtc,
                                                                                 std::function<std::string()> newScope)
{
    return std::shared_ptr<WindowsScopedCaptureBackend>(
        new WindowsScopedCaptureBackend(messenger, clock, std::move(webrtc), std::move(newScope)));
}

WindowsScopedCaptureBackend::WindowsScopedCaptureBackend(core::BinaryMessenger& messenger, Clock& clock,
                                                         CaptureWebRtc webrtc, std::function<std::string()> newScope)
    : caller_(std::make_shared<CaptureCaller>(messenger, clock)), clock_(clock), webrtc_(std::move(webrtc)),
      newScope_(std::move(newScope))
{
}

WindowsScopedCaptureBackend::~WindowsScopedCaptureBackend() = default;

bool WindowsScopedCaptureBackend::current(const std::string& scope, std::int64_t generation) const
{
    return !closed_ && scope_ && *scope_ == scope && generation_ == generation;
}

QCoro::Task<std::vector<ScreenSource>> WindowsScopedCaptureBackend::screens()
{
    auto self = shared_from_this();
    if (closed_)
        throw CaptureChannelError("capture_closed");
    if (sources_) {
        std::vector<ScreenSource> list = *sources_;
        co_return list;
    }
    if (!pendingPrepare_) {
        std::string scope = newScope_ ? newScope_() : std::string();
        if (!isLowerHex(scope, 32))
            throw CaptureChannelError("capture_scope_invalid");
        scope_ = scope;
        SharedResult<std::vector<ScreenSource>> result;
        pendingPrepare_ = result;
        auto driver = settleInto<std::vector<ScreenSource>>(prepare(scope, generation_), result, [self, result]() {
            if (self->pendingPrepare_ && self->pendingPrepare_->sameAs(result))
                self->pendingPrepare_.reset();
        });
        (void)driver;
    }
    const SharedResult<std::vector<ScreenSource>> pending = *pendingPrepare_;
    co_return co_await pending;
}

QCoro::Task<std::vector<ScreenSource>> WindowsScopedCaptureBackend::prepare(std::string scope, std::int64_t generation)
{
    auto self = shared_from_this();
    std::exception_ptr failure;
    bool missingHandler = false;
    try {
        EncodableMap arguments{{"scope", scope}, {"ownerOpenedPicker", true}};
        auto call = caller_->call(std::string("quenloPrepareScreens"), std::move(arguments), kPrepareLimitMicros);
        const EncodableValue reply =
            co_await std::move(call);
        if (!current(scope, generation)) {
            // The host took the scope after the discard had already cancelled it.
            auto cancelling = cancelOnHost(scope);
            co_await std::move(cancelling);
            co_return std::vector<ScreenSource>{};
        }
        const auto* map = reply.as<EncodableMap>();
        if (!map)
            replyInvalid();
        if (!textEquals(findEntry(*map, "scope"), scope))
            replyInvalid();
        const auto* sourcesValue = findEntry(*map, "sources");
        const auto* list = sourcesValue ? sourcesValue->as<EncodableList>() : nullptr;
        if (!list || list->size() > kMaxSources)
            replyInvalid();
        std::vector<ScreenSource> sources;
        std::map<std::string, std::pair<std::int64_t, std::int64_t>> sizes;
        for (const auto& entryValue : *list) {
            const auto* entry = entryValue.as<EncodableMap>();
            if (!entry)
                replyInvalid();
            const auto* id = findEntry(*entry, "id") ? findEntry(*entry, "id")->as<std::string>() : nullptr;
            if (!id || !isLowerHex(*id, 32) || sizes.contains(*id))
                replyInvalid();
            const auto* nameValue = findEntry(*entry, "name");
            if (!plainText(nameValue, kMaxSourceNameUnits))
                replyInvalid();
            const auto width = integerEntry(*entry, "width");
            const auto height = integerEntry(*entry, "height");
            if (!width || !height || *width < 1 || *width > kMaxSourceSide || *height < 1 || *height > kMaxSourceSide
                || *width * *height > kMaxSourcePixels)
                replyInvalid();
            sizes.emplace(*id, std::make_pair(*width, *height));
            sources.push_back(ScreenSource{*id, *nameValue->as<std::string>()});
        }
        sourceSizes_ = std::move(sizes);
        sources_ = sources;
        co_return sources;
    } catch (const CaptureChannelError& error) {
        missingHandler = error.missingHandler();
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // Nothing was taken on a host without the channel: there is nothing to cancel there.
    if (missingHandler && current(scope, generation))
        scope_.reset();
    const SharedResult<void> discard = discardPreparation();
    co_await discard;
    std::rethrow_exception(failure);
}

QCoro::Task<CaptureStream> WindowsScopedCaptureBackend::capture(std::string sourceId, VideoQuality quality)
{
    auto self = shared_from_this();
    const bool prepared = sources_ && std::any_of(sources_->begin(), sources_->end(), [&](const ScreenSource& s) {
                              return s.id == sourceId;
                          });
    if (!scope_ || closed_ || capturing_ || captured_ || !prepared)
        throw CaptureChannelError("capture_source_unavailable");
    capturing_ = true;
    const std::string scope = *scope_;
    const std::int64_t generation = generation_;
    std::exception_ptr failure;
    try {
        auto running = runCapture(sourceId, quality, scope, generation);
        co_return co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    std::exception_ptr discardFailure;
    try {
        const SharedResult<void> discard = discardPreparation();
        co_await discard;
    } catch (...) {
        discardFailure = std::current_exception();
    }
    capturing_ = false;
    std::rethrow_exception(discardFailure ? discardFailure : failure);
}

QCoro::Task<CaptureStream> WindowsScopedCaptureBackend::runCapture(std::string sourceId, VideoQuality quality,
                                                                   std::string scope, std::int64_t generation)
{
    {
        auto initialized = boundedOwnedFuture<bool>(completion(webrtc_.initialize), {}, clock_,
                                                         kInitializeLimitMicros, kCaptureCallTimeout);
        co_await std::move(initialized);
    }
    if (!current(scope, generation))
        throw CaptureChannelError("capture_cancelled");
    EncodableMap arguments{{"scope", scope},
                           {"sourceId", sourceId},
                           {"ownerConfirmed", true},
                           {"quality", std::string(qualityName(quality))}};
    auto call = caller_->call(std::string("quenloCaptureScreen"), std::move(arguments), kCaptureLimitMicros);
    const EncodableValue reply = co_await std::move(call);
    if (!current(scope, generation)) {
        auto cancelling = cancelOnHost(scope);
        co_await std::move(cancelling);
        throw CaptureChannelError("capture_cancelled");
    }
    const auto size = sourceSizes_.at(sourceId);
    const auto* map = reply.as<EncodableMap>();
    if (!map || !textEquals(findEntry(*map, "scope"), scope) || !textEquals(findEntry(*map, "sourceId"), sourceId))
        replyInvalid();
    const auto* streamValue = findEntry(*map, "stream");
    const auto* stream = streamValue ? streamValue->as<EncodableMap>() : nullptr;
    if (!stream || !plainText(findEntry(*stream, "streamId"), kMaxStreamTextUnits)
        || !textEquals(findEntry(*stream, "ownerTag"), "local"))
        replyInvalid();
    const auto* audio = findEntry(*stream, "audioTracks");
    const auto* video = findEntry(*stream, "videoTracks");
    if (!audio || !audio->is<EncodableList>() || !audio->as<EncodableList>()->empty() || !video
        || !video->is<EncodableList>() || video->as<EncodableList>()->size() != 1)
        replyInvalid();
    const auto* track = video->as<EncodableList>()->front().as<EncodableMap>();
    if (!track || !plainText(findEntry(*track, "id"), kMaxStreamTextUnits) || !textEquals(findEntry(*track, "kind"), "video")
        || !findEntry(*track, "enabled") || !isTrue(*findEntry(*track, "enabled")))
        replyInvalid();
    const auto* settings = findEntry(*track, "settings") ? findEntry(*track, "settings")->as<EncodableMap>() : nullptr;
    if (!settings || integerEntry(*settings, "width") != size.first || integerEntry(*settings, "height") != size.second)
        replyInvalid();

    std::optional<RemoteScreenGeometry> geometry;
    try {
        const auto* geometryValue = findEntry(*map, "geometry");
        if (!geometryValue)
            throw FormatError("invalid_remote_screen_geometry");
        geometry.emplace(RemoteScreenGeometry::fromMap(encodableToJson(*geometryValue)));
    } catch (...) {
        throw CaptureChannelError("capture_geometry_invalid");
    }
    if (geometry->screen().width != size.first || geometry->screen().height != size.second)
        throw CaptureChannelError("capture_geometry_mismatch");

    if (!webrtc_.nativeStream)
        throw StateError("webrtc_unavailable");
    CaptureStream captured = webrtc_.nativeStream(*stream);
    if (!captured)
        throw StateError("webrtc_unavailable");

    geometry_ = std::make_shared<const RemoteScreenGeometry>(*geometry);
    capturedSource_ = sourceId;
    captured_ = true;
    if (!quiesced_)
        startStatusTimer(scope, generation, sourceId);
    capturing_ = false;
    co_return captured;
}

std::shared_ptr<const RemoteScreenGeometry> WindowsScopedCaptureBackend::geometryFor(const std::string& sourceId) const
{
    if (closed_ || quiesced_ || !captured_ || !capturedSource_ || *capturedSource_ != sourceId)
        return nullptr;
    return geometry_;
}

void WindowsScopedCaptureBackend::startStatusTimer(std::string scope, std::int64_t generation, std::string sourceId)
{
    std::weak_ptr<WindowsScopedCaptureBackend> weak = weak_from_this();
    statusTimer_ = clock_.every(kStatusIntervalMicros, [weak, scope, generation, sourceId]() {
        if (auto self = weak.lock()) {
            auto check = self->checkStatus(scope, generation, sourceId);
            (void)check;
        }
    });
}

QCoro::Task<void> WindowsScopedCaptureBackend::checkStatus(std::string scope, std::int64_t generation,
                                                           std::string sourceId)
{
    auto self = shared_from_this();
    if (statusInFlight_ || !current(scope, generation))
        co_return;
    statusInFlight_ = true;
    bool alive = false;
    try {
        EncodableMap arguments{{"scope", scope}, {"sourceId", sourceId}};
        auto call = caller_->call(std::string("quenloScreenStatus"), std::move(arguments), kStatusLimitMicros);
        const EncodableValue reply =
            co_await std::move(call);
        if (const auto* map = reply.as<EncodableMap>()) {
            const auto* aliveValue = findEntry(*map, "alive");
            alive = textEquals(findEntry(*map, "scope"), scope) && textEquals(findEntry(*map, "sourceId"), sourceId)
                && aliveValue && isTrue(*aliveValue);
        }
    } catch (...) {
    }
    statusInFlight_ = false;
    if (!alive && current(scope, generation) && capturedSource_ == sourceId && geometry_)
        captureDied(sourceId);
}

void WindowsScopedCaptureBackend::captureDied(const std::string& sourceId)
{
    geometry_.reset();
    statusTimer_.cancel();
    revokeInputSessions();
    removedSources_.add(sourceId);
}

void WindowsScopedCaptureBackend::retireInputSessions()
{
    for (const auto& session : inputSessions_)
        session->retire();
}

void WindowsScopedCaptureBackend::revokeInputSessions()
{
    const auto sessions = inputSessions_;
    for (const auto& session : sessions) {
        auto revoking = session->revoke();
        (void)revoking;
    }
}

void WindowsScopedCaptureBackend::markInputSessionsHostCleared()
{
    for (const auto& session : inputSessions_)
        session->markHostCleared();
}

std::shared_ptr<WindowsNativeInputSession>
WindowsScopedCaptureBackend::createInputSession(const std::string& controlToken, std::int64_t generation,
                                                const std::string& sourceId)
{
    auto geometry = geometryFor(sourceId);
    if (!geometry || !scope_)
        throw CaptureChannelError("input_source_unavailable");
    if (!isLowerHex(controlToken, 48) || generation <= lastInputGeneration_ || generation < 1
        || generation > kMaxInputGeneration)
        throw CaptureChannelError("input_arguments_invalid");
    std::erase_if(inputSessions_, [](const std::shared_ptr<WindowsNativeInputSession>& s) {
        return s->retired() && (!s->grantRequested() || s->released());
    });
    if (!inputSessions_.empty())
        throw CaptureChannelError("input_cleanup_pending");
    std::weak_ptr<WindowsScopedCaptureBackend> weak = weak_from_this();
    const std::string scope = *scope_;
    const std::int64_t backendGeneration = generation_;
    std::weak_ptr<const RemoteScreenGeometry> weakGeometry = geometry;
    auto liveness = [weak, scope, backendGeneration, sourceId, weakGeometry]() {
        auto self = weak.lock();
        auto expected = weakGeometry.lock();
        return self && expected && self->current(scope, backendGeneration)
            && self->geometryFor(sourceId).get() == expected.get();
    };
    auto session = std::make_shared<WindowsNativeInputSession>(caller_, scope, sourceId, controlToken, generation,
                                                               geometry, std::move(liveness));
    lastInputGeneration_ = generation;
    inputSessions_.push_back(session);
    return session;
}

QCoro::Task<void> WindowsScopedCaptureBackend::cancelOnHost(std::string scope)
{
    bool confirmed = false;
    try {
        EncodableMap arguments{{"scope", scope}};
        auto call = caller_->call(std::string("quenloCancelScreens"), std::move(arguments), kCleanupLimitMicros);
        const EncodableValue reply = co_await std::move(call);
        confirmed = isTrue(reply);
    } catch (...) {
    }
    if (!confirmed)
        throw CaptureChannelError("capture_cleanup_pending");
}

QCoro::Task<void> WindowsScopedCaptureBackend::quiesce()
{
    auto self = shared_from_this();
    quiesced_ = true;
    geometry_.reset();
    retireInputSessions();
    statusTimer_.cancel();
    if (!scope_)
        co_return;
    bool confirmed = false;
    try {
        EncodableMap arguments{{"scope", *scope_}};
        auto call = caller_->call(std::string("quenloQuiesceScreen"), std::move(arguments), kCleanupLimitMicros);
        const EncodableValue reply = co_await std::move(call);
        confirmed = isTrue(reply);
    } catch (...) {
    }
    if (!confirmed)
        throw CaptureChannelError("capture_cleanup_pending");
    markInputSessionsHostCleared();
}

SharedResult<void> WindowsScopedCaptureBackend::discardPreparation()
{
    if (pendingDiscard_)
        return *pendingDiscard_;
    closed_ = true;
    geometry_.reset();
    retireInputSessions();
    ++generation_;
    statusTimer_.cancel();
    SharedResult<void> result;
    pendingDiscard_ = result;
    auto self = shared_from_this();
    auto driver = settleVoidInto(runDiscard(), result, [self, result]() {
        if (self->pendingDiscard_ && self->pendingDiscard_->sameAs(result))
            self->pendingDiscard_.reset();
    });
    (void)driver;
    return result;
}

QCoro::Task<void> WindowsScopedCaptureBackend::runDiscard()
{
    auto self = shared_from_this();
    if (scope_) {
        auto cancelling = cancelOnHost(*scope_);
        co_await std::move(cancelling);
    }
    markInputSessionsHostCleared();
    inputSessions_.clear();
    scope_.reset();
    sources_.reset();
    sourceSizes_.clear();
    if (!removedSources_.closed())
        removedSources_.close();
}

} // namespace quenlo::remote
