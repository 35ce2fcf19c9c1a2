// The bare pipeline the share's CPU is judged against: GStreamer's own elements doing the same
// capture and encode as the share, with the sender's settings, and nothing else (no WebRTC, no
// phone): ximagesrc of the monitor at the preset's frame rate → videoconvert to I420 → a leaky
// two-frame queue (the sender's appsrc) → videoscale to the preset's size → vp8enc → fakesink.
#include "quenlo/rtc/video_sender_rules.h"
#include "share_paths.h"
#include "support/run_task.h"

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <string>

namespace quenlo::sharebench {
namespace {

// How long the bare pipeline may take to encode its first frame.
constexpr std::chrono::seconds kBareFirstFrameLimit{30};

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double monotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

BareFigures measureBarePipeline(const std::string& display, remote::VideoQuality quality, int screenWidth,
                                int screenHeight, double warmupSeconds, double seconds)
{
    BareFigures out;
    const auto limits = remote::limitsOf(quality);
    const auto size = rtc::scaledFrameSize(screenWidth, screenHeight, remote::scaleFor(quality, screenWidth, screenHeight));
    const std::string description =
        "ximagesrc display-name=" + display + " use-damage=false show-pointer=false ! video/x-raw,framerate="
        + std::to_string(limits.maxFrameRate) + "/1 ! videoconvert ! video/x-raw,format=I420"
        + " ! queue leaky=downstream max-size-buffers=" + std::to_string(rtc::kSenderQueueFrames)
        + " ! videoscale add-borders=false ! video/x-raw,width=" + std::to_string(size.width)
        + ",height=" + std::to_string(size.height) + ",pixel-aspect-ratio=1/1"
        + " ! vp8enc end-usage=cbr deadline=1 lag-in-frames=0 cpu-used=" + std::to_string(rtc::kVp8CpuUsed)
        + " threads=" + std::to_string(rtc::kVp8Threads) + " keyframe-max-dist=" + std::to_string(rtc::kVp8KeyframeMaxDistance)
        + " static-threshold=" + std::to_string(rtc::kVp8StaticThreshold) + " target-bitrate=" + std::to_string(limits.maxBitrate)
        + " ! fakesink name=sink sync=false async=false";
    GError* parseError = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &parseError);
    if (!pipeline || parseError) {
        out.failure = std::string("the bare pipeline: ") + (parseError ? parseError->message : "not made");
        if (parseError)
            g_error_free(parseError);
        if (pipeline)
            gst_object_unref(pipeline);
        return out;
    }
    auto frames = std::make_shared<std::atomic<std::int64_t>>(0);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            static_cast<std::atomic<std::int64_t>*>(data)->fetch_add(1);
            return GST_PAD_PROBE_OK;
        },
        frames.get(), nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        out.failure = "the bare pipeline did not start";
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        return out;
    }
    // The warm-up and the measurement start at the first encoded frame: on a loaded machine the
    // pipeline's start (plugins, caps, the encoder's set-up) can outlast a short run's warm-up.
    if (!test::pumpUntil([&] { return frames->load() > 0; }, kBareFirstFrameLimit)) {
        out.failure = "the bare pipeline encoded no frame within " + std::to_string(kBareFirstFrameLimit.count()) + " s";
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        return out;
    }
    test::pumpFor(std::chrono::milliseconds(static_cast<int>(warmupSeconds * 1000)));
    const double t0 = monotonicSeconds(), c0 = processCpuSeconds();
    const std::int64_t f0 = frames->load();
    test::pumpFor(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    const double t1 = monotonicSeconds(), c1 = processCpuSeconds();
    const std::int64_t f1 = frames->load();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (f1 <= f0) {
        out.failure = "the bare pipeline encoded no frame";
        return out;
    }
    out.ok = true;
    out.fps = static_cast<double>(f1 - f0) / (t1 - t0);
    out.cpu = (c1 - c0) / (t1 - t0);
    out.cpuPerFrame = (c1 - c0) / static_cast<double>(f1 - f0);
    return out;
}

} // namespace quenlo::sharebench
