#pragma once
// A still screen is encoded again once per refresh interval (`UnchangedFrameGate`), and each repeat
// used to be scaled again from the full capture: at 1920×1080 from a 2560×1440 screen that was
// about as much work as encoding the repeat. The sender's feed marks every buffer with the number
// of the picture it carries (repeats keep their picture's number); this cache sits around the
// sender's scaler, remembers the scaler's output for the last picture, and hands a repeat that
// output again (same memory, the repeat's own timestamps) instead of letting the scaler run.
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace quenlo::rtc::detail {

// The picture number the feed writes into a buffer's offset field: a buffer without one is never
// taken for a repeat.
inline constexpr std::uint64_t kNoPictureNumber = GST_BUFFER_OFFSET_NONE;

class ScaledRepeatCache {
public:
    ScaledRepeatCache() = default;
    ~ScaledRepeatCache();
    ScaledRepeatCache(const ScaledRepeatCache&) = delete;
    ScaledRepeatCache& operator=(const ScaledRepeatCache&) = delete;

    // The scaled buffer for `input` when it repeats the last scaled picture: a new buffer sharing
    // the remembered output's memory, with the input's timestamps (the caller owns it); otherwise
    // null, and the scaler must run.
    GstBuffer* repeatFor(GstBuffer* input);
    // Remembers what the scaler made (its offset carries the picture number of its input); a
    // repeat `repeatFor` made is passed over.
    void scaled(GstBuffer* output);
    // The scaler passed its input on unscaled: nothing worth keeping.
    void passedThrough();
    // Forgets the remembered output: new caps, a flush, a stop.
    void clear();

    // Frames the scaler handed on itself (scaled or passed through), repeats of this cache not
    // counted.
    std::uint64_t pictures() const { return pictures_.load(); }

    // Puts the cache around `scaler` (an element with one "sink" and one "src" pad, a
    // GstBaseTransform): repeats are pushed from the scaler's source pad and dropped at its sink.
    static void attach(GstElement* scaler, const std::shared_ptr<ScaledRepeatCache>& cache);

private:
    std::mutex mutex_;
    GstBuffer* last_ = nullptr;
    std::uint64_t lastPicture_ = kNoPictureNumber;
    GstBuffer* own_ = nullptr; // the repeat being pushed (compared, never dereferenced)
    std::atomic<std::uint64_t> pictures_{0};
};

} // namespace quenlo::rtc::detail
