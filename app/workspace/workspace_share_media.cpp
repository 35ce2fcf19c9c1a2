#include "workspace/workspace_share_media.h"

#include "remote/host_screen_share.h"
#include "remote/host_share_parts.h"
#include "remote/screen_capture_controller.h"
#include "workspace/workspace_tasks.h"

#include <stdexcept>

namespace quenlo::workspace {

namespace {

// The preparation owner of one capture client.
class OwnedPreparation final : public ScreenPreparation {
public:
    explicit OwnedPreparation(std::shared_ptr<remote::WindowsScopedCaptureBackend> backend)
        : backend_(std::move(backend)), owner_(backend_)
    {
    }

    QCoro::Task<std::vector<ScreenSource>> screens(const ShareConsent& consent) override
    {
        // The host program prepares screens only because the user opened the picker.
        if (consent.act() != ShareConsent::Act::openedPicker)
            throw std::invalid_argument("screen_picker_consent_required");
        auto backend = backend_;
        auto listing = backend->screens();
        const std::vector<remote::ScreenSource> listed = co_await std::move(listing);
        std::vector<ScreenSource> screens;
        for (const auto& source : listed)
            screens.push_back(ScreenSource{source.id, source.name});
        co_return screens;
    }
    QCoro::Task<bool> discard() override
    {
        SharedResult<bool> discarding = owner_.discard();
        co_return co_await discarding;
    }
    bool transfer() override { return owner_.transfer(); }
    bool discardRequested() const override { return owner_.discarding(); }
    bool discarded() const override { return owner_.discarded(); }
    bool transferred() const override { return owner_.transferred(); }

    const std::shared_ptr<remote::WindowsScopedCaptureBackend>& backend() const { return backend_; }

private:
    std::shared_ptr<remote::WindowsScopedCaptureBackend> backend_;
    remote::ScreenPreparationOwner owner_;
};

// A host screen share as the flows and the cards read it.
class HostShareControl final : public ScreenShareControl {
public:
    explicit HostShareControl(std::shared_ptr<remote::HostScreenShare> share) : share_(std::move(share)) {}

    QCoro::Task<bool> start(const ShareConsent& consent) override
    {
        // Capture starts only for a screen the user chose.
        if (consent.act() != ShareConsent::Act::choseScreen)
            co_return false;
        auto share = share_;
        SharedResult<bool> starting = share->start();
        co_return co_await starting;
    }
    QCoro::Task<bool> close() override
    {
        auto share = share_;
        SharedResult<bool> closing = share->close();
        co_return co_await closing;
    }
    void receive(const Json& message) override
    {
        detail::ignoreFailure([](std::shared_ptr<remote::HostScreenShare> share, Json message) -> QCoro::Task<void> {
            auto receiving = share->receive(std::move(message));
            co_await std::move(receiving);
        }(share_, message));
    }
    void signalsEnded() override { share_->signalsEnded(); }
    const std::string& session() const override { return share_->session(); }
    bool closing() const override { return share_->closing(); }
    bool sending() const override { return share_->state() == remote::HostShareState::sending; }
    std::optional<ShareFailure> failure() const override
    {
        const auto error = share_->failure();
        if (!error)
            return std::nullopt;
        return ShareFailure{std::string(remote::hostShareErrorName(*error)), share_->peerFailure(),
                            share_->capture().failureCode(), share_->capture().failureName()};
    }
    bool viewerCurrent() const override { return share_->viewerCurrent(); }
    bool hasGeometry() const override { return share_->geometry() != nullptr; }
    bool grantable() const override { return share_->canGrantControl(); }
    bool controlActive() const override { return share_->remainingInputLifetime().has_value(); }
    bool controlCleanupPending() const override { return share_->controlCleanupPending(); }
    std::optional<std::string> controlEndReason() const override
    {
        const auto reason = share_->controlEndReason();
        if (!reason)
            return std::nullopt;
        return std::string(remote::controlEndReasonName(*reason));
    }
    QCoro::Task<std::optional<std::string>> grantOwnedControl(SessionGuard& guard, const ShareConsent& consent) override
    {
        std::optional<std::string> token;
        // Control is lent only after the user allowed it in the control card's question.
        if (consent.act() != ShareConsent::Act::allowedControl)
            co_return token;
        auto share = share_;
        auto granting = share->grantOwnedControl(guard);
        token = co_await std::move(granting);
        co_return token;
    }
    QCoro::Task<bool> revokeControl() override { co_return share_->revokeControl(); }

private:
    std::shared_ptr<remote::HostScreenShare> share_;
};

} // namespace

std::shared_ptr<ScreenShareControl> hostShareControl(std::shared_ptr<remote::HostScreenShare> share)
{
    return std::make_shared<HostShareControl>(std::move(share));
}

ScreenShareFactory screenShareFactory(ScreenShareMedia media)
{
    ScreenShareFactory factory;
    if (!media.messenger)
        return factory;
    Clock* clock = media.clock ? media.clock : &systemClock();
    factory.preparation = [media, clock]() -> std::shared_ptr<ScreenPreparation> {
        return std::make_shared<OwnedPreparation>(
            remote::WindowsScopedCaptureBackend::create(*media.messenger, *clock, media.webrtc));
    };
    factory.share = [clock](std::shared_ptr<ScreenPreparation> preparation, std::string epoch,
                            ScreenShareCallbacks callbacks, remote::VideoQuality quality, std::string session,
                            std::string sourceId) -> std::shared_ptr<ScreenShareControl> {
        auto owned = std::dynamic_pointer_cast<OwnedPreparation>(preparation);
        if (!owned)
            throw std::invalid_argument("screen_preparation_foreign");
        std::shared_ptr<remote::HostScreenShare> share = remote::makeHostScreenShare(
            owned->backend(), std::move(epoch), std::move(callbacks.changed), std::move(callbacks.stop), quality,
            std::move(callbacks.send), std::move(session), std::move(sourceId), *clock);
        return hostShareControl(std::move(share));
    };
    return factory;
}

} // namespace quenlo::workspace
