#include "workspace/workspace_share.h"

#include "core/random_id.h"
#include "core/protocol/session_guard.h"
#include "help/support_texts.h"
#include "lan/session/lan_host.h"
#include "workspace/workspace_tasks.h"

#include <QTimer>

#include <cctype>

namespace quenlo::workspace {

// The only maker of consents: the flows below and the picker, each at the user act it stands for.
struct ShareConsentIssuer {
    static ShareConsent make(ShareConsent::Act act) { return ShareConsent(act); }
};

const char* controlEndedText(const std::string& reason)
{
    static const std::pair<const char*, const char*> texts[] = {
        {"viewLapsed", sharetext::kControlEndedView},       {"inputLost", sharetext::kControlEndedInput},
        {"screenChanged", sharetext::kControlEndedScreen},  {"expired", sharetext::kControlEndedTime},
        {"inputRefused", sharetext::kControlEndedRefused},  {"phoneReleased", sharetext::kControlEndedPhone},
    };
    for (const auto& [name, text] : texts)
        if (reason == name)
            return text;
    return nullptr;
}

const char* videoQualityLabel(remote::VideoQuality quality)
{
    switch (quality) {
    case remote::VideoQuality::economy:
        return "Tasarruf";
    case remote::VideoQuality::balanced:
        return "Dengeli";
    case remote::VideoQuality::detail:
        return "Ayrıntılı";
    }
    return "Dengeli";
}

const char* videoQualityHint(remote::VideoQuality quality)
{
    switch (quality) {
    case remote::VideoQuality::economy:
        return "Daha az veri, daha düşük akıcılık";
    case remote::VideoQuality::balanced:
        return "Günlük kullanım için dengeli görüntü";
    case remote::VideoQuality::detail:
        return "Daha net görüntü, daha fazla veri";
    }
    return "Günlük kullanım için dengeli görüntü";
}

std::string shareFailureCode(const ShareFailure& failure)
{
    std::string code = "RD-HOST-";
    for (char c : failure.kind)
        code.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    // As the share's own support code: a media failure is not the capture's, whatever it noted.
    if (failure.kind == "media")
        return code;
    if (failure.captureCode)
        code += ":" + *failure.captureCode;
    else if (failure.captureError)
        code += ":" + *failure.captureError;
    return code;
}

// ---- the picker ----

namespace {

// Discards a preparation the picker has to drop: nothing when it went, else the clean-up failure.
QCoro::Task<void> dropPreparation(std::shared_ptr<ScreenPreparation> preparation)
{
    bool discarded = false;
    try {
        auto discarding = preparation->discard();
        discarded = co_await std::move(discarding);
    } catch (...) {
        discarded = false;
    }
    if (!discarded)
        throw ScreenPreparationCleanupException();
}

QCoro::Task<void> listScreens(std::shared_ptr<ScreenPreparation> preparation,
                              SharedResult<std::vector<ScreenSource>> listed)
{
    std::vector<ScreenSource> screens;
    try {
        auto asking = preparation->screens(ShareConsentIssuer::make(ShareConsent::Act::openedPicker));
        screens = co_await std::move(asking);
    } catch (...) {
        screens.clear();
    }
    if (!listed.isDone())
        listed.resolve(std::move(screens));
}

QCoro::Task<void> relayWithdrawal(SharedResult<void> withdrawn, SharedResult<std::optional<ScreenPick>> answer)
{
    co_await withdrawn;
    if (!answer.isDone())
        answer.resolve(std::optional<ScreenPick>());
}

} // namespace

QCoro::Task<std::optional<ScreenShareSelection>> pickSharedScreen(std::function<bool()> mounted,
                                                                  std::string phoneName,
                                                                  std::shared_ptr<ScreenPreparation> preparation,
                                                                  std::shared_ptr<ScreenPickerPort> picker,
                                                                  Clock& clock, SharedResult<void> withdrawn)
{
    std::optional<ScreenShareSelection> none;
    const auto stillMounted = [&mounted] { return !mounted || mounted(); };
    // 1. The screens, within the limit; a failure or the time-out lists none.
    SharedResult<std::vector<ScreenSource>> listed;
    TimerHandle limit = clock.schedule(kScreenListLimitMicros, [listed]() mutable {
        if (!listed.isDone())
            listed.resolve(std::vector<ScreenSource>{});
    });
    detail::ignoreFailure(listScreens(preparation, listed));
    const std::vector<ScreenSource> screens = co_await listed;
    limit.cancel();
    // 2.
    if (!stillMounted() || preparation->spent() || withdrawn.isDone() || !picker) {
        auto dropping = dropPreparation(preparation);
        co_await std::move(dropping);
        co_return none;
    }
    // 3. The dialog, starting at balanced.
    SharedResult<std::optional<ScreenPick>> answer;
    ScreenPickerView view{phoneName, screens, remote::VideoQuality::balanced};
    std::exception_ptr showFailure;
    try {
        picker->show(view, [answer](std::optional<ScreenPick> pick) mutable {
            if (!answer.isDone())
                answer.resolve(pick);
        });
    } catch (...) {
        showFailure = std::current_exception();
    }
    if (showFailure) {
        auto dropping = dropPreparation(preparation);
        co_await std::move(dropping);
        std::rethrow_exception(showFailure);
    }
    detail::ignoreFailure(relayWithdrawal(withdrawn, answer));
    const std::optional<ScreenPick> pick = co_await answer;
    // However it ended, the picker leaves the screen (after an answer this only tidies up).
    try {
        picker->close();
    } catch (...) {
    }
    // A selection counts only for a screen that was listed, while the screen is there and the
    // preparation is still the picker's.
    if (pick && pick->index < screens.size() && stillMounted() && !preparation->spent() && !withdrawn.isDone())
        co_return ScreenShareSelection{screens[pick->index], pick->quality, preparation,
                                       ShareConsentIssuer::make(ShareConsent::Act::choseScreen)};
    auto dropping = dropPreparation(preparation);
    co_await std::move(dropping);
    co_return none;
}

// ---- the flows ----

WorkspaceShareFlows::WorkspaceShareFlows(WorkspaceShareServices services)
    : services_(std::move(services)), clock_(services_.clock ? *services_.clock : systemClock())
{
}

bool WorkspaceShareFlows::live() const
{
    return !(services_.disposed && services_.disposed());
}

bool WorkspaceShareFlows::mounted() const
{
    return live() && (!services_.mounted || services_.mounted());
}

bool WorkspaceShareFlows::exiting() const
{
    return services_.exiting && services_.exiting();
}

lan::LanHost* WorkspaceShareFlows::currentHost() const
{
    return services_.host ? services_.host() : nullptr;
}

void WorkspaceShareFlows::videoChanged()
{
    if (mounted() && services_.redraw)
        services_.redraw();
}

bool WorkspaceShareFlows::canShareVideo(lan::LanHost* host, const std::string& session) const
{
    // 1.-3.
    if (!available() || !host || exiting() || !host->listening() || host->inputPaused())
        return false;
    // 4.
    if (!host->remoteSignalsReady(session))
        return false;
    // 5. Only a phone of the computer's own account; a game guest never gets a share.
    const std::string own = services_.accountUid ? services_.accountUid() : std::string();
    if (own.empty())
        return false;
    for (const auto& control : host->guard().sessions())
        if (control->id() == session && control->accountUid() == own)
            return true;
    return false;
}

ScreenShareCallbacks WorkspaceShareFlows::callbacks(lan::LanHost* host, std::string session, std::string epoch,
                                                    std::shared_ptr<std::weak_ptr<ScreenShareControl>> slot)
{
    std::weak_ptr<WorkspaceShareFlows> weak = weak_from_this();
    ScreenShareCallbacks cb;
    cb.changed = [weak]() {
        if (auto self = weak.lock())
            self->videoChanged();
    };
    cb.stop = [weak, host, session, slot](const std::string& epoch) {
        auto self = weak.lock();
        if (!self)
            return;
        // The binding belongs to the session host the share was made on; a newer host never had it.
        if (lan::LanHost* current = self->currentHost(); current && current == host)
            current->revokeRemoteSignals(session, epoch);
        std::weak_ptr<ScreenShareControl> share = *slot;
        QTimer::singleShot(0, [weak, share]() {
            auto flows = weak.lock();
            auto stopped = share.lock();
            if (flows && stopped)
                detail::ignoreFailure(flows->stopHostVideo(stopped));
        });
    };
    cb.send = [weak, host, session, epoch](const Json& message) {
        auto self = weak.lock();
        if (!self)
            return false;
        lan::LanHost* current = self->currentHost();
        if (!current || current != host)
            return false;
        return current->sendRemoteSignal(session, epoch, message);
    };
    return cb;
}

QCoro::Task<void> WorkspaceShareFlows::shareScreen(lan::LanHost* host, std::string session, std::string phoneName)
{
    auto self = shared_from_this();
    // 1.
    if (preparingShare_ || preparation_ || hostShare_ || !canShareVideo(host, session))
        co_return;
    // 2.
    preparingShare_ = true;
    videoMessage_.reset();
    videoMessageValues_.clear();
    videoChanged();
    // 3.
    std::shared_ptr<ScreenPreparation> owner;
    try {
        owner = services_.factory.preparation();
    } catch (...) {
        owner.reset();
    }
    if (!owner) {
        if (live())
            videoMessage_ = sharetext::kOpenFailed;
        preparingShare_ = false;
        videoChanged();
        co_return;
    }
    preparation_ = owner;
    // 4.-9.
    try {
        auto running = runShare(host, session, phoneName, owner);
        co_await std::move(running);
    } catch (const ScreenPreparationCleanupException&) {
        // The panel's "Tekrar dene" is the message.
    } catch (...) {
        if (live()) {
            videoMessage_ = sharetext::kOpenFailed;
            videoMessageValues_.clear();
        }
    }
    // 10.
    if (preparation_ == owner) {
        auto stopping = stopScreenPreparation();
        co_await std::move(stopping);
    }
    preparingShare_ = false;
    videoChanged();
}

QCoro::Task<void> WorkspaceShareFlows::runShare(lan::LanHost* host, std::string session, std::string phoneName,
                                                std::shared_ptr<ScreenPreparation> owner)
{
    // 4.
    SharedResult<void> withdrawn;
    if (pickersWithdrawn_)
        withdrawn.resolve();
    pickerRuns_.push_back(withdrawn);
    std::optional<ScreenShareSelection> selection;
    std::exception_ptr pickFailure;
    try {
        auto picking = pickSharedScreen([this] { return mounted(); }, phoneName, owner, services_.picker, clock_,
                                        withdrawn);
        selection = co_await std::move(picking);
    } catch (...) {
        pickFailure = std::current_exception();
    }
    // The run is over: its withdrawal wait ends now rather than at the workspace's disposal.
    std::erase_if(pickerRuns_, [&withdrawn](const SharedResult<void>& run) { return run.sameAs(withdrawn); });
    withdrawn.resolve();
    if (pickFailure)
        std::rethrow_exception(pickFailure);
    // 5.
    if (!selection || owner->spent() || !mounted() || currentHost() != host || !canShareVideo(host, session))
        co_return;
    // 6.
    const std::string epoch = services_.epochs ? services_.epochs() : randomId();
    if (!host->grantRemoteSignals(session, epoch))
        co_return;
    // 7.
    auto slot = std::make_shared<std::weak_ptr<ScreenShareControl>>();
    std::shared_ptr<ScreenShareControl> share;
    try {
        share = services_.factory.share(owner, epoch, callbacks(host, session, epoch, slot), selection->quality,
                                        session, selection->source.id);
    } catch (...) {
        // No share will ever stop this binding: take it back before passing the failure on.
        host->revokeRemoteSignals(session, epoch);
        throw;
    }
    if (!share) {
        host->revokeRemoteSignals(session, epoch);
        throw std::runtime_error("screen_share_unavailable");
    }
    *slot = share;
    // 8.
    if (owner->transfer()) {
        hostShare_ = share;
        preparation_.reset();
        videoChanged();
        auto starting = share->start(selection->consent);
        const bool started = co_await std::move(starting);
        if (!started && live()) {
            videoMessage_ = sharetext::kStartRefused;
            videoMessageValues_.clear();
        }
    } else {
        auto closing = share->close();
        co_await std::move(closing);
    }
}

QCoro::Task<bool> WorkspaceShareFlows::stopScreenPreparation()
{
    auto self = shared_from_this();
    // 1.
    const std::shared_ptr<ScreenPreparation> owner = preparation_;
    if (!owner)
        co_return true;
    // 2.
    bool discarded = false;
    try {
        auto discarding = owner->discard();
        discarded = co_await std::move(discarding);
    } catch (...) {
        discarded = false;
    }
    if (discarded && preparation_ == owner)
        preparation_.reset();
    // 3.
    videoChanged();
    co_return discarded;
}

QCoro::Task<void> WorkspaceShareFlows::stopHostVideo(std::shared_ptr<ScreenShareControl> share, bool reportFailure)
{
    auto self = shared_from_this();
    if (!share)
        co_return;
    // 1.
    bool released = false;
    try {
        auto closing = share->close();
        released = co_await std::move(closing);
    } catch (...) {
        released = false;
    }
    // 2.
    if (hostShare_ == share) {
        if (released) {
            if (const std::optional<ShareFailure> failure = share->failure(); failure && reportFailure) {
                videoMessageValues_.clear();
                if (failure->peer) {
                    videoMessage_ = std::string(help::remoteConnectionHelp(failure->peer));
                } else {
                    videoMessage_ = sharetext::kShareFailed;
                    videoMessageValues_["code"] = shareFailureCode(*failure);
                }
            }
            hostShare_.reset();
        } else {
            videoMessage_ = sharetext::kReleaseFailed;
            videoMessageValues_.clear();
        }
    }
    // 3.
    videoChanged();
}

bool WorkspaceShareFlows::canGrant(const ScreenShareControl& share) const
{
    if (!mounted() || exiting() || grantingControl_ || (services_.busy && services_.busy())
        || (services_.pageOpen && services_.pageOpen()))
        return false;
    lan::LanHost* host = currentHost();
    if (!host || !host->listening() || host->inputPaused())
        return false;
    if (hostShare_.get() != &share || share.closing() || !share.viewerCurrent() || !share.hasGeometry()
        || !share.grantable())
        return false;
    SessionGuard& guard = host->guard();
    if (guard.inputOwner())
        return false;
    if (const auto lease = guard.externalLease(); lease && !lease->released())
        return false;
    // Drops an expired reservation first.
    return !guard.controlReservation();
}

QCoro::Task<void> WorkspaceShareFlows::grantHostVideoControl(std::shared_ptr<ScreenShareControl> share)
{
    auto self = shared_from_this();
    // 1.
    if (!share || !canGrant(*share))
        co_return;
    lan::LanHost* host = currentHost();
    // 2.
    grantingControl_ = true;
    videoChanged();
    // 3.
    bool refused = true;
    try {
        auto granting = share->grantOwnedControl(host->guard(), ShareConsentIssuer::make(ShareConsent::Act::allowedControl));
        const std::optional<std::string> token = co_await std::move(granting);
        // 4.
        refused = !token || !mounted() || hostShare_ != share || currentHost() != host;
    } catch (...) {
        refused = true;
    }
    if (refused) {
        try {
            auto revoking = share->revokeControl();
            co_await std::move(revoking);
        } catch (...) {
        }
        if (mounted()) {
            videoMessage_ = sharetext::kGrantFailed;
            videoMessageValues_.clear();
        }
    }
    // 5.
    grantingControl_ = false;
    videoChanged();
}

QCoro::Task<void> WorkspaceShareFlows::revokeControl(std::shared_ptr<ScreenShareControl> share)
{
    auto self = shared_from_this();
    if (!share)
        co_return;
    try {
        auto revoking = share->revokeControl();
        co_await std::move(revoking);
    } catch (...) {
    }
    videoChanged();
}

QCoro::Task<void> WorkspaceShareFlows::stopControlForTransition(lan::LanHost* host)
{
    auto self = shared_from_this();
    // 1.
    auto stoppingPreparation = stopScreenPreparation();
    const bool prepared = co_await std::move(stoppingPreparation);
    // 2.
    if (const auto share = hostShare_) {
        auto stopping = stopHostVideo(share);
        co_await std::move(stopping);
    }
    // 3.
    if (host) {
        auto stopping = host->stop();
        co_await std::move(stopping);
    }
    // 4.
    if (!prepared || hostShare_)
        throw lan::HostInputCleanupPending();
}

void WorkspaceShareFlows::dispose()
{
    pickersWithdrawn_ = true;
    const auto openRuns = pickerRuns_;
    for (auto run : openRuns)
        run.resolve();
    if (preparation_) {
        auto stopping = stopScreenPreparation();
        detail::ignoreFailure([](QCoro::Task<bool> task) -> QCoro::Task<void> { co_await std::move(task); }(
            std::move(stopping)));
    }
    if (hostShare_)
        detail::ignoreFailure(stopHostVideo(hostShare_));
}

void WorkspaceShareFlows::deliverSignal(const std::string& session, const Json& message)
{
    // A message for any other phone than the share's is dropped; a phone never starts anything.
    if (!hostShare_ || hostShare_->session() != session)
        return;
    try {
        hostShare_->receive(message);
    } catch (...) {
    }
}

void WorkspaceShareFlows::signalsEnded(const std::string& session)
{
    if (!hostShare_ || hostShare_->session() != session)
        return;
    // The share hears of it now, while the session host is still ending the phone: the desktop
    // input lent to that phone is taken back right after this returns, and the control notice of
    // that take-back has no line left to go out on. Told only on the later turn, the share took
    // that failed send for a media failure of its own although the phone had only quit.
    try {
        hostShare_->signalsEnded();
    } catch (...) {
    }
    // Pausing phone input ends every phone's signalling on purpose: the share then ends like a stop,
    // and the failure its ending signalling leaves on it is not the user's news.
    lan::LanHost* host = currentHost();
    const bool paused = host && host->inputPaused();
    std::weak_ptr<WorkspaceShareFlows> weak = weak_from_this();
    std::weak_ptr<ScreenShareControl> share = hostShare_;
    QTimer::singleShot(0, [weak, share, paused]() {
        auto flows = weak.lock();
        auto stopped = share.lock();
        if (flows && stopped)
            detail::ignoreFailure(flows->stopHostVideo(stopped, !paused));
    });
}

} // namespace quenlo::workspace
