#pragma once
// The host program's service behind the in-process method channel "Quenlo.WindowsCapture": it
// lists the attached screens for one capture scope, captures the screen the owner confirmed into
// a local video stream published through the WebRTC plugin's shared instance, answers whether
// that capture is alive, stops it, and injects granted remote input onto the captured screen.
//
// Threads: every call is checked on the platform (UI) thread; its work runs on the coordinator's
// dispatcher thread; frames and input jobs run on the scope's capture thread; every reply goes
// back to the platform thread through the plugin's task poster. Nothing is thrown across the
// channel handler or a thread boundary: failures are the reply codes, always with the fixed
// message kCaptureErrorMessage.
#include "core/method_channel.h"
#include "native_input_output.h"
#include "remote_capture/capture_environment.h"
#include "remote_capture/wgc_frame_session.h"
#include "remote_capture/wgc_target.h"
#include "remote_capture/webrtc_shared_instance.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quenlo::host {

inline constexpr char kCaptureChannelName[] = "Quenlo.WindowsCapture";
inline constexpr char kCaptureErrorMessage[] = "Windows screen capture is unavailable.";
// Input requests (grants, moves, dispatches) in flight at once.
inline constexpr std::uint32_t kMaxInputRequestsInFlight = 32;
// How long an input task waits for its job; how old a request may be when its task starts.
inline constexpr std::int64_t kInputJobWaitMillis = 300;
inline constexpr std::int64_t kInputTaskStaleNanos = 249'999'999;
inline constexpr std::size_t kMaxArgumentStringBytes = 128;

// Reads of the argument map; none fails.
std::string GetStringArgument(const core::EncodableValue& arguments, const std::string& key);
bool GetBoolArgument(const core::EncodableValue& arguments, const std::string& key);
std::optional<std::int64_t> GetIntegerArgument(const core::EncodableValue& arguments, const std::string& key);
bool IsCaptureToken(const std::string& text);

// A remote-input action on the scope's injector.
using TypedAction = std::function<bool(NativeInputOutput&)>;
// The typed action of a dispatch, or nothing for a bad command or payload.
std::optional<TypedAction> TypedInput(const core::EncodableValue& arguments);
// The absolute move record for a pixel of the captured screen, or nothing.
std::optional<platform::NativeInput> MapPointToAbsolute(const DesktopRect& screen, const DesktopRect& desktop, std::int64_t x,
                                                        std::int64_t y);

// What the coordinator uses to inject remote input; the defaults are the system's.
struct CaptureInputHooks {
    // A fresh injector for one grant (the system one acts only inside an authority scope).
    std::function<std::unique_ptr<NativeInputOutput>()> outputFactory;
    // Sends one absolute move record; answers the number of events inserted.
    std::function<std::uint32_t(const platform::NativeInput&)> sendMove;
};
CaptureInputHooks systemCaptureInputHooks();

class WindowsCaptureCoordinator {
public:
    struct State;
    struct Lease;

    // Throws std::invalid_argument("capture dispatcher unavailable") without a messenger or
    // task poster; rethrows a failed start after shutting down.
    WindowsCaptureCoordinator(core::BinaryMessenger* messenger, WebRtcSharedInstance* instance, TaskPoster* taskPoster,
                              bool captureEnabled);
    WindowsCaptureCoordinator(core::BinaryMessenger* messenger, WebRtcSharedInstance* instance, TaskPoster* taskPoster,
                              bool captureEnabled, CaptureEnvironment environment, CaptureInputHooks inputHooks);
    ~WindowsCaptureCoordinator();
    WindowsCaptureCoordinator(const WindowsCaptureCoordinator&) = delete;
    WindowsCaptureCoordinator& operator=(const WindowsCaptureCoordinator&) = delete;

    // Idempotent. Calls in flight get no reply.
    void Shutdown();

private:
    std::shared_ptr<State> state_;
};

} // namespace quenlo::host
