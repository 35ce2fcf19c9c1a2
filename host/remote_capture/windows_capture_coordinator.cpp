#include "remote_capture/windows_capture_coordinator.h"

#include "core/text.h"
#include "quenlo/platform/input_port.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace quenlo::host {

using core::EncodableList;
using core::EncodableMap;
using core::EncodableValue;
using core::MethodResult;
using Result = std::shared_ptr<MethodResult>;

namespace {

constexpr std::int64_t kMaxInt32 = 2'147'483'647;

const EncodableValue* findArgument(const EncodableValue& arguments, const std::string& key)
{
    const auto* map = arguments.as<EncodableMap>();
    if (!map)
        return nullptr;
    auto it = map->find(EncodableValue(key));
    return it == map->end() ? nullptr : &it->second;
}

std::size_t argumentCount(const EncodableValue& arguments)
{
    const auto* map = arguments.as<EncodableMap>();
    return map ? map->size() : 0;
}

void ReplyCaptureError(const Result& result, const std::string& code)
{
    result->error(code, kCaptureErrorMessage);
}

EncodableValue rectMap(const DesktopRect& r)
{
    return EncodableMap{{"left", r.left}, {"top", r.top}, {"width", r.right - r.left}, {"height", r.bottom - r.top}};
}

std::int64_t steadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Strict UTF-8 to UTF-16; nothing for ill-formed input.
std::optional<std::u16string> utf8ToUtf16(const std::string& text)
{
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        char32_t cp = 0;
        int extra = 0;
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            extra = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            extra = 3;
        } else {
            return std::nullopt;
        }
        if (i + static_cast<std::size_t>(extra) >= text.size() && extra > 0)
            return std::nullopt;
        for (int k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((d & 0xC0) != 0x80)
                return std::nullopt;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

} // namespace

std::string GetStringArgument(const EncodableValue& arguments, const std::string& key)
{
    const auto* value = findArgument(arguments, key);
    const auto* text = value ? value->as<std::string>() : nullptr;
    if (!text || text->size() > kMaxArgumentStringBytes)
        return {};
    return *text;
}

bool GetBoolArgument(const EncodableValue& arguments, const std::string& key)
{
    const auto* value = findArgument(arguments, key);
    const auto* flag = value ? value->as<bool>() : nullptr;
    return flag && *flag;
}

std::optional<std::int64_t> GetIntegerArgument(const EncodableValue& arguments, const std::string& key)
{
    const auto* value = findArgument(arguments, key);
    if (!value)
        return std::nullopt;
    if (const auto* v32 = value->as<std::int32_t>())
        return *v32;
    if (const auto* v64 = value->as<std::int64_t>())
        return *v64;
    return std::nullopt;
}

bool IsCaptureToken(const std::string& text)
{
    return isLowerHex(text, 32);
}

std::optional<TypedAction> TypedInput(const EncodableValue& arguments)
{
    const auto* payloadValue = findArgument(arguments, "payload");
    const auto* payload = payloadValue ? payloadValue->as<EncodableMap>() : nullptr;
    const auto* commandValue = findArgument(arguments, "command");
    const auto* command = commandValue ? commandValue->as<std::string>() : nullptr;
    if (!payload || !command || command->size() > kMaxArgumentStringBytes)
        return std::nullopt;
    auto entry = [payload](const char* key) -> const EncodableValue* {
        auto it = payload->find(EncodableValue(key));
        return it == payload->end() ? nullptr : &it->second;
    };
    if (*command == "key" || *command == "button") {
        const bool isKey = *command == "key";
        const auto* name = entry(isKey ? "key" : "button");
        const auto* down = entry("down");
        if (payload->size() != 2 || !name || !down || !name->is<std::string>() || !down->is<bool>())
            return std::nullopt;
        const std::string text = *name->as<std::string>();
        const bool press = *down->as<bool>();
        if (isKey ? !IsKnownKey(text) : !IsKnownButton(text))
            return std::nullopt;
        if (isKey)
            return TypedAction([text, press](NativeInputOutput& out) { return out.Key(text, press); });
        return TypedAction([text, press](NativeInputOutput& out) { return out.Button(text, press); });
    }
    if (*command == "text") {
        const auto* value = entry("text");
        if (payload->size() != 1 || !value || !value->is<std::string>())
            return std::nullopt;
        const std::string& utf8 = *value->as<std::string>();
        if (utf8.empty() || utf8.size() > kMaxArgumentStringBytes)
            return std::nullopt;
        auto units = utf8ToUtf16(utf8);
        if (!units || units->empty() || units->size() > 32 || !IsValidInputText(*units))
            return std::nullopt;
        return TypedAction([text = *units](NativeInputOutput& out) { return out.Text(text); });
    }
    if (*command == "hold") {
        if (!payload->empty())
            return std::nullopt;
        return TypedAction([](NativeInputOutput& out) { return out.CheckAuthority(); });
    }
    if (*command == "scroll") {
        const auto* value = entry("ticks");
        if (payload->size() != 1 || !value)
            return std::nullopt;
        double ticks = 0;
        if (const auto* d = value->as<double>())
            ticks = *d;
        else if (const auto* i32 = value->as<std::int32_t>())
            ticks = *i32;
        else if (const auto* i64 = value->as<std::int64_t>())
            ticks = static_cast<double>(*i64);
        else
            return std::nullopt;
        if (!std::isfinite(ticks) || ticks < -10 || ticks > 10)
            return std::nullopt;
        return TypedAction([ticks](NativeInputOutput& out) { return out.Scroll(ticks); });
    }
    return std::nullopt;
}

std::optional<platform::NativeInput> MapPointToAbsolute(const DesktopRect& screen, const DesktopRect& desktop, std::int64_t x,
                                                        std::int64_t y)
{
    auto rectOk = [](const DesktopRect& r) {
        return r.left >= -kCaptureCoordinateLimit && r.top >= -kCaptureCoordinateLimit
            && r.right <= kCaptureCoordinateLimit && r.bottom <= kCaptureCoordinateLimit && r.left < r.right
            && r.top < r.bottom;
    };
    if (!rectOk(screen) || !rectOk(desktop))
        return std::nullopt;
    const std::int64_t dw = static_cast<std::int64_t>(desktop.right) - desktop.left;
    const std::int64_t dh = static_cast<std::int64_t>(desktop.bottom) - desktop.top;
    if (dw < 2 || dw > kCaptureCoordinateLimit || dh < 2 || dh > kCaptureCoordinateLimit)
        return std::nullopt;
    const std::int64_t sw = static_cast<std::int64_t>(screen.right) - screen.left;
    const std::int64_t sh = static_cast<std::int64_t>(screen.bottom) - screen.top;
    if (sw > kMaxCaptureSide || sh > kMaxCaptureSide || sw * sh > kMaxCapturePixels)
        return std::nullopt;
    if (screen.left < desktop.left || screen.top < desktop.top || screen.right > desktop.right || screen.bottom > desktop.bottom)
        return std::nullopt;
    if (x < screen.left || x >= screen.right || y < screen.top || y >= screen.bottom)
        return std::nullopt;
    const std::int64_t dx = ((x - desktop.left) * 65'535 + (dw - 1) / 2) / (dw - 1);
    const std::int64_t dy = ((y - desktop.top) * 65'535 + (dh - 1) / 2) / (dh - 1);
    return platform::NativeInput::mouse(static_cast<std::int32_t>(dx), static_cast<std::int32_t>(dy), 0,
                                        platform::kMouseMove | platform::kMouseVirtualDesk | platform::kMouseAbsolute);
}

CaptureInputHooks systemCaptureInputHooks()
{
    CaptureInputHooks hooks;
    hooks.outputFactory = [] { return NativeInputOutput::CreateForWindows([] { return false; }); };
    hooks.sendMove = [](const platform::NativeInput& record) -> std::uint32_t {
        try {
            if (!IsInteractiveConsoleDesktop())
                return 0;
            return platform::systemInputPort()->sendInput(1, &record, platform::kNativeInputSize);
        } catch (...) {
            return 0;
        }
    };
    return hooks;
}

// --- Shared state ---------------------------------------------------------------------------------

struct InputAuthority {
    std::function<std::unique_ptr<NativeInputOutput>()> outputFactory;
    std::unique_ptr<NativeInputOutput> output;
    std::int64_t generation = 0;
    std::int64_t sequence = 0;
    bool recreatable = false;
    bool closed = true;

    bool Grant(std::int64_t g)
    {
        if (g < 1 || g > kMaxInt32 || g <= generation || output)
            return false;
        generation = g;
        sequence = 0;
        recreatable = false;
        closed = false;
        try {
            output = outputFactory ? outputFactory() : nullptr;
        } catch (...) {
            output.reset();
            return false;
        }
        return output && !output->failed();
    }

    bool Close(bool inputIdle)
    {
        if (!inputIdle)
            return false;
        recreatable = false;
        closed = true;
        if (output && !output->ReleaseAllInput())
            return false;
        output.reset();
        return true;
    }

    bool Dispatch(std::int64_t g, std::int64_t s, const StillAllowed& check, const TypedAction& action)
    {
        if (closed || g != generation || s < 1 || s > kMaxInt32 || s <= sequence)
            return false;
        if (!output) {
            if (!recreatable)
                return false;
            bool allowed = false;
            try {
                allowed = check && check();
            } catch (...) {
                allowed = false;
            }
            if (!allowed)
                return false;
            try {
                output = outputFactory ? outputFactory() : nullptr;
            } catch (...) {
                output.reset();
            }
            if (!output)
                return false;
        }
        recreatable = false;
        sequence = s;
        return output->WithAuthority(check, action);
    }
};

struct WindowsCaptureCoordinator::Lease {
    explicit Lease(std::string scope_) : scope(std::move(scope_)) {}

    const std::string scope;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> stopped{false};
    bool capturing = false;
    std::string sourceId;
    std::string streamId;
    std::string trackId;
    std::shared_ptr<StreamPublication> publication;
    std::vector<CaptureTarget> targets;
    ClaimedCaptureTarget chosenTarget;
    std::int32_t width = 0, height = 0;
    DesktopRect screenRect;
    DesktopRect desktopRect;
    std::atomic<std::uint64_t> inputEpoch{0};
    std::atomic<std::uint32_t> inputGeneration{0};
    std::atomic<bool> inputGranted{false};
    std::string controlToken;
    InputAuthority authority;
    std::atomic<bool> revokedPending{false};
    std::atomic<std::uint32_t> revokedGeneration{0};
    std::atomic<bool> settledPending{false};
    std::atomic<std::uint64_t> settledKey{0};
    std::mutex mutex;
    std::shared_ptr<WgcFrameSession> session;
    std::int32_t frameRate = 0;

    std::shared_ptr<WgcFrameSession> SessionSnapshot()
    {
        std::lock_guard lock(mutex);
        return session;
    }

    void Cancel()
    {
        cancelled.store(true);
        if (auto s = SessionSnapshot())
            s->RequestFrameSessionStop();
    }

    bool inputIdle()
    {
        auto s = SessionSnapshot();
        return !s || s->FrameSessionInputIdle();
    }

    // Dispatcher thread only.
    bool Stop()
    {
        if (publication) {
            std::lock_guard lock(publication->mutex);
            publication->closed = true;
            publication->sink.reset();
            publication->last.reset();
        }
        if (auto s = SessionSnapshot())
            s->CloseFrameSession();
        bool result = false;
        if (inputIdle()) {
            authority.closed = true;
            authority.recreatable = false;
            if (!authority.output || authority.output->ReleaseAllInput()) {
                authority.output.reset();
                result = true;
            }
        }
        for (auto& target : targets)
            target.Retire();
        targets.clear();
        chosenTarget.Retire();
        stopped.store(result);
        return result;
    }
};

struct WindowsCaptureCoordinator::State : std::enable_shared_from_this<State> {
    WebRtcSharedInstance* instance = nullptr;
    TaskPoster* taskPoster = nullptr;
    bool captureEnabled = false;
    CaptureEnvironment environment;
    CaptureInputHooks inputHooks;
    std::atomic<std::uint32_t> inFlightInputRequests{0};
    std::atomic<bool> running{true};
    std::unique_ptr<core::MethodChannel> channel;
    std::shared_ptr<Lease> lease;
    std::thread dispatcher;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::atomic<bool> comReady{false};

    void Start(core::BinaryMessenger* messenger);
    void DispatcherLoop();
    void Handle(const core::MethodCall& call, const Result& result);
    void HandleInput(const std::string& method, const EncodableValue& arguments, const std::string& scope, const Result& result);
    void Enqueue(std::function<void()> task);
    void EnqueueReply(const Result& result, std::function<void()> task);
    void Post(std::function<void()> function);
    void PostReply(const Result& result, std::function<void()> function);
    void Shutdown();

    // Screen methods.
    void PrepareScreensTask(const std::shared_ptr<Lease>& lease, const Result& result);
    void ClaimStep(const std::shared_ptr<Lease>& lease, const Result& result);
    void PublishStep(const std::shared_ptr<Lease>& lease, const Result& result);
    void StartCaptureTask(const std::shared_ptr<Lease>& lease, const Result& result);
    void CaptureReply(const std::shared_ptr<Lease>& lease, const Result& result, bool started);
    void StopStep(const std::shared_ptr<Lease>& lease, const Result& result, bool cancel);
    // Session callbacks.
    bool OnInputRevoked(const std::shared_ptr<Lease>& lease, std::uint32_t generation);
    bool OnInputSettled(const std::shared_ptr<Lease>& lease, std::uint32_t generation, std::uint32_t sequence);
};

// --- Construction, dispatcher, posting ------------------------------------------------------------

WindowsCaptureCoordinator::WindowsCaptureCoordinator(core::BinaryMessenger* messenger, WebRtcSharedInstance* instance,
                                                     TaskPoster* taskPoster, bool captureEnabled)
    : WindowsCaptureCoordinator(messenger, instance, taskPoster, captureEnabled, systemCaptureEnvironment(),
                                systemCaptureInputHooks())
{
}

WindowsCaptureCoordinator::WindowsCaptureCoordinator(core::BinaryMessenger* messenger, WebRtcSharedInstance* instance,
                                                     TaskPoster* taskPoster, bool captureEnabled,
                                                     CaptureEnvironment environment, CaptureInputHooks inputHooks)
{
    if (!messenger || !taskPoster)
        throw std::invalid_argument("capture dispatcher unavailable");
    state_ = std::make_shared<State>();
    state_->instance = instance;
    state_->taskPoster = taskPoster;
    state_->captureEnabled = captureEnabled;
    state_->environment = std::move(environment);
    state_->inputHooks = std::move(inputHooks);
    state_->lease = nullptr;
    try {
        state_->Start(messenger);
    } catch (...) {
        Shutdown();
        throw;
    }
}

WindowsCaptureCoordinator::~WindowsCaptureCoordinator()
{
    Shutdown();
}

void WindowsCaptureCoordinator::Shutdown()
{
    if (state_)
        state_->Shutdown();
}

void WindowsCaptureCoordinator::State::Start(core::BinaryMessenger* messenger)
{
    auto self = shared_from_this();
    dispatcher = std::thread([self] { self->DispatcherLoop(); });
    channel = std::make_unique<core::MethodChannel>(*messenger, kCaptureChannelName);
    std::weak_ptr<State> weak = self;
    channel->setMethodCallHandler([weak](const core::MethodCall& call, std::unique_ptr<MethodResult> owned) {
        Result result(std::move(owned));
        auto state = weak.lock();
        if (!state || !state->running.load()) {
            ReplyCaptureError(result, "capture_closed");
            return;
        }
        try {
            state->Handle(call, result);
        } catch (...) {
            ReplyCaptureError(result, "capture_unavailable");
        }
    });
}

void WindowsCaptureCoordinator::State::DispatcherLoop()
{
    // The thread's capture set-up (COM on Windows, its own X connection here); without it the
    // preparation lists no screens.
    std::unique_ptr<platform::CaptureThreadScope> scope;
    try {
        scope = environment.port ? environment.port->enterThread() : nullptr;
    } catch (...) {
        scope.reset();
    }
    comReady.store(scope != nullptr);
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stopping || !tasks.empty(); });
            if (tasks.empty())
                break;
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        try {
            task();
        } catch (...) {
        }
    }
    scope.reset();
}

void WindowsCaptureCoordinator::State::Enqueue(std::function<void()> task)
{
    {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
    }
    wake.notify_one();
}

void WindowsCaptureCoordinator::State::EnqueueReply(const Result& result, std::function<void()> task)
{
    auto self = shared_from_this();
    Enqueue([self, result, task = std::move(task)] {
        try {
            task();
        } catch (...) {
            self->Post([result] { ReplyCaptureError(result, "capture_unavailable"); });
        }
    });
}

void WindowsCaptureCoordinator::State::Post(std::function<void()> function)
{
    if (!running.load() || !taskPoster)
        return;
    std::weak_ptr<State> weak = shared_from_this();
    taskPoster->PostTask([weak, function = std::move(function)] {
        auto state = weak.lock();
        if (!state || !state->running.load())
            return;
        function();
    });
}

void WindowsCaptureCoordinator::State::PostReply(const Result& result, std::function<void()> function)
{
    Post([result, function = std::move(function)] {
        try {
            function();
        } catch (...) {
            ReplyCaptureError(result, "capture_unavailable");
        }
    });
}

void WindowsCaptureCoordinator::State::Shutdown()
{
    running.store(false);
    if (channel) {
        channel->setMethodCallHandler(nullptr);
        channel.reset();
    }
    auto current = lease;
    if (current) {
        current->Cancel();
        Enqueue([current] { current->Stop(); });
    }
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    if (dispatcher.joinable() && dispatcher.get_id() != std::this_thread::get_id())
        dispatcher.join();
    if (current && instance && !current->streamId.empty())
        instance->WithdrawLocalStream(current->streamId, current->trackId);
    lease.reset();
}

// --- Handle ---------------------------------------------------------------------------------------

namespace {
const char* const kMethods[] = {"quenloPrepareScreens", "quenloCaptureScreen", "quenloQuiesceScreen", "quenloCancelScreens",
                                "quenloScreenStatus",   "quenloGrantInput",    "quenloRevokeInput",   "quenloInputClock",
                                "quenloMoveInput",      "quenloDispatchInput"};
bool isInputMethod(const std::string& m)
{
    return m == "quenloGrantInput" || m == "quenloRevokeInput" || m == "quenloInputClock" || m == "quenloMoveInput"
        || m == "quenloDispatchInput";
}
} // namespace

void WindowsCaptureCoordinator::State::Handle(const core::MethodCall& call, const Result& result)
{
    const std::string& method = call.method;
    if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) {
        result->notImplemented();
        return;
    }
    const EncodableValue& arguments = call.arguments;
    const std::string scope = GetStringArgument(arguments, "scope");
    if (!arguments.is<EncodableMap>() || !IsCaptureToken(scope)) {
        ReplyCaptureError(result, "capture_scope_invalid");
        return;
    }
    if (isInputMethod(method)) {
        HandleInput(method, arguments, scope, result);
        return;
    }
    if (method == "quenloPrepareScreens") {
        if (!GetBoolArgument(arguments, "ownerOpenedPicker")) {
            ReplyCaptureError(result, "capture_consent_required");
            return;
        }
        if (lease) {
            ReplyCaptureError(result, "capture_busy");
            return;
        }
        auto fresh = std::make_shared<Lease>(scope);
        fresh->authority.outputFactory = inputHooks.outputFactory;
        lease = fresh;
        auto self = shared_from_this();
        EnqueueReply(result, [self, fresh, result] { self->PrepareScreensTask(fresh, result); });
        return;
    }
    if (method == "quenloCancelScreens" || method == "quenloQuiesceScreen") {
        if (lease && lease->scope == scope) {
            auto current = lease;
            current->Cancel();
            const bool cancel = method == "quenloCancelScreens";
            auto self = shared_from_this();
            EnqueueReply(result, [self, current, result, cancel] { self->StopStep(current, result, cancel); });
        } else {
            result->success(true);
        }
        return;
    }
    const std::string sourceId = GetStringArgument(arguments, "sourceId");
    if (method == "quenloScreenStatus") {
        bool alive = false;
        if (lease && lease->scope == scope && lease->sourceId == sourceId && !lease->cancelled.load()) {
            auto session = lease->SessionSnapshot();
            alive = session && session->FrameSessionStatus() == WgcSessionStatus::Running && instance
                && instance->IsLocalTrackLive(lease->trackId);
        }
        result->success(EncodableMap{{"scope", scope}, {"sourceId", sourceId}, {"alive", alive}});
        return;
    }
    // quenloCaptureScreen
    if (!lease || lease->scope != scope || lease->cancelled.load() || lease->capturing || !IsCaptureToken(sourceId)) {
        ReplyCaptureError(result, "capture_source_unavailable");
        return;
    }
    if (!GetBoolArgument(arguments, "ownerConfirmed")) {
        ReplyCaptureError(result, "capture_source_unavailable");
        return;
    }
    const std::string quality = GetStringArgument(arguments, "quality");
    std::int32_t rate = 0;
    if (quality == "economy")
        rate = 15;
    else if (quality == "balanced" || quality == "detail")
        rate = 30;
    else {
        ReplyCaptureError(result, "capture_quality_invalid");
        return;
    }
    auto current = lease;
    current->capturing = true;
    current->sourceId = sourceId;
    current->frameRate = rate;
    auto self = shared_from_this();
    EnqueueReply(result, [self, current, result] { self->ClaimStep(current, result); });
}

// --- Screen methods -------------------------------------------------------------------------------

void WindowsCaptureCoordinator::State::PrepareScreensTask(const std::shared_ptr<Lease>& current, const Result& result)
{
    if (!current->cancelled.load() && comReady.load() && captureEnabled)
        current->targets = EnumerateCaptureTargets(environment, true);
    EncodableList sources;
    int number = 0;
    for (const auto& target : current->targets) {
        const auto identity = target.Identity();
        const std::int32_t w = identity.right - identity.left, h = identity.bottom - identity.top;
        sources.push_back(EncodableMap{{"id", target.Id()}, {"name", SourceName(++number, w, h)}, {"width", w}, {"height", h}});
    }
    Post([current, result, sources = std::move(sources)]() mutable {
        if (current->cancelled.load())
            ReplyCaptureError(result, "capture_cancelled");
        else
            result->success(EncodableMap{{"scope", current->scope}, {"sources", std::move(sources)}});
    });
}

void WindowsCaptureCoordinator::State::ClaimStep(const std::shared_ptr<Lease>& current, const Result& result)
{
    if (!current->cancelled.load()) {
        for (auto& target : current->targets) {
            if (target && !current->chosenTarget && target.Id() == current->sourceId)
                current->chosenTarget = target.Claim(current->sourceId, true);
        }
    }
    bool claimed = static_cast<bool>(current->chosenTarget);
    if (claimed) {
        const auto identity = current->chosenTarget.Identity();
        current->width = identity.right - identity.left;
        current->height = identity.bottom - identity.top;
        current->screenRect = DesktopRect{identity.left, identity.top, identity.right, identity.bottom};
        current->desktopRect = current->chosenTarget.DesktopBounds();
    }
    for (auto& target : current->targets)
        target.Retire();
    current->targets.clear();
    if (claimed) {
        auto self = shared_from_this();
        PostReply(result, [self, current, result] { self->PublishStep(current, result); });
    } else {
        Post([result] { ReplyCaptureError(result, "capture_source_unavailable"); });
    }
}

void WindowsCaptureCoordinator::State::PublishStep(const std::shared_ptr<Lease>& current, const Result& result)
{
    if (current->cancelled.load() || !instance) {
        ReplyCaptureError(result, "capture_cancelled");
        return;
    }
    std::weak_ptr<Lease> weakLease = current;
    auto published = instance->PublishLocalVideo(true, [weakLease] {
        auto l = weakLease.lock();
        if (!l)
            return true;
        l->Cancel();
        return l->stopped.load();
    });
    current->streamId = published.streamId;
    current->trackId = published.trackId;
    current->publication = published.publication;
    if (!current->publication) {
        ReplyCaptureError(result, "capture_registry_unavailable");
        return;
    }
    auto self = shared_from_this();
    EnqueueReply(result, [self, current, result] { self->StartCaptureTask(current, result); });
}

namespace {

struct PlaneView {
    std::int32_t width = 0, height = 0;
    const std::uint8_t* y = nullptr;
    std::int32_t strideY = 0;
    std::uint64_t sizeY = 0;
    const std::uint8_t* u = nullptr;
    std::int32_t strideU = 0;
    std::uint64_t sizeU = 0;
    const std::uint8_t* v = nullptr;
    std::int32_t strideV = 0;
    std::uint64_t sizeV = 0;
};

bool planeFits(const std::uint8_t* data, std::int32_t stride, std::uint64_t size, std::int32_t w, std::int32_t h)
{
    return data && stride >= w && size >= static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(h - 1) + static_cast<std::uint64_t>(w);
}

} // namespace

bool PublishFrame(StreamPublication& publication, const PlaneView& view)
{
    std::lock_guard lock(publication.mutex);
    if (publication.closed || !publication.sink)
        return false;
    if (view.width <= 0 || view.width > kMaxCaptureSide || view.height <= 0 || view.height > kMaxCaptureSide
        || static_cast<std::int64_t>(view.width) * view.height > kMaxCapturePixels)
        return false;
    if (!planeFits(view.y, view.strideY, view.sizeY, view.width, view.height))
        return false;
    const std::int32_t cw = (view.width + 1) / 2, ch = (view.height + 1) / 2;
    if (!planeFits(view.u, view.strideU, view.sizeU, cw, ch) || !planeFits(view.v, view.strideV, view.sizeV, cw, ch))
        return false;
    try {
        // A still screen hands the same picture on many times a second, and a frame is megabytes:
        // the last frame is handed on again when the picture is the same, and refilled when the sink
        // kept nothing of it, so the capture thread does not allocate a frame per publication.
        std::shared_ptr<RtcVideoFrame> frame = publication.last;
        if (!frame || !frame->SamePicture(view.width, view.height, view.y, view.strideY, view.u, view.strideU, view.v, view.strideV)) {
            if (frame && frame.use_count() == 2) { // this copy and the publication's
                if (!frame->Fill(view.width, view.height, view.y, view.strideY, view.u, view.strideU, view.v, view.strideV))
                    return false;
            } else {
                frame = RtcVideoFrame::Create(view.width, view.height, view.y, view.strideY, view.u, view.strideU, view.v,
                                              view.strideV);
                if (!frame)
                    return false;
                publication.last = frame;
            }
        }
        publication.sink->OnFrame(frame);
        return true;
    } catch (...) {
        publication.closed = true;
        publication.sink.reset();
        publication.last.reset();
        return false;
    }
}

void WindowsCaptureCoordinator::State::StartCaptureTask(const std::shared_ptr<Lease>& current, const Result& result)
{
    if (current->cancelled.load()) {
        Post([result] { ReplyCaptureError(result, "capture_cancelled"); });
        return;
    }
    auto publication = current->publication;
    if (publication) {
        // The frame the first picture is copied into, made now like the capture thread's own
        // buffers: fresh memory written on the first frame would count against its deadline.
        std::lock_guard lock(publication->mutex);
        if (!publication->last)
            publication->last = RtcVideoFrame::Sized(current->width, current->height);
    }
    std::weak_ptr<State> weakState = shared_from_this();
    std::weak_ptr<Lease> weakLease = current;
    auto onFrame = [publication](I420Frame&& frame) {
        PlaneView view;
        view.width = frame.width;
        view.height = frame.height;
        view.y = frame.yPlane.data();
        view.strideY = frame.width;
        view.sizeY = frame.yPlane.size();
        view.u = frame.uPlane.data();
        view.strideU = frame.chromaWidth;
        view.sizeU = frame.uPlane.size();
        view.v = frame.vPlane.data();
        view.strideV = frame.chromaWidth;
        view.sizeV = frame.vPlane.size();
        if (!PublishFrame(*publication, view))
            throw std::runtime_error("capture publication closed");
    };
    auto onStatus = [weakState, weakLease](WgcSessionStatus) {
        auto state = weakState.lock();
        auto l = weakLease.lock();
        if (!state || !state->running.load() || !l)
            return;
        l->inputGranted.store(false);
        l->inputEpoch.fetch_add(1);
        l->Cancel();
        state->Enqueue([l] { l->Stop(); });
    };
    auto onRevoked = [weakState, weakLease](std::uint32_t generation) {
        auto state = weakState.lock();
        auto l = weakLease.lock();
        if (!state || !state->running.load() || !l)
            return true;
        return state->OnInputRevoked(l, generation);
    };
    auto onSettled = [weakState, weakLease](std::uint32_t generation, std::uint32_t sequence) {
        auto state = weakState.lock();
        auto l = weakLease.lock();
        if (!state || !state->running.load() || !l)
            return true;
        return state->OnInputSettled(l, generation, sequence);
    };
    auto session = std::make_shared<WgcFrameSession>(environment, std::move(current->chosenTarget), current->frameRate,
                                                     std::move(onFrame), std::move(onStatus), std::move(onRevoked),
                                                     std::move(onSettled));
    {
        std::lock_guard lock(current->mutex);
        current->session = session;
    }
    if (current->cancelled.load())
        session->RequestFrameSessionStop();
    const bool started = session->StartFrameSession().get();
    auto self = shared_from_this();
    PostReply(result, [self, current, result, started] { self->CaptureReply(current, result, started); });
}

void WindowsCaptureCoordinator::State::CaptureReply(const std::shared_ptr<Lease>& current, const Result& result, bool started)
{
    if (!started || current->cancelled.load()) {
        ReplyCaptureError(result, "capture_cancelled");
        return;
    }
    EncodableMap settings{{"width", current->width}, {"height", current->height}};
    EncodableMap track{{"id", current->trackId}, {"label", "Approved screen"}, {"kind", "video"}, {"enabled", true},
                       {"settings", settings}};
    EncodableMap stream{{"streamId", current->streamId}, {"ownerTag", "local"}, {"audioTracks", EncodableList{}},
                        {"videoTracks", EncodableList{track}}};
    EncodableMap geometry{{"screen", rectMap(current->screenRect)}, {"desktop", rectMap(current->desktopRect)}};
    result->success(EncodableMap{{"scope", current->scope}, {"sourceId", current->sourceId}, {"geometry", geometry}, {"stream", stream}});
}

void WindowsCaptureCoordinator::State::StopStep(const std::shared_ptr<Lease>& current, const Result& result, bool cancel)
{
    const bool stopped = current->Stop();
    auto self = shared_from_this();
    PostReply(result, [self, current, result, cancel, stopped] {
        bool ok = stopped;
        if (cancel && ok && !current->streamId.empty())
            ok = self->instance ? self->instance->WithdrawLocalStream(current->streamId, current->trackId) : false;
        if (cancel && ok && self->lease == current)
            self->lease.reset();
        result->success(ok);
    });
}

bool WindowsCaptureCoordinator::State::OnInputRevoked(const std::shared_ptr<Lease>& l, std::uint32_t generation)
{
    if (l->revokedGeneration.load() >= generation)
        return true;
    if (!l->revokedPending.exchange(true)) {
        Enqueue([l, generation] {
            const bool idle = l->inputIdle();
            auto& a = l->authority;
            bool done = false;
            if (generation < a.generation) {
                done = true;
            } else if (generation > a.generation) {
                done = !a.output;
            } else if (idle) {
                a.closed = true;
                a.recreatable = false;
                done = !a.output || a.output->ReleaseAllInput();
                if (done)
                    a.output.reset();
            }
            if (done) {
                std::uint32_t seen = l->revokedGeneration.load();
                while (seen < generation && !l->revokedGeneration.compare_exchange_weak(seen, generation)) {
                }
            }
            l->revokedPending.store(false);
        });
    }
    return false;
}

bool WindowsCaptureCoordinator::State::OnInputSettled(const std::shared_ptr<Lease>& l, std::uint32_t generation,
                                                      std::uint32_t sequence)
{
    const std::uint64_t key = (static_cast<std::uint64_t>(generation) << 32) | sequence;
    if (l->settledKey.load() >= key)
        return true;
    if (!l->settledPending.exchange(true)) {
        Enqueue([l, generation, sequence, key] {
            const bool idle = l->inputIdle();
            auto& a = l->authority;
            bool done = false;
            if (generation < a.generation) {
                done = true;
            } else if (generation > a.generation) {
                done = false;
            } else if (sequence < a.sequence) {
                done = true;
            } else if (sequence == 0 || sequence > kMaxInt32 || !idle) {
                done = false;
            } else if (a.closed) {
                done = a.Close(true);
            } else if (!a.output || a.output->ReleaseAllInput()) {
                a.output.reset();
                a.sequence = sequence;
                a.recreatable = true;
                done = true;
            }
            if (done) {
                std::uint64_t seen = l->settledKey.load();
                while (seen < key && !l->settledKey.compare_exchange_weak(seen, key)) {
                }
            }
            l->settledPending.store(false);
        });
    }
    return false;
}

// --- Input methods --------------------------------------------------------------------------------

namespace {

// Counts one admitted request until its task has finished.
struct InputPending {
    explicit InputPending(std::atomic<std::uint32_t>& counter_) : counter(counter_) {}
    ~InputPending() { counter.fetch_sub(1); }
    std::atomic<std::uint32_t>& counter;
};

} // namespace

void WindowsCaptureCoordinator::State::HandleInput(const std::string& method, const EncodableValue& arguments,
                                                   const std::string& scope, const Result& result)
{
    const std::string sourceId = GetStringArgument(arguments, "sourceId");
    const auto generation = GetIntegerArgument(arguments, "generation");
    const std::size_t expected = method == "quenloRevokeInput" ? 3
        : method == "quenloGrantInput"                         ? 5
        : method == "quenloInputClock"                         ? 4
                                                               : 8;
    if (argumentCount(arguments) != expected || !IsCaptureToken(sourceId) || !generation || *generation < 1
        || *generation > kMaxInt32) {
        ReplyCaptureError(result, "input_arguments_invalid");
        return;
    }
    const std::int64_t g = *generation;
    auto current = lease;
    if (method == "quenloRevokeInput") {
        if (!current || current->scope != scope) {
            result->success(true);
            return;
        }
        if (current->sourceId != sourceId) {
            ReplyCaptureError(result, "input_source_unavailable");
            return;
        }
        if (g < current->inputGeneration.load()) {
            EnqueueReply(result, [self = shared_from_this(), current, result, g] {
                const bool answer = !(current->authority.output && g >= current->authority.generation);
                self->Post([result, answer] { result->success(answer); });
            });
            return;
        }
        current->inputGeneration.store(static_cast<std::uint32_t>(g));
        current->inputEpoch.fetch_add(1);
        current->inputGranted.store(false);
        current->controlToken.clear();
        if (auto session = current->SessionSnapshot())
            session->CancelFrameSessionInput();
        EnqueueReply(result, [self = shared_from_this(), current, result] {
            bool answer = false;
            if (current->inputIdle()) {
                current->authority.recreatable = false;
                current->authority.closed = true;
                if (!current->authority.output || current->authority.output->ReleaseAllInput()) {
                    current->authority.output.reset();
                    answer = true;
                }
            }
            self->Post([result, answer] { result->success(answer); });
        });
        return;
    }
    const std::string token = GetStringArgument(arguments, "controlToken");
    if (!isLowerHex(token, 48)) {
        ReplyCaptureError(result, "input_arguments_invalid");
        return;
    }
    const bool isGrant = method == "quenloGrantInput";
    const bool isMove = method == "quenloMoveInput";
    const bool isDispatch = method == "quenloDispatchInput";
    if (isGrant && !GetBoolArgument(arguments, "ownerConfirmed")) {
        ReplyCaptureError(result, "input_consent_required");
        return;
    }
    std::optional<std::int64_t> sequence, x, y, deadline;
    std::optional<TypedAction> typed;
    if (isMove || isDispatch) {
        sequence = GetIntegerArgument(arguments, "sequence");
        if (isDispatch) {
            typed = TypedInput(arguments);
            if (!typed) {
                ReplyCaptureError(result, "input_arguments_invalid");
                return;
            }
        } else {
            x = GetIntegerArgument(arguments, "x");
            y = GetIntegerArgument(arguments, "y");
        }
        deadline = GetIntegerArgument(arguments, "deadlineUs");
        if (!sequence || !deadline || (isMove && (!x || !y)) || *deadline < 1 || *sequence < 1 || *sequence > kMaxInt32
            || (isMove
                && (*x < -kCaptureCoordinateLimit || *x > kCaptureCoordinateLimit || *y < -kCaptureCoordinateLimit
                    || *y > kCaptureCoordinateLimit))) {
            ReplyCaptureError(result, "input_arguments_invalid");
            return;
        }
    }
    auto session = current ? current->SessionSnapshot() : nullptr;
    if (!current || current->scope != scope || current->sourceId != sourceId || current->cancelled.load() || !session
        || session->FrameSessionStatus() != WgcSessionStatus::Running) {
        ReplyCaptureError(result, "input_source_unavailable");
        return;
    }
    if (isGrant) {
        if (current->inputGranted.load() || g <= current->inputGeneration.load() || !session->FrameSessionInputIdle()) {
            result->success(false);
            return;
        }
        current->inputGeneration.store(static_cast<std::uint32_t>(g));
        current->inputEpoch.fetch_add(1);
        current->controlToken = token;
        current->inputGranted.store(true);
    } else if (!current->inputGranted.load() || g != current->inputGeneration.load() || token != current->controlToken) {
        result->success(false);
        return;
    }
    auto endAuthority = [&] {
        current->inputGranted.store(false);
        current->inputEpoch.fetch_add(1);
        session->CancelFrameSessionInput();
        result->success(false);
    };
    if (method == "quenloInputClock") {
        const auto now = InputClockMicros(environment);
        if (now && *now > 0)
            result->success(EncodableValue(static_cast<std::int64_t>(*now)));
        else
            ReplyCaptureError(result, "input_clock_unavailable");
        return;
    }
    if (isMove || isDispatch) {
        const auto now = InputClockMicros(environment);
        if (!now || !(*now < *deadline && *deadline <= *now + 1'000'000)) {
            endAuthority();
            return;
        }
    }
    const std::uint64_t epoch = current->inputEpoch.load();
    if (inFlightInputRequests.fetch_add(1) >= kMaxInputRequestsInFlight) {
        inFlightInputRequests.fetch_sub(1);
        endAuthority();
        return;
    }
    std::shared_ptr<InputPending> pending;
    try {
        pending = std::make_shared<InputPending>(inFlightInputRequests);
    } catch (...) {
        inFlightInputRequests.fetch_sub(1);
        current->inputGranted.store(false);
        current->inputEpoch.fetch_add(1);
        session->CancelFrameSessionInput();
        throw;
    }
    const std::int64_t requestTime = steadyNanos();
    auto self = shared_from_this();
    const std::int64_t seq = sequence.value_or(0), px = x.value_or(0), py = y.value_or(0), due = deadline.value_or(0);
    EnqueueReply(result, [self, current, session, result, pending, epoch, isGrant, token, isDispatch, typed, requestTime, g, seq,
                          px, py, due] {
        bool outcome = false;
        const bool stale = current->cancelled.load() || current->inputEpoch.load() != epoch
            || steadyNanos() - requestTime > kInputTaskStaleNanos;
        if (stale) {
            if (current->inputEpoch.load() == epoch)
                session->CancelFrameSessionInput();
        } else {
            std::optional<std::future<bool>> job;
            const auto gen = static_cast<std::uint32_t>(g);
            if (isGrant) {
                if (current->authority.Close(session->FrameSessionInputIdle()))
                    job = session->QueueGrantInput(token, gen, true);
            } else if (isDispatch) {
                std::weak_ptr<Lease> weakLease = current;
                TypedAction action = *typed;
                job = session->QueueTypedInput(
                    token, gen, static_cast<std::uint32_t>(seq),
                    [weakLease, g, seq, action](const StillAllowed& check) {
                        auto l = weakLease.lock();
                        if (!l)
                            return false;
                        return l->authority.Dispatch(g, seq, check, action);
                    },
                    due);
            } else {
                auto record = MapPointToAbsolute(current->screenRect, current->desktopRect, px, py);
                if (record) {
                    auto send = self->inputHooks.sendMove;
                    job = session->QueueMoveInput(
                        token, gen, static_cast<std::uint32_t>(seq),
                        [send, rec = *record] { return send && send(rec) == 1; }, due);
                }
            }
            if (current->inputEpoch.load() != epoch)
                session->CancelFrameSessionInput();
            if (job && job->wait_for(std::chrono::milliseconds(kInputJobWaitMillis)) == std::future_status::ready)
                outcome = job->get();
            if (isGrant) {
                if (!(outcome && !current->cancelled.load() && current->inputEpoch.load() == epoch
                      && current->authority.Grant(g))) {
                    session->CancelFrameSessionInput();
                    outcome = false;
                }
            } else if (!outcome) {
                session->CancelFrameSessionInput();
            }
        }
        self->PostReply(result, [self, current, result, epoch, outcome] {
            const bool counts = self->lease == current && !current->cancelled.load() && current->inputEpoch.load() == epoch;
            if (counts && !outcome) {
                current->inputGranted.store(false);
                current->controlToken.clear();
            }
            result->success(counts && outcome);
        });
    });
}

} // namespace quenlo::host
