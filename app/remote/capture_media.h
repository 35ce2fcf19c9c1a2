#pragma once
// The captured screen's media stream as the capture side holds it: the WebRTC plugin's stream
// object that the host program published (made from the capture reply's stream description),
// seen through the few operations the capture controller needs to check and release it. The
// peer takes the plugin's own object from `plugin()`.
#include "quenlo/rtc/peer_connection.h"

#include <cstddef>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::remote {

class CaptureMediaStream {
public:
    virtual ~CaptureMediaStream() = default;

    virtual std::string streamId() const = 0;
    virtual std::size_t videoTrackCount() const = 0;
    virtual std::size_t audioTrackCount() const = 0;
    // Total number of tracks; stopTrack takes 0 .. trackCount() - 1.
    std::size_t trackCount() const { return videoTrackCount() + audioTrackCount(); }
    // Stops one track; throws on failure.
    virtual QCoro::Task<void> stopTrack(std::size_t index) = 0;
    // Disposes the stream object; throws on failure.
    virtual QCoro::Task<void> dispose() = 0;
    // The WebRTC plugin's own media-stream object, for the peer; nothing once disposed.
    virtual std::shared_ptr<rtc::MediaStream> plugin() const = 0;
};

using CaptureStream = std::shared_ptr<CaptureMediaStream>;

// The capture stream over a plugin stream object. The published video itself belongs to the host
// program, which withdraws it when the scope is cancelled; stopping a track here ends this side's
// use of it, and disposing drops the plugin object.
class PluginCaptureStream final : public CaptureMediaStream {
public:
    explicit PluginCaptureStream(std::shared_ptr<rtc::MediaStream> stream);

    std::string streamId() const override { return id_; }
    std::size_t videoTrackCount() const override { return videoTracks_; }
    std::size_t audioTrackCount() const override { return audioTracks_; }
    QCoro::Task<void> stopTrack(std::size_t index) override;
    QCoro::Task<void> dispose() override;
    std::shared_ptr<rtc::MediaStream> plugin() const override { return stream_; }

private:
    std::shared_ptr<rtc::MediaStream> stream_;
    std::string id_;
    std::size_t videoTracks_ = 0;
    std::size_t audioTracks_ = 0;
};

} // namespace quenlo::remote
