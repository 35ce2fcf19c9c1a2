#include "remote_capture/webrtc_shared_instance.h"

#include <algorithm>
#include <cstring>

#include <QMetaObject>
#include <QObject>

namespace quenlo::host {

std::shared_ptr<RtcVideoFrame> RtcVideoFrame::Create(std::int32_t width, std::int32_t height, const std::uint8_t* y,
                                                     std::int32_t strideY, const std::uint8_t* u, std::int32_t strideU,
                                                     const std::uint8_t* v, std::int32_t strideV)
{
    auto frame = std::make_shared<RtcVideoFrame>();
    if (!frame->Fill(width, height, y, strideY, u, strideU, v, strideV))
        return nullptr;
    return frame;
}

std::shared_ptr<RtcVideoFrame> RtcVideoFrame::Sized(std::int32_t width, std::int32_t height)
{
    if (width <= 0 || height <= 0)
        return nullptr;
    auto frame = std::make_shared<RtcVideoFrame>();
    const std::size_t cw = static_cast<std::size_t>((width + 1) / 2), ch = static_cast<std::size_t>((height + 1) / 2);
    frame->width_ = width;
    frame->height_ = height;
    frame->y_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
    frame->u_.assign(cw * ch, 0);
    frame->v_.assign(cw * ch, 0);
    return frame;
}

namespace {

bool validPlanes(std::int32_t width, std::int32_t height, const std::uint8_t* y, std::int32_t strideY,
                 const std::uint8_t* u, std::int32_t strideU, const std::uint8_t* v, std::int32_t strideV)
{
    if (width <= 0 || height <= 0 || !y || !u || !v)
        return false;
    const std::int32_t cw = (width + 1) / 2;
    return strideY >= width && strideU >= cw && strideV >= cw;
}

bool samePlane(const std::vector<std::uint8_t>& mine, const std::uint8_t* src, std::int32_t stride, std::int32_t w,
               std::int32_t h)
{
    if (mine.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h))
        return false;
    for (std::int32_t row = 0; row < h; ++row) {
        if (std::memcmp(mine.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(w),
                        src + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride), static_cast<std::size_t>(w))
            != 0)
            return false;
    }
    return true;
}

void copyPlane(std::vector<std::uint8_t>& out, const std::uint8_t* src, std::int32_t stride, std::int32_t w, std::int32_t h)
{
    out.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (std::int32_t row = 0; row < h; ++row)
        std::copy_n(src + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride), w,
                    out.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(w));
}

} // namespace

bool RtcVideoFrame::SamePicture(std::int32_t width, std::int32_t height, const std::uint8_t* y, std::int32_t strideY,
                                const std::uint8_t* u, std::int32_t strideU, const std::uint8_t* v,
                                std::int32_t strideV) const
{
    if (!validPlanes(width, height, y, strideY, u, strideU, v, strideV) || width != width_ || height != height_)
        return false;
    const std::int32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    return samePlane(y_, y, strideY, width, height) && samePlane(u_, u, strideU, cw, ch)
        && samePlane(v_, v, strideV, cw, ch);
}

bool RtcVideoFrame::Fill(std::int32_t width, std::int32_t height, const std::uint8_t* y, std::int32_t strideY,
                         const std::uint8_t* u, std::int32_t strideU, const std::uint8_t* v, std::int32_t strideV)
{
    if (!validPlanes(width, height, y, strideY, u, strideU, v, strideV))
        return false;
    const std::int32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    width_ = width;
    height_ = height;
    copyPlane(y_, y, strideY, width, height);
    copyPlane(u_, u, strideU, cw, ch);
    copyPlane(v_, v, strideV, cw, ch);
    return true;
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
