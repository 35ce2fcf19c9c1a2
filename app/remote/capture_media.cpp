#include "remote/capture_media.h"

#include <stdexcept>

namespace quenlo::remote {

PluginCaptureStream::PluginCaptureStream(std::shared_ptr<rtc::MediaStream> stream) : stream_(std::move(stream))
{
    if (!stream_)
        throw std::invalid_argument("plugin stream required");
    id_ = stream_->id();
    videoTracks_ = stream_->getVideoTracks().size();
    audioTracks_ = stream_->getAudioTracks().size();
}

QCoro::Task<void> PluginCaptureStream::stopTrack(std::size_t index)
{
    if (index >= trackCount())
        throw std::out_of_range("no such track");
    co_return;
}

QCoro::Task<void> PluginCaptureStream::dispose()
{
    stream_.reset();
    co_return;
}

} // namespace quenlo::remote
