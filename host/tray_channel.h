#pragma once
// The host's end of the channel "quenlo/desktop_tray": the application's five calls in, the
// user's menu choices out.
#include "core/method_channel.h"
#include "tray_controller.h"

namespace quenlo::host {

inline constexpr const char* kTrayChannelName = "quenlo/desktop_tray";

// Answers one call of the application: "configure", "hide", "show", "beginExit", "cancelExit"
// each with a boolean, anything else as not implemented.
void HandleTrayMethodCall(TrayController& controller, const core::MethodCall& call, core::MethodResult& result);

// Reads a "configure" map in the order the wire lists its entries, stopping at the first one
// that is missing or of the wrong kind; nothing when any is.
std::optional<TrayConfiguration> readTrayConfiguration(const core::EncodableValue& arguments);

// The event method and arguments for one action: "exitRequested" and "unavailable" without
// arguments, the other three with {"owner": epoch}.
core::MethodCall trayEventCall(TrayAction action, std::int32_t epoch);

// Owns the channel's handler for the life of the window's tray.
class TrayChannel {
public:
    TrayChannel(core::BinaryMessenger& messenger, TrayController& controller);
    ~TrayChannel();
    TrayChannel(const TrayChannel&) = delete;
    TrayChannel& operator=(const TrayChannel&) = delete;

    // Sent without waiting for a reply.
    void SendTrayEvent(TrayAction action, std::int32_t epoch);

private:
    core::MethodChannel channel_;
};

} // namespace quenlo::host
