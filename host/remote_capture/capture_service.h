#pragma once
// The host program's screen capture service as the program composes it: the WebRTC layer's shared
// instance and the capture coordinator serving "Quenlo.WindowsCapture" on the host's end of a
// linked messenger pair. The program and the test host make it the same way.
#include "core/method_channel.h"

#include <memory>
#include <string>

namespace quenlo::host {

class RtcSharedInstance;
class WindowsCaptureCoordinator;

class CaptureService {
public:
    // Throws when the capture service cannot run here (no display, no capture support).
    explicit CaptureService(core::BinaryMessenger& hostMessenger);
    // Stops the coordinator's threads before the shared instance it publishes into goes. Every
    // share must be gone by then.
    ~CaptureService();
    CaptureService(const CaptureService&) = delete;
    CaptureService& operator=(const CaptureService&) = delete;

    WindowsCaptureCoordinator& coordinator() { return *capture_; }

private:
    std::unique_ptr<RtcSharedInstance> rtc_;
    std::unique_ptr<WindowsCaptureCoordinator> capture_;
};

// The service, or nothing with the reason in *why: without it a program still runs, it simply
// never offers a share.
std::unique_ptr<CaptureService> startCaptureService(core::BinaryMessenger& hostMessenger, std::string* why = nullptr);

} // namespace quenlo::host
