#pragma once
// The screen capture controller and its native input sessions seen through the share's small
// capture and input-session interfaces.
#include "remote/host_share_ports.h"
#include "remote/screen_capture_controller.h"
#include "remote/windows_scoped_capture_backend.h"

#include <memory>

namespace quenlo::remote {

class NativeShareInputSession final : public ShareInputSession {
public:
    explicit NativeShareInputSession(std::shared_ptr<WindowsNativeInputSession> session);

    std::shared_ptr<const RemoteScreenGeometry> geometry() const override;
    QCoro::Task<bool> grant() override;
    QCoro::Task<bool> revoke() override;
    bool active() override { return session_->active(); }
    bool retired() const override { return session_->retired(); }
    bool grantRequested() const override { return session_->grantRequested(); }
    bool released() const override { return session_->released(); }
    QCoro::Task<bool> move(RemotePoint point, RemoteInputAdmission admit, std::int64_t sequence) override;
    QCoro::Task<bool> dispatch(RemoteInputEvent input, RemoteInputAdmission admit) override;

    const std::shared_ptr<WindowsNativeInputSession>& native() const { return session_; }

private:
    std::shared_ptr<WindowsNativeInputSession> session_;
};

class ControllerShareCapture final : public ShareCapture {
public:
    explicit ControllerShareCapture(std::shared_ptr<ScreenCaptureController> controller);

    void setOnChanged(std::function<void()> onChanged) override;
    QCoro::Task<bool> start(std::string source) override;
    QCoro::Task<bool> close() override;
    bool holdsStream() const override { return controller_->stream() != nullptr; }
    bool firstFrame() override;
    bool live() const override { return controller_->state() == ScreenCaptureState::live; }
    bool ended() const override;
    std::shared_ptr<const RemoteScreenGeometry> geometry() override { return controller_->geometry(); }
    std::shared_ptr<ShareInputSession> createInputSession(std::int64_t generation, const std::string& token) override;
    std::optional<std::string> failureCode() const override { return controller_->failureCode(); }
    std::optional<std::string> failureName() const override;

    const std::shared_ptr<ScreenCaptureController>& controller() const { return controller_; }
    // The stream the start gave, which the peer sends.
    const CaptureStream& startedStream() const { return startedStream_; }

private:
    std::shared_ptr<ScreenCaptureController> controller_;
    CaptureStream startedStream_;
};

} // namespace quenlo::remote
