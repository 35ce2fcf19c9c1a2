#pragma once
// The parts under a real host screen share for the workspace's tests: a capture of one working
// screen that grants native input whenever asked, and a peer that starts, connects and encodes
// when the test says so. The share itself (its view guard, control lease, input gateway and its
// messages to the phone) is the real one, so the flows see what a running share does.
#include "remote/host_share_ports.h"
#include "remote/remote_messages.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quenlo::test {

class SteadyInputSession final : public remote::ShareInputSession {
public:
    explicit SteadyInputSession(std::shared_ptr<const remote::RemoteScreenGeometry> geometry)
        : geometry_(std::move(geometry))
    {
    }
    std::shared_ptr<const remote::RemoteScreenGeometry> geometry() const override { return geometry_; }
    QCoro::Task<bool> grant() override
    {
        requested_ = true;
        granted_ = !retired_;
        co_return granted_;
    }
    QCoro::Task<bool> revoke() override
    {
        retired_ = true;
        granted_ = false;
        released_ = true;
        co_return true;
    }
    bool active() override { return granted_ && !retired_; }
    bool retired() const override { return retired_; }
    bool grantRequested() const override { return requested_; }
    bool released() const override { return released_; }
    QCoro::Task<bool> move(remote::RemotePoint, remote::RemoteInputAdmission admit, std::int64_t) override
    {
        co_return admit().has_value();
    }
    QCoro::Task<bool> dispatch(remote::RemoteInputEvent, remote::RemoteInputAdmission admit) override
    {
        co_return admit().has_value();
    }

private:
    std::shared_ptr<const remote::RemoteScreenGeometry> geometry_;
    bool requested_ = false;
    bool granted_ = false;
    bool retired_ = false;
    bool released_ = false;
};

class SteadyCapture final : public remote::ShareCapture {
public:
    void setOnChanged(std::function<void()> onChanged) override { onChanged_ = std::move(onChanged); }
    QCoro::Task<bool> start(std::string) override
    {
        geometry_ = std::make_shared<const remote::RemoteScreenGeometry>(remote::RemoteRect{0, 0, 1280, 720},
                                                                         remote::RemoteRect{0, 0, 1280, 720});
        stream_ = true;
        co_return true;
    }
    QCoro::Task<bool> close() override
    {
        onChanged_ = {};
        stream_ = false;
        live_ = false;
        ended_ = true;
        geometry_.reset();
        co_return true;
    }
    bool holdsStream() const override { return stream_; }
    bool firstFrame() override
    {
        live_ = stream_;
        return live_;
    }
    bool live() const override { return live_; }
    bool ended() const override { return ended_; }
    std::shared_ptr<const remote::RemoteScreenGeometry> geometry() override { return geometry_; }
    std::shared_ptr<remote::ShareInputSession> createInputSession(std::int64_t, const std::string&) override
    {
        return geometry_ ? std::make_shared<SteadyInputSession>(geometry_) : nullptr;
    }
    std::optional<std::string> failureCode() const override { return std::nullopt; }
    std::optional<std::string> failureName() const override { return failureName_; }

    // The host program reports the captured screen gone: the share fails by itself.
    void lose()
    {
        failureName_ = "sourceUnavailable";
        stream_ = false;
        live_ = false;
        ended_ = true;
        geometry_.reset();
        if (auto changed = onChanged_)
            changed();
    }

private:
    std::function<void()> onChanged_;
    std::shared_ptr<const remote::RemoteScreenGeometry> geometry_;
    std::optional<std::string> failureName_;
    bool stream_ = false;
    bool live_ = false;
    bool ended_ = false;
};

class SteadyPeer final : public remote::SharePeer {
public:
    SteadyPeer(std::string epoch, remote::SharePeerCallbacks callbacks)
        : epoch_(std::move(epoch)), callbacks_(std::move(callbacks))
    {
    }
    QCoro::Task<bool> start() override { co_return true; }
    QCoro::Task<bool> receive(Json) override { co_return true; }
    QCoro::Task<bool> close() override
    {
        connected_ = false;
        if (!released_) {
            released_ = true;
            auto release = callbacks_.releaseCapture();
            co_await std::move(release);
        }
        co_return true;
    }
    bool connected() const override { return connected_; }
    std::optional<remote::RemotePeerError> failure() const override { return std::nullopt; }

    // The phone's side connected and the first frames were encoded.
    void connectAndEncode()
    {
        connected_ = true;
        callbacks_.changed();
        callbacks_.frames(epoch_, 3);
    }

private:
    std::string epoch_;
    remote::SharePeerCallbacks callbacks_;
    bool connected_ = false;
    bool released_ = false;
};

} // namespace quenlo::test
