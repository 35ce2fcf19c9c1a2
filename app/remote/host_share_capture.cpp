#include "remote/host_share_capture.h"

#include <utility>

namespace quenlo::remote {

NativeShareInputSession::NativeShareInputSession(std::shared_ptr<WindowsNativeInputSession> session)
    : session_(std::move(session))
{
}

std::shared_ptr<const RemoteScreenGeometry> NativeShareInputSession::geometry() const
{
    // Shares the session's ownership and points at its very geometry object, so the share can tell
    // that the session was made on the capture it granted (a restarted capture makes a new one).
    return std::shared_ptr<const RemoteScreenGeometry>(session_, &session_->geometry());
}

QCoro::Task<bool> NativeShareInputSession::grant()
{
    auto session = session_;
    auto task = session->grant();
    co_return co_await std::move(task);
}

QCoro::Task<bool> NativeShareInputSession::revoke()
{
    auto session = session_;
    auto task = session->revoke();
    co_return co_await std::move(task);
}

QCoro::Task<bool> NativeShareInputSession::move(RemotePoint point, RemoteInputAdmission admit, std::int64_t sequence)
{
    auto session = session_;
    auto task = session->move(point, std::move(admit), sequence);
    co_return co_await std::move(task);
}

QCoro::Task<bool> NativeShareInputSession::dispatch(RemoteInputEvent input, RemoteInputAdmission admit)
{
    auto session = session_;
    auto task = session->dispatch(std::move(input), std::move(admit));
    co_return co_await std::move(task);
}

ControllerShareCapture::ControllerShareCapture(std::shared_ptr<ScreenCaptureController> controller)
    : controller_(std::move(controller))
{
}

void ControllerShareCapture::setOnChanged(std::function<void()> onChanged)
{
    controller_->setOnChanged(std::move(onChanged));
}

QCoro::Task<bool> ControllerShareCapture::start(std::string source)
{
    auto controller = controller_;
    auto starting = controller->start(std::move(source));
    const bool started = co_await std::move(starting);
    startedStream_ = started ? controller->stream() : nullptr;
    co_return started;
}

QCoro::Task<bool> ControllerShareCapture::close()
{
    auto controller = controller_;
    auto closing = controller->close();
    co_return co_await std::move(closing);
}

bool ControllerShareCapture::firstFrame()
{
    return startedStream_ && controller_->firstFrame(startedStream_);
}

bool ControllerShareCapture::ended() const
{
    const auto state = controller_->state();
    return state == ScreenCaptureState::idle || state == ScreenCaptureState::failed
           || state == ScreenCaptureState::closed;
}

std::shared_ptr<ShareInputSession> ControllerShareCapture::createInputSession(std::int64_t generation,
                                                                              const std::string& token)
{
    auto session = controller_->createInputSession(generation, token);
    if (!session)
        return nullptr;
    return std::make_shared<NativeShareInputSession>(std::move(session));
}

std::optional<std::string> ControllerShareCapture::failureName() const
{
    if (const auto failure = controller_->failure())
        return std::string(screenCaptureErrorName(*failure));
    return std::nullopt;
}

} // namespace quenlo::remote
