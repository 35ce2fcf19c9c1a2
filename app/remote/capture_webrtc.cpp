// The capture's binding to the process's video-only WebRTC runtime. Kept in a file of its own so a
// program that never captures does not link the runtime through the capture client.
#include "remote/capture_channel_values.h"
#include "remote/windows_scoped_capture_backend.h"

#include "quenlo/rtc/webrtc_runtime.h"

namespace quenlo::remote {

CaptureWebRtc pluginCaptureWebRtc()
{
    return CaptureWebRtc{
        []() { return rtc::initializeVideoOnlyWebRtc(); },
        [](const core::EncodableMap& description) -> CaptureStream {
            return std::make_shared<PluginCaptureStream>(rtc::quenloNativeStream(encodableToJson(description)));
        },
    };
}

} // namespace quenlo::remote
