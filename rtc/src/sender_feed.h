#pragma once
// The hand-off between a published local video track (frames on the capture thread) and one
// sender of a peer connection (its appsrc). Thread-safe; never blocks the pushing thread.
#include "quenlo/rtc/video_sender_rules.h"
#include "scaled_repeats.h"

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace quenlo::rtc::detail {

class SenderFeed {
public:
    // Holds references to both elements until `close`.
    SenderFeed(GstElement* appsrc, GstElement* capsfilter, double scale, double maxFramerate);
    ~SenderFeed();

    // One frame (its caps describe an I420 frame of width × height). Drops it unless the feed is
    // open and the rate cap admits it, and drops a repeat of the picture last passed on until the
    // refresh of an unchanged picture is due (`UnchangedFrameGate`). What goes on carries its
    // picture's number in its offset field (`ScaledRepeatCache`). Any thread.
    void deliver(GstBuffer* buffer, GstCaps* caps, int width, int height, std::int64_t nowMicros);

    void setOpen(bool open);
    void setScale(double scale);
    void setMaxFramerate(double maxFramerate);
    // Stops delivery for good and drops the element references.
    void close();

    // The size frames are encoded at now (zero before the first frame).
    FrameSize targetSize() const;
    // Repeats of an unchanged picture the refresh gate has held back so far.
    std::uint64_t heldBack() const;

private:
    // A buffer of the sender's own that reads `frame`'s pixels, uncopied, and carries its picture
    // number. It keeps `frame` itself, not merely its memory, until the encoder lets it go, and
    // shares no memory object with it: a frame from the source's pool goes back to the pool only
    // once nobody reads it, and then whole. (A shallow copy shared the frame's memory instead;
    // whenever the encoder held the copy longer than the source held the frame, as on a busy
    // machine, the frame came back to the pool with its memory still shared, the pool threw it
    // away as not writable, and the next frame was copied into fresh memory: a page fault a page.)
    static GstBuffer* lend(GstBuffer* frame);
    void applyTargetLocked();
    bool sameAsLastLocked(GstBuffer* buffer) const;

    mutable std::mutex mutex_;
    GstElement* appsrc_;
    GstElement* capsfilter_;
    bool open_ = false;
    bool closed_ = false;
    double scale_;
    FrameRateCap rate_;
    UnchangedFrameGate unchanged_;
    GstBuffer* last_ = nullptr; // the last frame passed on (a reference), or none
    int inWidth_ = 0;
    int inHeight_ = 0;
    FrameSize target_;
    bool targetChanged_ = false;
    std::uint64_t picture_ = kNoPictureNumber;
};

// Attaches a feed to the published track `trackId`; false when no such track is published.
bool attachFeed(const std::string& trackId, const std::shared_ptr<SenderFeed>& feed);

} // namespace quenlo::rtc::detail
