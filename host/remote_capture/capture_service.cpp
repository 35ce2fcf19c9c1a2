#include "remote_capture/capture_service.h"

#include "remote_capture/rtc_shared_instance.h"
#include "remote_capture/windows_capture_coordinator.h"

namespace quenlo::host {

CaptureService::CaptureService(core::BinaryMessenger& hostMessenger) : rtc_(std::make_unique<RtcSharedInstance>())
{
    capture_ = std::make_unique<WindowsCaptureCoordinator>(&hostMessenger, rtc_.get(), rtc_->GetTaskPoster(), true);
}

CaptureService::~CaptureService()
{
    if (capture_)
        capture_->Shutdown();
    capture_.reset();
    rtc_.reset();
}

std::unique_ptr<CaptureService> startCaptureService(core::BinaryMessenger& hostMessenger, std::string* why)
{
    try {
        return std::make_unique<CaptureService>(hostMessenger);
    } catch (const std::exception& error) {
        if (why)
            *why = error.what();
    } catch (...) {
        if (why)
            *why = "unknown failure";
    }
    return nullptr;
}

} // namespace quenlo::host
