#include "files/local_file_session.h"

#include "core/errors.h"
#include "core/single_flight.h"

namespace quenlo::files {

const char* localFileStopReasonName(LocalFileStopReason reason)
{
    switch (reason) {
    case LocalFileStopReason::cancelled:
        return "cancelled";
    case LocalFileStopReason::routeLost:
        return "routeLost";
    case LocalFileStopReason::pairLost:
        return "pairLost";
    }
    return "cancelled";
}

LocalFileSession::LocalFileSession(std::string session, std::string epoch, std::string phoneFingerprint,
                                   std::string localAddress, std::string peerAddress,
                                   std::shared_ptr<LocalWifiRouteProbe> probe, std::function<bool()> pairCheck,
                                   LocalFileStopHandler onStop, Clock& clock)
    : session_(std::move(session)), epoch_(std::move(epoch)), phoneFingerprint_(std::move(phoneFingerprint)),
      localAddress_(std::move(localAddress)), peerAddress_(std::move(peerAddress)), probe_(std::move(probe)),
      pairCheck_(std::move(pairCheck)), onStop_(std::move(onStop)), clock_(clock), startedAt_(clock.nowMicros())
{
}

LocalFileSession::~LocalFileSession()
{
    *alive_ = false;
}

bool LocalFileSession::pairOk()
{
    try {
        return pairCheck_ && pairCheck_();
    } catch (...) {
        return false;
    }
}

void LocalFileSession::stopLater(LocalFileStopReason reason)
{
    auto closing = close(reason);
    (void)closing;
}

bool LocalFileSession::eligible()
{
    if (stopped_)
        return false;
    if (!pairOk()) {
        stopLater(LocalFileStopReason::pairLost);
        return false;
    }
    std::optional<LocalWifiRoute> current;
    try {
        current = probe_ ? probe_->current() : std::nullopt;
    } catch (...) {
        current.reset();
    }
    if (!current || !route_ || !(*current == *route_)) {
        stopLater(LocalFileStopReason::routeLost);
        return false;
    }
    return true;
}

SharedResult<bool> LocalFileSession::start()
{
    if (stopped_)
        return SharedResult<bool>::resolved(false);
    if (starting_)
        return *starting_;
    if (admission_)
        return SharedResult<bool>::resolved(eligible());
    return startSingleFlight(starting_, [this](SharedResult<bool> result) { return runStart(result); });
}

QCoro::Task<void> LocalFileSession::runStart(SharedResult<bool> result)
{
    auto self = shared_from_this();
    bool ok = false;
    try {
        if (!pairOk()) {
            stopLater(LocalFileStopReason::pairLost);
        } else {
            auto probing = probe_->probe(localAddress_, peerAddress_);
            const auto found = co_await std::move(probing);
            const auto current = probe_->current();
            if (stopped_ || !pairOk() || !found || !current || !(*current == *found)) {
                stopLater(pairOk() ? LocalFileStopReason::routeLost : LocalFileStopReason::pairLost);
            } else {
                route_ = found;
                std::weak_ptr<LocalFileSession> weak = self;
                auto binding = std::make_shared<LocalFileBinding>(session_, epoch_, phoneFingerprint_, [weak] {
                    auto s = weak.lock();
                    return s && s->eligible();
                });
                Clock* clock = &clock_;
                const std::int64_t start = startedAt_;
                admission_ = std::make_shared<LocalFileAdmission>(binding,
                                                                  [clock, start] { return clock->nowMicros() - start; });
                refreshTimer_ = clock_.every(kRouteRefreshMicros, [weak] {
                    auto s = weak.lock();
                    if (s && !s->refreshing_ && !s->stopped_ && s->eligible()) {
                        auto running = s->refresh();
                        (void)running;
                    }
                });
                ok = true;
            }
        }
    } catch (...) {
        stopLater(LocalFileStopReason::routeLost);
        ok = false;
    }
    starting_.reset();
    result.resolve(ok);
}

QCoro::Task<void> LocalFileSession::refresh()
{
    auto self = shared_from_this();
    refreshing_ = true;
    try {
        auto probing = probe_->probe(localAddress_, peerAddress_);
        const auto found = co_await std::move(probing);
        if (!stopped_) {
            const auto current = probe_->current();
            if (!pairOk())
                stopLater(LocalFileStopReason::pairLost);
            else if (!found || !(*found == *route_) || !current || !(*current == *route_))
                stopLater(LocalFileStopReason::routeLost);
        }
    } catch (...) {
        stopLater(LocalFileStopReason::routeLost);
    }
    refreshing_ = false;
}

SharedResult<bool> LocalFileSession::close(LocalFileStopReason reason)
{
    stopped_ = true;
    refreshTimer_.cancel();
    try {
        if (probe_)
            probe_->invalidate();
    } catch (...) {
    }
    if (cleaned_)
        return SharedResult<bool>::resolved(true);
    if (closing_)
        return *closing_;
    if (!reason_)
        reason_ = reason;
    return startSingleFlight(closing_, [this](SharedResult<bool> result) { return runClose(result); });
}

QCoro::Task<void> LocalFileSession::runClose(SharedResult<bool> result)
{
    auto self = shared_from_this();
    bool reported = stopReported_;
    if (!reported && onStop_) {
        try {
            auto stopping = onStop_(*reason_);
            reported = co_await std::move(stopping);
        } catch (...) {
            reported = false;
        }
        stopReported_ = reported;
    } else if (!onStop_) {
        reported = stopReported_ = true;
    }
    bool admissionClosed = true;
    if (admission_) {
        try {
            auto closing = admission_->close();
            admissionClosed = co_await std::move(closing);
        } catch (...) {
            admissionClosed = false;
        }
    }
    cleaned_ = reported && admissionClosed;
    closing_.reset();
    result.resolve(cleaned_);
}

FilePairIdentity::FilePairIdentity(std::function<bool()> pairCheck, lan::VerifiedDevicePeer phone,
                                   lan::HostIdentity host, Clock& clock)
    : pairCheck_(std::move(pairCheck)), phone_(std::move(phone)), host_(std::move(host)), clock_(clock)
{
}

std::shared_ptr<FilePairIdentity> FilePairIdentity::make(std::function<bool()> pairCheck,
                                                         const std::string& accountScope, lan::VerifiedDevicePeer phone,
                                                         lan::HostIdentity host, const std::string& ownerUid,
                                                         Clock& clock)
{
    try {
        if (phone.context.scope() != accountScope || phone.context.uid() != ownerUid
            || phone.context.hostFingerprint() != host.fingerprint())
            return nullptr;
        std::shared_ptr<FilePairIdentity> pair(new FilePairIdentity(std::move(pairCheck), std::move(phone),
                                                                    std::move(host), clock));
        return pair->current() ? pair : nullptr;
    } catch (...) {
        return nullptr;
    }
}

bool FilePairIdentity::current()
{
    if (invalidated_)
        return false;
    bool ok = false;
    try {
        const std::int64_t now = clock_.wallMillis();
        ok = pairCheck_ && pairCheck_() && now >= phone_.verifiedAt && now < phone_.certificateExpires
            && now >= host_.validFrom() && now < host_.validUntil();
    } catch (...) {
        ok = false;
    }
    if (!ok)
        invalidated_ = true;
    return ok;
}

std::shared_ptr<LocalFileSession> FilePairIdentity::createSession(std::string epoch, std::string localAddress,
                                                                  std::string peerAddress,
                                                                  std::shared_ptr<LocalWifiRouteProbe> probe,
                                                                  std::string sessionId, LocalFileStopHandler onStop)
{
    if (!current())
        throw StateError("file_pair_unavailable");
    std::weak_ptr<FilePairIdentity> weak = weak_from_this();
    return std::make_shared<LocalFileSession>(
        std::move(sessionId), std::move(epoch), phone_.context.phoneFingerprint(), std::move(localAddress),
        std::move(peerAddress), std::move(probe),
        [weak] {
            auto self = weak.lock();
            return self && self->current();
        },
        std::move(onStop), clock_);
}

QCoro::Task<std::shared_ptr<PreparedFileControl>> FilePairIdentity::prepareControl(
    std::function<std::shared_ptr<FileControlChannel>(std::shared_ptr<LocalFileBinding>)> attach,
    std::string localAddress, std::string peerAddress, std::shared_ptr<LocalWifiRouteProbe> probe,
    FileControlScope scope, LocalFileStopHandler onStop)
{
    auto self = shared_from_this();
    // The session's stop first closes the channel, then runs the caller's clean-up.
    auto prepared = std::make_shared<std::weak_ptr<PreparedFileControl>>();
    LocalFileStopHandler wrapped = [prepared, onStop](LocalFileStopReason reason) -> QCoro::Task<bool> {
        if (auto control = prepared->lock())
            if (auto channel = control->channel())
                channel->close();
        if (!onStop)
            co_return true;
        auto stopping = onStop(reason);
        co_return co_await std::move(stopping);
    };
    std::shared_ptr<PreparedFileControl> control;
    try {
        auto session =
            createSession(scope.epoch(), std::move(localAddress), std::move(peerAddress), std::move(probe),
                          scope.session(), wrapped);
        control = std::make_shared<PreparedFileControl>(self, session);
        *prepared = control;
        SharedResult<bool> starting = session->start();
        const bool started = co_await starting;
        if (started && current() && !session->stopped() && session->admission()) {
            auto channel = attach ? attach(session->admission()->binding()) : nullptr;
            if (channel && current() && !session->stopped()) {
                control->setChannel(std::move(channel));
                co_return control;
            }
        }
    } catch (...) {
    }
    if (!control)
        co_return std::shared_ptr<PreparedFileControl>();
    bool released = false;
    try {
        auto closing = control->close();
        released = co_await std::move(closing);
    } catch (...) {
        released = false;
    }
    if (released)
        co_return std::shared_ptr<PreparedFileControl>();
    co_return control;
}

bool PreparedFileControl::ready()
{
    return channel_ && channel_->available() && session_ && !session_->stopped() && pair_ && pair_->current();
}

QCoro::Task<bool> PreparedFileControl::close()
{
    if (channel_) {
        channel_->close();
        channel_.reset();
    }
    if (!session_)
        co_return true;
    std::shared_ptr<LocalFileSession> session = session_;
    SharedResult<bool> closing = session->close(LocalFileStopReason::cancelled);
    co_return co_await closing;
}

} // namespace quenlo::files
