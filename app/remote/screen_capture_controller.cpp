#include "remote/screen_capture_controller.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace quenlo::remote {

namespace {

// A capture-channel failure (raised by the client or answered by the host) whose code names a
// capture failure; other errors, a time-out for one, leave the code unknown.
std::optional<std::string> captureFailureCode(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CaptureChannelError& failure) {
        const std::string& code = failure.code();
        constexpr std::string_view prefix = "capture_";
        const bool matches = code.size() > prefix.size() && code.size() <= prefix.size() + 48
            && code.starts_with(prefix)
            && std::all_of(code.begin() + prefix.size(), code.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
        if (matches)
            return code;
    } catch (...) {
    }
    return std::nullopt;
}

QCoro::Task<void> settleBool(QCoro::Task<bool> task, SharedResult<bool> result, std::function<void()> before)
{
    bool value = false;
    try {
        value = co_await std::move(task);
    } catch (...) {
        value = false;
    }
    if (before)
        before();
    result.resolve(value);
}

} // namespace

std::string_view screenCaptureStateName(ScreenCaptureState state)
{
    switch (state) {
    case ScreenCaptureState::idle:
        return "idle";
    case ScreenCaptureState::starting:
        return "starting";
    case ScreenCaptureState::awaitingFrame:
        return "awaitingFrame";
    case ScreenCaptureState::live:
        return "live";
    case ScreenCaptureState::failed:
        return "failed";
    case ScreenCaptureState::closed:
        return "closed";
    }
    return "idle";
}

std::string_view screenCaptureErrorName(ScreenCaptureError error)
{
    switch (error) {
    case ScreenCaptureError::busy:
        return "busy";
    case ScreenCaptureError::sourceUnavailable:
        return "sourceUnavailable";
    case ScreenCaptureError::captureFailed:
        return "captureFailed";
    case ScreenCaptureError::cleanupFailed:
        return "cleanupFailed";
    case ScreenCaptureError::frameTimeout:
        return "frameTimeout";
    }
    return "captureFailed";
}

// ---- ScreenCaptureController ----

std::shared_ptr<ScreenCaptureController> ScreenCaptureController::create(std::shared_ptr<WindowsScopedCaptureBackend> backend,
                                                                         VideoQuality quality, Clock& clock)
{
    return std::shared_ptr<ScreenCaptureController>(new ScreenCaptureController(std::move(backend), quality, clock));
}

ScreenCaptureController::ScreenCaptureController(std::shared_ptr<WindowsScopedCaptureBackend> backend,
                                                 VideoQuality quality, Clock& clock)
    : backend_(std::move(backend)), quality_(quality), clock_(clock)
{
    if (!backend_)
        throw std::invalid_argument("capture backend required");
}

void ScreenCaptureController::notify()
{
    if (closed_ || !onChanged_)
        return;
    auto onChanged = onChanged_; // it may replace or clear itself
    try {
        onChanged();
    } catch (...) {
    }
}

bool ScreenCaptureController::fail(ScreenCaptureError error)
{
    failure_ = error;
    if (!stream_)
        state_ = ScreenCaptureState::failed;
    notify();
    return false;
}

bool ScreenCaptureController::canStart() const
{
    return !closed_ && !starting_ && heldStreams_.empty();
}

QCoro::Task<bool> ScreenCaptureController::start(std::string sourceId)
{
    auto self = shared_from_this();
    if (closed_)
        co_return false;
    if (!canStart())
        co_return fail(ScreenCaptureError::busy);
    const std::uint64_t mine = ++generation_;
    starting_ = true;
    state_ = ScreenCaptureState::starting;
    failure_.reset();
    failureCode_.reset();
    notify();

    auto superseded = [this, mine]() { return closed_ || generation_ != mine; };
    bool answer = false;
    std::exception_ptr error;
    try {
        auto listing = backend_->screens();
        const std::vector<ScreenSource> sources = co_await std::move(listing);
        if (superseded()) {
            answer = false;
        } else if (sourceId.empty() || std::none_of(sources.begin(), sources.end(), [&](const ScreenSource& s) {
                       return s.id == sourceId;
                   })) {
            answer = fail(ScreenCaptureError::sourceUnavailable);
        } else {
            std::weak_ptr<ScreenCaptureController> weak = self;
            removalSubscription_ =
                backend_->removedSources().subscribe([weak, mine, sourceId](const std::string& removed) {
                    auto controller = weak.lock();
                    if (!controller || removed != sourceId || controller->closed_ || controller->generation_ != mine)
                        return;
                    auto stopping = controller->stop();
                    (void)stopping;
                });
            auto capturing = backend_->capture(sourceId, quality_);
            CaptureStream stream = co_await std::move(capturing);
            if (stream)
                heldStreams_.emplace(stream.get(), stream);
            if (superseded()) {
                bool released = true;
                if (stream) {
                    const SharedResult<bool> releasing = release(stream);
                    released = co_await releasing;
                }
                if (!released && !closed_)
                    fail(ScreenCaptureError::cleanupFailed);
                answer = false;
            } else if (!stream || stream->videoTrackCount() != 1 || stream->audioTrackCount() != 0) {
                if (stream) {
                    const SharedResult<bool> releasing = release(stream);
                    co_await releasing;
                }
                answer = fail(ScreenCaptureError::captureFailed);
            } else {
                stream_ = stream;
                source_ = sourceId;
                state_ = ScreenCaptureState::awaitingFrame;
                firstFrameTimer_ = clock_.schedule(kFirstFrameTimeoutMicros, [weak, mine]() {
                    auto controller = weak.lock();
                    if (!controller || controller->closed_ || controller->generation_ != mine
                        || controller->state_ != ScreenCaptureState::awaitingFrame)
                        return;
                    auto expiry = controller->firstFrameExpired(mine);
                    (void)expiry;
                });
                answer = true;
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (superseded()) {
            answer = false;
        } else {
            failureCode_ = captureFailureCode(error);
            std::vector<CaptureStream> held;
            for (const auto& [key, stream] : heldStreams_)
                held.push_back(stream);
            for (const auto& stream : held) {
                const SharedResult<bool> releasing = release(stream);
                co_await releasing;
            }
            answer = fail(ScreenCaptureError::captureFailed);
        }
    }
    starting_ = false;
    if (!closed_ && generation_ == mine && state_ != ScreenCaptureState::awaitingFrame
        && state_ != ScreenCaptureState::live)
        removalSubscription_.cancel();
    notify();
    co_return answer;
}

QCoro::Task<void> ScreenCaptureController::firstFrameExpired(std::uint64_t)
{
    auto self = shared_from_this();
    const std::uint64_t noted = generation_;
    // Recorded before the stop: its change report may make the share close this controller at
    // once, and the share reads the failure after that close. A failed release below still
    // overrides it with cleanupFailed.
    failure_ = ScreenCaptureError::frameTimeout;
    auto stopping = stop();
    const bool stopped = co_await std::move(stopping);
    if (!closed_ && generation_ == noted + 1 && stopped)
        fail(ScreenCaptureError::frameTimeout);
}

bool ScreenCaptureController::firstFrame(const CaptureStream& stream)
{
    if (closed_ || !stream_ || stream.get() != stream_.get() || state_ != ScreenCaptureState::awaitingFrame)
        return false;
    firstFrameTimer_.cancel();
    state_ = ScreenCaptureState::live;
    notify();
    return true;
}

QCoro::Task<bool> ScreenCaptureController::stop()
{
    auto self = shared_from_this();
    ++generation_;
    firstFrameTimer_.cancel();
    stream_.reset();
    source_.reset();
    state_ = closed_ ? ScreenCaptureState::closed : ScreenCaptureState::idle;
    RemovedSources::Subscription subscription = std::move(removalSubscription_);
    notify();
    subscription.cancel();

    bool ok = true;
    if (starting_ && heldStreams_.empty()) {
        try {
            auto quiescing = backend_->quiesce();
            co_await std::move(quiescing);
        } catch (...) {
            ok = false;
        }
    }
    std::vector<CaptureStream> held;
    for (const auto& [key, stream] : heldStreams_)
        held.push_back(stream);
    for (const auto& stream : held) {
        const SharedResult<bool> releasing = release(stream);
        if (!co_await releasing)
            ok = false;
    }
    if (!ok)
        fail(ScreenCaptureError::cleanupFailed);
    notify();
    co_return ok;
}

SharedResult<bool> ScreenCaptureController::release(const CaptureStream& stream)
{
    CaptureMediaStream* key = stream.get();
    if (auto it = releases_.find(key); it != releases_.end())
        return it->second;
    SharedResult<bool> result;
    releases_.emplace(key, result);
    auto self = shared_from_this();
    auto driver = settleBool(runRelease(stream), result, [self, key, result]() {
        auto it = self->releases_.find(key);
        if (it != self->releases_.end() && it->second.sameAs(result))
            self->releases_.erase(it);
    });
    (void)driver;
    return result;
}

QCoro::Task<bool> ScreenCaptureController::runRelease(CaptureStream stream)
{
    auto self = shared_from_this();
    try {
        auto quiescing = backend_->quiesce();
        co_await std::move(quiescing);
    } catch (...) {
        co_return false; // the stream stays held
    }
    bool ok = true;
    const std::size_t tracks = stream->trackCount();
    for (std::size_t i = 0; i < tracks; ++i) {
        try {
            auto stopping = stream->stopTrack(i);
            co_await std::move(stopping);
        } catch (...) {
            ok = false;
        }
    }
    if (ok) {
        try {
            auto disposing = stream->dispose();
            co_await std::move(disposing);
        } catch (...) {
            ok = false;
        }
    }
    if (ok)
        heldStreams_.erase(stream.get());
    co_return ok;
}

QCoro::Task<bool> ScreenCaptureController::close()
{
    auto self = shared_from_this();
    closed_ = true;
    onChanged_ = nullptr;
    auto stopping = stop();
    if (!co_await std::move(stopping))
        co_return false;
    bool discarded = true;
    try {
        const SharedResult<void> discarding = backend_->discardPreparation();
        co_await discarding;
    } catch (...) {
        discarded = false;
    }
    if (!discarded) {
        fail(ScreenCaptureError::cleanupFailed);
        co_return false;
    }
    co_return true;
}

std::shared_ptr<const RemoteScreenGeometry> ScreenCaptureController::geometry() const
{
    if (!stream_ || !source_)
        return nullptr;
    return backend_->geometryFor(*source_);
}

std::shared_ptr<WindowsNativeInputSession> ScreenCaptureController::createInputSession(std::int64_t generation,
                                                                                       const std::string& token)
{
    if (!stream_ || !source_ || !geometry())
        return nullptr;
    return backend_->createInputSession(token, generation, *source_);
}

// ---- ScreenPreparationOwner ----

ScreenPreparationOwner::ScreenPreparationOwner(std::shared_ptr<WindowsScopedCaptureBackend> backend)
    : state_(std::make_shared<State>())
{
    state_->backend = std::move(backend);
}

SharedResult<bool> ScreenPreparationOwner::discard()
{
    if (state_->discarded || state_->transferred)
        return SharedResult<bool>::resolved(true);
    if (state_->pendingDiscard)
        return *state_->pendingDiscard;
    state_->discarding = true;
    SharedResult<bool> result;
    state_->pendingDiscard = result;
    auto run = [](std::shared_ptr<State> state) -> QCoro::Task<bool> {
        const SharedResult<void> discarding = state->backend->discardPreparation();
        co_await discarding;
        state->discarded = true;
        co_return true;
    };
    auto state = state_;
    auto driver = settleBool(run(state), result, [state, result]() {
        if (state->pendingDiscard && state->pendingDiscard->sameAs(result))
            state->pendingDiscard.reset();
    });
    (void)driver;
    return result;
}

bool ScreenPreparationOwner::transfer()
{
    if (state_->discarding || state_->discarded || state_->transferred)
        return false;
    state_->transferred = true;
    return true;
}

} // namespace quenlo::remote
