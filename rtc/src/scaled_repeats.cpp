#include "scaled_repeats.h"

#include <gst/base/gstbasetransform.h>

namespace quenlo::rtc::detail {

ScaledRepeatCache::~ScaledRepeatCache()
{
    clear();
}

GstBuffer* ScaledRepeatCache::repeatFor(GstBuffer* input)
{
    const std::uint64_t picture = GST_BUFFER_OFFSET(input);
    if (picture == kNoPictureNumber)
        return nullptr;
    std::lock_guard lock(mutex_);
    if (!last_ || lastPicture_ != picture)
        return nullptr;
    // A shallow copy: the pixels stay shared (a made frame is never written again), the timing is
    // the repeat's, so the encoder sees a new frame of the same picture.
    GstBuffer* out = gst_buffer_copy(last_);
    if (!out)
        return nullptr;
    GST_BUFFER_PTS(out) = GST_BUFFER_PTS(input);
    GST_BUFFER_DTS(out) = GST_BUFFER_DTS(input);
    GST_BUFFER_DURATION(out) = GST_BUFFER_DURATION(input);
    GST_BUFFER_FLAG_UNSET(out, GST_BUFFER_FLAG_DISCONT);
    own_ = out;
    return out;
}

void ScaledRepeatCache::scaled(GstBuffer* output)
{
    const std::uint64_t picture = GST_BUFFER_OFFSET(output);
    std::lock_guard lock(mutex_);
    if (output == own_) {
        own_ = nullptr; // a repeat this cache pushed, not the scaler's work
        return;
    }
    pictures_.fetch_add(1);
    if (picture == kNoPictureNumber) {
        gst_buffer_replace(&last_, nullptr);
        lastPicture_ = kNoPictureNumber;
        return;
    }
    gst_buffer_replace(&last_, output);
    lastPicture_ = picture;
}

void ScaledRepeatCache::passedThrough()
{
    clear();
    pictures_.fetch_add(1);
}

void ScaledRepeatCache::clear()
{
    std::lock_guard lock(mutex_);
    gst_buffer_replace(&last_, nullptr);
    lastPicture_ = kNoPictureNumber;
    own_ = nullptr;
}

namespace {

struct Hold {
    std::shared_ptr<ScaledRepeatCache> cache;
    GstPad* src = nullptr;
};

void dropHold(gpointer data)
{
    auto* hold = static_cast<Hold*>(data);
    if (hold->src)
        gst_object_unref(hold->src);
    delete hold;
}

GstPadProbeReturn atSink(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* hold = static_cast<Hold*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        switch (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info))) {
        case GST_EVENT_CAPS:
        case GST_EVENT_FLUSH_STOP:
        case GST_EVENT_STREAM_START:
        case GST_EVENT_EOS:
            hold->cache->clear();
            break;
        default:
            break;
        }
        return GST_PAD_PROBE_OK;
    }
    GstBuffer* repeat = hold->cache->repeatFor(GST_PAD_PROBE_INFO_BUFFER(info));
    if (!repeat)
        return GST_PAD_PROBE_OK;
    // This runs on the streaming thread with the scaler's stream lock held, as its own output
    // would be pushed; a flushing or unlinked pad simply drops the repeat.
    (void)gst_pad_push(hold->src, repeat);
    return GST_PAD_PROBE_DROP;
}

GstPadProbeReturn atSource(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    auto* hold = static_cast<Hold*>(data);
    // A scaler that passes its input through saves nothing, and holding on to the input would
    // keep its buffer from going back to the source's pool.
    GstElement* scaler = gst_pad_get_parent_element(pad);
    const bool passthrough = scaler && GST_IS_BASE_TRANSFORM(scaler) && gst_base_transform_is_passthrough(GST_BASE_TRANSFORM(scaler));
    if (scaler)
        gst_object_unref(scaler);
    if (passthrough)
        hold->cache->passedThrough();
    else
        hold->cache->scaled(GST_PAD_PROBE_INFO_BUFFER(info));
    return GST_PAD_PROBE_OK;
}

} // namespace

void ScaledRepeatCache::attach(GstElement* scaler, const std::shared_ptr<ScaledRepeatCache>& cache)
{
    GstPad* sink = gst_element_get_static_pad(scaler, "sink");
    GstPad* src = gst_element_get_static_pad(scaler, "src");
    if (!sink || !src) {
        if (sink)
            gst_object_unref(sink);
        if (src)
            gst_object_unref(src);
        return;
    }
    gst_pad_add_probe(sink, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      atSink, new Hold{cache, GST_PAD(gst_object_ref(src))}, dropHold);
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, atSource, new Hold{cache, nullptr}, dropHold);
    gst_object_unref(sink);
    gst_object_unref(src);
}

} // namespace quenlo::rtc::detail
