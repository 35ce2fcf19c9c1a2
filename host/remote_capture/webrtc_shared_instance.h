#pragma once
// What the capture coordinator uses of the WebRTC plugin's shared instance: a task poster onto
// the platform (UI) thread, and the local video stream it publishes, checks and withdraws. The
// frames pass from the capture thread straight into the plugin's video sink through a
// StreamPublication, without crossing the application.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QObject;

namespace quenlo::host {

// One I420 video frame as the WebRTC library holds it (its own copy of the planes).
class RtcVideoFrame {
public:
    // The library's frame factory: nothing when a plane is missing or a size is out of range.
    static std::shared_ptr<RtcVideoFrame> Create(std::int32_t width, std::int32_t height, const std::uint8_t* y,
                                                 std::int32_t strideY, const std::uint8_t* u, std::int32_t strideU,
                                                 const std::uint8_t* v, std::int32_t strideV);
    // A frame of this size with every plane written (zeros): buffers made ahead of the first picture.
    static std::shared_ptr<RtcVideoFrame> Sized(std::int32_t width, std::int32_t height);
    // Whether this frame holds exactly these planes.
    bool SamePicture(std::int32_t width, std::int32_t height, const std::uint8_t* y, std::int32_t strideY,
                     const std::uint8_t* u, std::int32_t strideU, const std::uint8_t* v, std::int32_t strideV) const;
    // Copies the planes into this frame's own buffers, which stay where they are when the size does
    // not change; false (nothing changed) when a plane is missing or a size is out of range.
    bool Fill(std::int32_t width, std::int32_t height, const std::uint8_t* y, std::int32_t strideY, const std::uint8_t* u,
              std::int32_t strideU, const std::uint8_t* v, std::int32_t strideV);
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    // Tightly packed planes (stride = width, chroma stride = (width + 1) / 2).
    const std::vector<std::uint8_t>& y() const { return y_; }
    const std::vector<std::uint8_t>& u() const { return u_; }
    const std::vector<std::uint8_t>& v() const { return v_; }

private:
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    std::vector<std::uint8_t> y_, u_, v_;
};

// The plugin's video sink of one local track. OnFrame must not block: the publication's mutex
// is held while it runs, and closing the publication waits for it.
class LocalVideoSink {
public:
    virtual ~LocalVideoSink() = default;
    virtual void OnFrame(const std::shared_ptr<const RtcVideoFrame>& frame) = 0;
};

// The frame hand-off record of one published stream. Closed once, never reopened.
struct StreamPublication {
    std::mutex mutex;
    bool closed = false;
    std::shared_ptr<LocalVideoSink> sink;
    // The frame handed to the sink last: the same picture again is handed on as the same frame, and
    // a new one is copied into its buffers when the sink kept nothing of it.
    std::shared_ptr<RtcVideoFrame> last;
};

class TaskPoster {
public:
    virtual ~TaskPoster() = default;
    // Runs `task` later on the platform thread. Any thread.
    virtual void PostTask(std::function<void()> task) = 0;
};

// A task poster onto the thread of a QObject (the UI thread's engine object). The object must
// outlive the poster; tasks posted after the poster is gone are dropped.
class QtTaskPoster final : public TaskPoster {
public:
    explicit QtTaskPoster(QObject* target);
    ~QtTaskPoster() override;
    void PostTask(std::function<void()> task) override;

private:
    struct Route;
    std::shared_ptr<Route> route_;
};

struct PublishedLocalVideo {
    std::string streamId;
    std::string trackId;
    std::shared_ptr<StreamPublication> publication;
};

class WebRtcSharedInstance {
public:
    virtual ~WebRtcSharedInstance() = default;
    virtual TaskPoster* GetTaskPoster() = 0;
    // Creates and registers a local video stream. `onClosed` (any thread) answers whether the
    // capture behind it has fully stopped.
    virtual PublishedLocalVideo PublishLocalVideo(bool screen, std::function<bool()> onClosed) = 0;
    virtual bool IsLocalTrackLive(const std::string& trackId) = 0;
    virtual bool WithdrawLocalStream(const std::string& streamId, const std::string& trackId) = 0;
};

} // namespace quenlo::host
