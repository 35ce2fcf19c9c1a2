#include "remote/host_share_parts.h"

#include <stdexcept>
#include <utility>

namespace quenlo::remote {

RemoteSharePeer::RemoteSharePeer(std::shared_ptr<RemotePeer> peer, CaptureStream stream)
    : peer_(std::move(peer)), stream_(std::move(stream))
{
}

QCoro::Task<bool> RemoteSharePeer::start()
{
    auto peer = peer_;
    std::shared_ptr<rtc::MediaStream> stream = stream_ ? stream_->plugin() : nullptr;
    auto task = peer->start(std::move(stream));
    co_return co_await std::move(task);
}

QCoro::Task<bool> RemoteSharePeer::receive(Json message)
{
    auto peer = peer_;
    auto task = peer->receive(std::move(message));
    co_return co_await std::move(task);
}

QCoro::Task<bool> RemoteSharePeer::close()
{
    auto peer = peer_;
    auto task = peer->close();
    co_return co_await std::move(task);
}

SharePeerFactory remotePeerFactory(std::shared_ptr<ControllerShareCapture> capture, Clock& clock,
                                   RemotePeer::ConnectionFactory connections)
{
    if (!connections)
        throw std::invalid_argument("Missing peer connection factory");
    return [capture = std::move(capture), clock = &clock, connections = std::move(connections)](
               const std::string& session, const std::string& epoch, VideoQuality quality,
               SharePeerCallbacks callbacks) -> std::shared_ptr<SharePeer> {
        RemotePeer::Callbacks peerCallbacks;
        peerCallbacks.send = std::move(callbacks.send);
        peerCallbacks.connectionFactory = connections;
        peerCallbacks.frames = std::move(callbacks.frames);
        peerCallbacks.stopped = std::move(callbacks.stopped);
        peerCallbacks.releaseCapture = std::move(callbacks.releaseCapture);
        peerCallbacks.changed = std::move(callbacks.changed);
        auto peer = std::make_shared<RemotePeer>(session, epoch, quality, std::move(peerCallbacks), *clock);
        return std::make_shared<RemoteSharePeer>(std::move(peer), capture->startedStream());
    };
}

} // namespace quenlo::remote
