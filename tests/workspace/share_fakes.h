#pragma once
// Stand-ins for the media side of a screen share, as the workspace's share flows see it: a screen
// preparation whose listing and discard the test scripts, a share that records every call and
// closes like the real one (stop callback once, synchronously, then the scripted release), and a
// picker answered by hand.
#include "workspace/workspace_share.h"
#include "workspace/workspace_tasks.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::test {

using workspace::ScreenPick;
using workspace::ScreenPickerView;
using workspace::ScreenShareCallbacks;
using workspace::ScreenSource;
using workspace::ShareConsent;
using workspace::ShareFailure;

inline std::vector<ScreenSource> twoScreens()
{
    return {{"0123456789abcdef0123456789abcdef", "Ekran 1 (2560×1440)"},
            {"fedcba9876543210fedcba9876543210", "Ekran 2 & <b>yan</b>"}};
}

class FakePreparation final : public workspace::ScreenPreparation {
public:
    QCoro::Task<std::vector<ScreenSource>> screens(const ShareConsent& consent) override
    {
        consents.push_back(consent.act());
        if (failListing)
            throw std::runtime_error("capture_busy");
        if (holdListing) {
            auto held = co_await listingGate;
            co_return held;
        }
        co_return list;
    }
    QCoro::Task<bool> discard() override
    {
        ++discards;
        if (gone || handed)
            co_return true;
        requested = true;
        bool ok = true;
        if (!discardAnswers.empty()) {
            ok = discardAnswers.front();
            discardAnswers.pop_front();
        }
        if (ok)
            gone = true;
        co_return ok;
    }
    bool transfer() override
    {
        if (requested || gone || handed)
            return false;
        handed = true;
        return true;
    }
    bool discardRequested() const override { return requested; }
    bool discarded() const override { return gone; }
    bool transferred() const override { return handed; }

    std::vector<ScreenSource> list = twoScreens();
    bool failListing = false;
    bool holdListing = false;
    SharedResult<std::vector<ScreenSource>> listingGate;
    std::deque<bool> discardAnswers;
    std::vector<ShareConsent::Act> consents;
    int discards = 0;
    bool requested = false;
    bool gone = false;
    bool handed = false;
};

class FakeShare final : public workspace::ScreenShareControl {
public:
    FakeShare(std::string epoch, ScreenShareCallbacks callbacks, remote::VideoQuality quality, std::string session,
              std::string source)
        : epoch(std::move(epoch)), cb(std::move(callbacks)), quality(quality), sessionId(std::move(session)),
          sourceId(std::move(source))
    {
    }

    QCoro::Task<bool> start(const ShareConsent& consent) override
    {
        consents.push_back(consent.act());
        ++starts;
        if (refuseStart)
            co_return false;
        if (!startSucceeds) {
            // A failed start leaves the share failed, closing itself.
            failed = ShareFailure{"media", std::nullopt, std::nullopt, std::nullopt};
            workspace::detail::ignoreFailure(closeOnce());
            co_return false;
        }
        sendingNow = true;
        changed();
        co_return true;
    }
    QCoro::Task<bool> close() override
    {
        ++closes;
        if (!closingNow) {
            closingNow = true;
            sendingNow = false;
            if (cb.stop)
                cb.stop(epoch);
            changed();
        }
        co_return releases;
    }
    void receive(const Json& message) override { received.push_back(message); }
    const std::string& session() const override { return sessionId; }
    bool closing() const override { return closingNow; }
    bool sending() const override { return sendingNow; }
    std::optional<ShareFailure> failure() const override { return failed; }
    bool viewerCurrent() const override { return viewer && !closingNow; }
    bool hasGeometry() const override { return geometry; }
    bool controlActive() const override { return control; }
    bool controlCleanupPending() const override { return cleanupPending; }
    QCoro::Task<std::optional<std::string>> grantOwnedControl(SessionGuard&, const ShareConsent& consent) override
    {
        consents.push_back(consent.act());
        ++grants;
        if (holdGrant)
            co_await grantGate;
        if (grantThrows)
            throw std::runtime_error("grant_failed");
        if (grantToken)
            control = true;
        co_return grantToken;
    }
    QCoro::Task<bool> revokeControl() override
    {
        ++revokes;
        control = false;
        co_return true;
    }

    void changed()
    {
        if (cb.changed)
            cb.changed();
    }
    QCoro::Task<void> closeOnce()
    {
        auto closing = close();
        co_await std::move(closing);
    }

    std::string epoch;
    ScreenShareCallbacks cb;
    remote::VideoQuality quality;
    std::string sessionId;
    std::string sourceId;

    bool startSucceeds = true;
    // start answers false without failing (it was closing already).
    bool refuseStart = false;
    std::optional<ShareFailure> failed;
    // What every close answers: whether all of the share's resources were released.
    bool releases = true;
    bool closingNow = false;
    bool sendingNow = false;
    bool viewer = true;
    bool geometry = true;
    bool control = false;
    bool cleanupPending = false;
    std::optional<std::string> grantToken = std::string(48, 'c');
    bool grantThrows = false;
    bool holdGrant = false;
    SharedResult<void> grantGate;
    std::vector<ShareConsent::Act> consents;
    std::vector<Json> received;
    int starts = 0;
    int closes = 0;
    int grants = 0;
    int revokes = 0;
};

class FakePicker final : public workspace::ScreenPickerPort {
public:
    void show(const ScreenPickerView& view, std::function<void(std::optional<ScreenPick>)> answer) override
    {
        if (failShow)
            throw std::runtime_error("no_window");
        views.push_back(view);
        open = true;
        pending = std::move(answer);
    }
    bool topmost() const override { return open; }
    void close() override
    {
        ++closes;
        open = false;
        pending = nullptr;
    }
    void answer(std::optional<ScreenPick> pick)
    {
        auto a = std::move(pending);
        pending = nullptr;
        open = false;
        if (a)
            a(pick);
    }

    std::vector<ScreenPickerView> views;
    std::function<void(std::optional<ScreenPick>)> pending;
    bool open = false;
    bool failShow = false;
    int closes = 0;
};

// A factory over the fakes that keeps what it made.
struct FakeShareMedia {
    std::vector<std::shared_ptr<FakePreparation>> preparations;
    std::vector<std::shared_ptr<FakeShare>> shares;
    std::shared_ptr<FakePicker> picker = std::make_shared<FakePicker>();
    // Adjusts each preparation and share as it is made.
    std::function<void(FakePreparation&)> onPreparation;
    std::function<void(FakeShare&)> onShare;
    bool shareThrows = false;

    workspace::ScreenShareFactory factory()
    {
        workspace::ScreenShareFactory f;
        f.preparation = [this]() {
            auto p = std::make_shared<FakePreparation>();
            if (onPreparation)
                onPreparation(*p);
            preparations.push_back(p);
            return std::static_pointer_cast<workspace::ScreenPreparation>(p);
        };
        f.share = [this](std::shared_ptr<workspace::ScreenPreparation>, std::string epoch, ScreenShareCallbacks cb,
                         remote::VideoQuality quality, std::string session,
                         std::string source) -> std::shared_ptr<workspace::ScreenShareControl> {
            if (shareThrows)
                throw std::invalid_argument("Invalid screen share scope");
            auto s = std::make_shared<FakeShare>(std::move(epoch), std::move(cb), quality, std::move(session),
                                                 std::move(source));
            if (onShare)
                onShare(*s);
            shares.push_back(s);
            return s;
        };
        return f;
    }
};

} // namespace quenlo::test
