#include "gst_support.h"
#include "quenlo/rtc/webrtc_runtime.h"
#include "sender_feed.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>

namespace quenlo::rtc {

namespace detail {

SenderFeed::SenderFeed(GstElement* appsrc, GstElement* capsfilter, double scale, double maxFramerate)
    : appsrc_(GST_ELEMENT(gst_object_ref(appsrc))),
      capsfilter_(GST_ELEMENT(gst_object_ref(capsfilter))),
      scale_(scale),
      rate_(maxFramerate)
{
}

SenderFeed::~SenderFeed()
{
    close();
}

void SenderFeed::deliver(GstBuffer* buffer, GstCaps* caps, int width, int height, std::int64_t nowMicros)
{
    std::lock_guard lock(mutex_);
    if (closed_ || !open_)
        return;
    const bool resized = width != inWidth_ || height != inHeight_;
    // Compared before the rate cap, so a skipped repeat does not use up the slot of the change
    // that follows it.
    const bool repeat = !resized && sameAsLastLocked(buffer);
    if (unchanged_.skip(repeat, nowMicros) || !rate_.admit(nowMicros))
        return;
    if (resized) {
        inWidth_ = width;
        inHeight_ = height;
        // appsrc keeps caps changes in order with the buffers it queues.
        gst_app_src_set_caps(GST_APP_SRC(appsrc_), caps);
        applyTargetLocked();
    }
    // A repeat keeps its picture's number, so the scaler's output for it can be handed on again;
    // a new target size makes the next frame a new picture, scaled afresh.
    if (!repeat || targetChanged_ || picture_ == kNoPictureNumber) {
        picture_ = picture_ == kNoPictureNumber || picture_ + 1 == kNoPictureNumber ? 0 : picture_ + 1;
        targetChanged_ = false;
    }
    GstBuffer* out = lend(buffer);
    if (!out)
        return;
    GST_BUFFER_OFFSET(out) = picture_;
    // Never blocks: the appsrc is leaky and drops its oldest frame when full.
    gst_app_src_push_buffer(GST_APP_SRC(appsrc_), out);
    // Frames are never written after they were made, so a reference is a copy.
    gst_buffer_replace(&last_, buffer);
    unchanged_.passed(nowMicros);
}

namespace {

// A frame lent to one sender: its pixels mapped for reading, and the frame itself kept, until the
// sender lets go of the buffer that reads them.
struct LentFrame {
    GstBuffer* frame;
    GstMapInfo map;
};

void returnLentFrame(gpointer data)
{
    auto* lent = static_cast<LentFrame*>(data);
    gst_buffer_unmap(lent->frame, &lent->map);
    gst_buffer_unref(lent->frame);
    delete lent;
}

} // namespace

GstBuffer* SenderFeed::lend(GstBuffer* frame)
{
    auto* lent = new LentFrame{gst_buffer_ref(frame), {}};
    if (!gst_buffer_map(frame, &lent->map, GST_MAP_READ)) {
        gst_buffer_unref(frame);
        delete lent;
        return nullptr;
    }
    return gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, lent->map.data, lent->map.size, 0, lent->map.size,
                                       lent, returnLentFrame);
}

bool SenderFeed::sameAsLastLocked(GstBuffer* buffer) const
{
    if (!last_)
        return false;
    if (last_ == buffer)
        return true;
    GstMapInfo a, b;
    if (!gst_buffer_map(last_, &a, GST_MAP_READ))
        return false;
    bool same = false;
    if (gst_buffer_map(buffer, &b, GST_MAP_READ)) {
        same = a.size == b.size && std::memcmp(a.data, b.data, a.size) == 0;
        gst_buffer_unmap(buffer, &b);
    }
    gst_buffer_unmap(last_, &a);
    return same;
}

void SenderFeed::setOpen(bool open)
{
    std::lock_guard lock(mutex_);
    open_ = open && !closed_;
    // The first frame after opening always goes on: the phone's first picture.
    unchanged_.reset();
    gst_buffer_replace(&last_, nullptr);
}

void SenderFeed::setScale(double scale)
{
    std::lock_guard lock(mutex_);
    scale_ = scale;
    if (!closed_ && inWidth_ > 0)
        applyTargetLocked();
}

void SenderFeed::setMaxFramerate(double maxFramerate)
{
    std::lock_guard lock(mutex_);
    rate_.setMaxFramerate(maxFramerate);
}

void SenderFeed::close()
{
    std::lock_guard lock(mutex_);
    if (closed_)
        return;
    closed_ = true;
    open_ = false;
    gst_buffer_replace(&last_, nullptr);
    gst_object_unref(appsrc_);
    gst_object_unref(capsfilter_);
    appsrc_ = nullptr;
    capsfilter_ = nullptr;
}

FrameSize SenderFeed::targetSize() const
{
    std::lock_guard lock(mutex_);
    return target_;
}

std::uint64_t SenderFeed::heldBack() const
{
    std::lock_guard lock(mutex_);
    return unchanged_.heldBack();
}

void SenderFeed::applyTargetLocked()
{
    FrameSize target = scaledFrameSize(inWidth_, inHeight_, scale_);
    if (target == target_)
        return;
    target_ = target;
    targetChanged_ = true;
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, target.width, "height", G_TYPE_INT,
                                        target.height, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
    g_object_set(capsfilter_, "caps", caps, nullptr);
    gst_caps_unref(caps);
}

} // namespace detail

namespace {

std::int64_t monotonicMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class LocalVideoSourceImpl final : public LocalVideoSource {
public:
    explicit LocalVideoSourceImpl(std::function<std::int64_t()> clock) : clock_(std::move(clock)) {}

    bool pushI420(int width, int height, const std::uint8_t* y, int strideY, const std::uint8_t* u, int strideU,
                  const std::uint8_t* v, int strideV) override
    {
        if (width <= 0 || height <= 0 || width > kMaxFrameSide || height > kMaxFrameSide || !y || !u || !v)
            return false;
        const int cw = (width + 1) / 2, ch = (height + 1) / 2;
        if (strideY < width || strideU < cw || strideV < cw)
            return false;
        std::vector<std::shared_ptr<detail::SenderFeed>> feeds;
        {
            std::lock_guard lock(mutex_);
            if (withdrawn_)
                return false;
            std::erase_if(feeds_, [](const auto& weak) { return weak.expired(); });
            for (const auto& weak : feeds_) {
                if (auto feed = weak.lock())
                    feeds.push_back(std::move(feed));
            }
        }
        framesPushed_.fetch_add(1);
        if (feeds.empty())
            return true;

        GstVideoInfo info;
        gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, static_cast<guint>(width), static_cast<guint>(height));
        GST_VIDEO_INFO_FPS_N(&info) = 0;
        GST_VIDEO_INFO_FPS_D(&info) = 1;
        const std::uint8_t* planes[3] = {y, u, v};
        const int strides[3] = {strideY, strideU, strideV};
        const int widths[3] = {width, cw, cw};
        const int heights[3] = {height, ch, ch};
        // A still screen pushes the same picture again and again: then the last buffer is handed on
        // once more, uncopied, and the senders see at once that nothing changed.
        GstBuffer* buffer = nullptr;
        {
            std::lock_guard lock(lastMutex_);
            if (last_ && lastWidth_ == width && lastHeight_ == height)
                buffer = gst_buffer_ref(last_);
        }
        if (buffer && !samePicture(buffer, info, planes, strides, widths, heights))
            gst_buffer_replace(&buffer, nullptr);
        if (!buffer) {
            buffer = acquireBuffer(GST_VIDEO_INFO_SIZE(&info));
            if (!buffer)
                return false;
            GstMapInfo map;
            if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
                gst_buffer_unref(buffer);
                return false;
            }
            for (int p = 0; p < 3; ++p) {
                std::uint8_t* out = map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, p);
                const int outStride = GST_VIDEO_INFO_PLANE_STRIDE(&info, p);
                for (int row = 0; row < heights[p]; ++row)
                    std::copy_n(planes[p] + static_cast<std::size_t>(row) * static_cast<std::size_t>(strides[p]),
                                widths[p], out + static_cast<std::size_t>(row) * static_cast<std::size_t>(outStride));
            }
            gst_buffer_unmap(buffer, &map);
            std::lock_guard lock(lastMutex_);
            gst_buffer_replace(&last_, buffer);
            lastWidth_ = width;
            lastHeight_ = height;
        }
        GstCaps* caps = gst_video_info_to_caps(&info);
        const std::int64_t now = clock_ ? clock_() : monotonicMicros();
        for (const auto& feed : feeds)
            feed->deliver(buffer, caps, width, height, now);
        gst_caps_unref(caps);
        gst_buffer_unref(buffer);
        return true;
    }

    std::uint64_t framesPushed() const override { return framesPushed_.load(); }

    void attach(const std::shared_ptr<detail::SenderFeed>& feed)
    {
        std::lock_guard lock(mutex_);
        feeds_.push_back(feed);
    }

    void withdraw()
    {
        {
            std::lock_guard lock(mutex_);
            withdrawn_ = true;
            feeds_.clear();
        }
        std::lock_guard lock(lastMutex_);
        gst_buffer_replace(&last_, nullptr);
    }

    ~LocalVideoSourceImpl() override
    {
        gst_buffer_replace(&last_, nullptr);
        dropPool();
    }

private:
    // A frame buffer of `size` bytes from the source's pool. Buffers come back to the pool when the
    // encoders let them go, so a share reuses a few buffers instead of asking for fresh memory every
    // frame: memory touched for the first time costs a page fault a page, megabytes a frame.
    GstBuffer* acquireBuffer(gsize size)
    {
        std::lock_guard lock(poolMutex_);
        if (!pool_ || poolBufferSize_ != size) {
            dropPool();
            pool_ = gst_buffer_pool_new();
            GstStructure* config = gst_buffer_pool_get_config(pool_);
            gst_buffer_pool_config_set_params(config, nullptr, static_cast<guint>(size), 0, 0);
            if (!gst_buffer_pool_set_config(pool_, config) || !gst_buffer_pool_set_active(pool_, TRUE)) {
                dropPool();
                return nullptr;
            }
            poolBufferSize_ = size;
        }
        GstBuffer* buffer = nullptr;
        if (gst_buffer_pool_acquire_buffer(pool_, &buffer, nullptr) != GST_FLOW_OK)
            return nullptr;
        return buffer;
    }

    // Buffers still out keep the pool alive until they come back; then they are freed with it.
    void dropPool()
    {
        if (!pool_)
            return;
        gst_buffer_pool_set_active(pool_, FALSE);
        gst_object_unref(pool_);
        pool_ = nullptr;
        poolBufferSize_ = 0;
    }

    // Whether the planes hold exactly the picture of `buffer` (laid out as `info`).
    static bool samePicture(GstBuffer* buffer, const GstVideoInfo& info, const std::uint8_t* const planes[3],
                            const int strides[3], const int widths[3], const int heights[3])
    {
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
            return false;
        bool same = map.size >= GST_VIDEO_INFO_SIZE(&info);
        for (int p = 0; p < 3 && same; ++p) {
            const std::uint8_t* kept = map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, p);
            const int keptStride = GST_VIDEO_INFO_PLANE_STRIDE(&info, p);
            for (int row = 0; row < heights[p] && same; ++row)
                same = std::memcmp(planes[p] + static_cast<std::size_t>(row) * static_cast<std::size_t>(strides[p]),
                                   kept + static_cast<std::size_t>(row) * static_cast<std::size_t>(keptStride),
                                   static_cast<std::size_t>(widths[p]))
                       == 0;
        }
        gst_buffer_unmap(buffer, &map);
        return same;
    }

    const std::function<std::int64_t()> clock_;
    std::mutex poolMutex_;
    GstBufferPool* pool_ = nullptr;
    gsize poolBufferSize_ = 0;
    std::mutex lastMutex_;
    GstBuffer* last_ = nullptr; // the last picture copied, handed on again while it repeats
    int lastWidth_ = 0;
    int lastHeight_ = 0;
    std::mutex mutex_;
    bool withdrawn_ = false;
    std::vector<std::weak_ptr<detail::SenderFeed>> feeds_;
    std::atomic<std::uint64_t> framesPushed_{0};
};

struct Published {
    std::string streamId;
    std::string trackId;
    std::shared_ptr<LocalVideoSourceImpl> source;
    std::function<bool()> onClosed;
};

} // namespace

struct LocalMediaRegistry::State {
    mutable std::mutex mutex;
    std::map<std::string, Published> byTrack;
};

LocalMediaRegistry::LocalMediaRegistry() : state_(std::make_unique<State>()) {}
LocalMediaRegistry::~LocalMediaRegistry() = default;

LocalMediaRegistry& LocalMediaRegistry::instance()
{
    // Never destroyed: capture threads may still push while the process exits.
    static auto* registry = new LocalMediaRegistry();
    return *registry;
}

LocalVideoPublication LocalMediaRegistry::publishVideo(std::function<bool()> onClosed,
                                                       std::function<std::int64_t()> clock)
{
    Published entry;
    try {
        entry.streamId = "quenlo-screen-" + detail::randomHex(16);
        entry.trackId = "quenlo-video-" + detail::randomHex(16);
    } catch (...) {
        return {};
    }
    entry.source = std::make_shared<LocalVideoSourceImpl>(std::move(clock));
    entry.onClosed = std::move(onClosed);
    LocalVideoPublication out{entry.streamId, entry.trackId, entry.source};
    std::lock_guard lock(state_->mutex);
    state_->byTrack.emplace(entry.trackId, std::move(entry));
    return out;
}

bool LocalMediaRegistry::isTrackLive(const std::string& trackId) const
{
    std::lock_guard lock(state_->mutex);
    return state_->byTrack.contains(trackId);
}

bool LocalMediaRegistry::withdraw(const std::string& streamId, const std::string& trackId)
{
    Published entry;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->byTrack.find(trackId);
        if (it == state_->byTrack.end() || it->second.streamId != streamId)
            return false;
        entry = std::move(it->second);
        state_->byTrack.erase(it);
    }
    entry.source->withdraw();
    return true;
}

std::shared_ptr<LocalVideoSource> LocalMediaRegistry::findVideo(const std::string& trackId) const
{
    std::lock_guard lock(state_->mutex);
    auto it = state_->byTrack.find(trackId);
    return it == state_->byTrack.end() ? nullptr : it->second.source;
}

std::size_t LocalMediaRegistry::publishedCount() const
{
    std::lock_guard lock(state_->mutex);
    return state_->byTrack.size();
}

bool detail::attachFeed(const std::string& trackId, const std::shared_ptr<SenderFeed>& feed)
{
    auto source = std::static_pointer_cast<LocalVideoSourceImpl>(LocalMediaRegistry::instance().findVideo(trackId));
    if (!source)
        return false;
    source->attach(feed);
    return true;
}

} // namespace quenlo::rtc
