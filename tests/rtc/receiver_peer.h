#pragma once
// A receiving WebRTC peer in the test process: its own webrtcbin pipeline that answers an offer,
// gathers on 127.0.0.1 only and decodes the VP8 it receives, counting frames and their sizes.
#include "quenlo/rtc/video_sender_rules.h"

#include <gst/gst.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quenlo::test {

class ReceiverPeer {
public:
    ReceiverPeer();
    ~ReceiverPeer();
    ReceiverPeer(const ReceiverPeer&) = delete;
    ReceiverPeer& operator=(const ReceiverPeer&) = delete;

    // Sets the offer, makes and sets the answer; the answer's SDP text.
    std::string answer(const std::string& offerSdp);
    void addCandidate(int mline, const std::string& candidate);
    // Local candidates gathered since the last call.
    std::vector<std::pair<int, std::string>> takeCandidates();

    int framesDecoded() const { return frames_.load(); }
    // Key frames received (counted where the depayloader hands whole frames on).
    int keyFrames() const { return keyFrames_.load(); }
    // Asks the sender for a key frame as a decoder does when it lost one: an upstream
    // force-key-unit event from the depayloader, which the receiving RTP session turns into RTCP
    // feedback (PLI). False before the video arrived.
    bool requestKeyFrame();
    rtc::FrameSize lastSize() const;
    std::set<std::pair<int, int>> sizesSeen() const;

private:
    static void onCandidate(GstElement*, guint mline, gchar* candidate, gpointer self);
    static void onPadAdded(GstElement*, GstPad* pad, gpointer self);

    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> candidates_;
    std::atomic<int> frames_{0};
    std::atomic<int> keyFrames_{0};
    GstElement* depay_ = nullptr; // owned by the pipeline; guarded by mutex_
    rtc::FrameSize last_;
    std::set<std::pair<int, int>> sizes_;
};

} // namespace quenlo::test
