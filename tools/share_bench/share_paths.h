#pragma once
// The two ways the benchmark feeds the page the same monitor at the same preset:
//
// - ChainPath: the program's own share, nothing faked but the phone. The host program's capture
//   coordinator publishing through the layer's shared instance, the application's capture client
//   over the in-process channel, and the share exactly as the workspace makes it
//   (makeHostScreenShare). The phone's side of the media signalling runs here (its own binding
//   of fragment lines) and hands offer and candidates to the page; it answers frame probes with
//   the page's decoded-frame count, as a phone does.
// - XimagePath (the baseline): GStreamer's ximagesrc of the same monitor, converted to I420 and
//   pushed into a publication of the layer, sent by a plain video-only connection of the layer
//   with the preset's encoding.
#include "bench_page.h"
#include "remote/video_policy.h"

#include <memory>
#include <string>

namespace quenlo::sharebench {

class SharePath {
public:
    virtual ~SharePath() = default;
    // Connects the page; false with the reason in *error.
    virtual bool start(std::string* error) = 0;
    // Ends the share and frees everything it held.
    virtual void stop() = 0;
    // The steps of the last start in wall-clock milliseconds since `sinceMillis` (the page's own
    // clock), for reading where a slow first frame spent its time, or nothing.
    virtual std::string timeline(double sinceMillis) const
    {
        (void)sinceMillis;
        return {};
    }
    // How the path ended by itself since its start (the share's support code), or nothing while
    // it runs or when the path cannot tell.
    virtual std::string endedWith() const { return {}; }
};

std::unique_ptr<SharePath> makeChainPath(BenchPage& page, remote::VideoQuality quality);
std::unique_ptr<SharePath> makeXimagePath(BenchPage& page, remote::VideoQuality quality, const std::string& display,
                                          int screenWidth, int screenHeight);

// openh264 for comparison (see h264_path.cpp): a plain webrtcbin pipeline of the benchmark's own,
// shaped like the baseline, with openh264enc in place of vp8enc. Only where openh264enc exists.
bool openh264Available();

// The bare pipeline (bare_path.cpp): the share's capture and encode in GStreamer's own elements,
// with the sender's settings, into a fake sink. Frames encoded per second, CPU seconds per
// second and per encoded frame of the whole process over `seconds` after `warmupSeconds`.
struct BareFigures {
    bool ok = false;
    std::string failure;
    double fps = 0, cpu = 0, cpuPerFrame = 0;
};
BareFigures measureBarePipeline(const std::string& display, remote::VideoQuality quality, int screenWidth,
                                int screenHeight, double warmupSeconds, double seconds);
std::unique_ptr<SharePath> makeH264Path(BenchPage& page, remote::VideoQuality quality, const std::string& display,
                                        int screenWidth, int screenHeight);

} // namespace quenlo::sharebench
