#include "remote_capture/webrtc_shared_instance.h"

#include <QMetaObject>
#include <QObject>

namespace quenlo::host {

std::shared_ptr<RtcVideoFrame> RtcVideoFrame::Create(std::int32_t width, std::int32_t height, const std::uint8_t* y,
                                                     std::int32_t strideY, const std::uint8_t* u, std::int32_t strideU,
                                                     const std::uint8_t* v, std::int32_t strideV)
{
    if (width <= 0 || height <= 0 || !y || !u || !v)
        return nullptr;
    const std::int32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    if (strideY < width || strideU < cw || strideV < cw)
        return nullptr;
    auto frame = std::make_shared<RtcVideoFrame>();
    frame->width_ = width;
    frame->height_ = height;
    auto copy = [](std::vector<std::uint8_t>& out, const std::uint8_t* src, std::int32_t stride, std::int32_t w, std::int32_t h) {
        out.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        for (std::int32_t row = 0; row < h; ++row)
            std::copy_n(src + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride), w,
                        out.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(w));
    };
    copy(frame->y_, y, strideY, width, height);
    copy(frame->u_, u, strideU, cw, ch);
    copy(frame->v_, v, strideV, cw, ch);
    return frame;
}

struct QtTaskPoster::Route {
    std::mutex mutex;
    QObject* target = nullptr;
};

QtTaskPoster::QtTaskPoster(QObject* target) : route_(std::make_shared<Route>())
{
    route_->target = target;
}

QtTaskPoster::~QtTaskPoster()
{
    std::lock_guard lock(route_->mutex);
    route_->target = nullptr;
}

void QtTaskPoster::PostTask(std::function<void()> task)
{
    std::lock_guard lock(route_->mutex);
    // The target lives on the UI thread and is only destroyed after the poster (the main
    // window's order); the pointer is read under the lock.
    QObject* target = route_->target;
    if (!target)
        return;
    QMetaObject::invokeMethod(target, std::move(task), Qt::QueuedConnection);
}

} // namespace quenlo::host
