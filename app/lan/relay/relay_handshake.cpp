#include "lan/relay/relay_handshake.h"

#include "core/errors.h"
#include "core/random_id.h"
#include "core/text.h"
#include "lan/identity/connection_account_lease.h"
#include "lan/relay/relay_wait.h"

#include <algorithm>

namespace quenlo::lan {

namespace {
// Stands in for the token while a challenge is only being checked.
const std::string kPlaceholderToken = "placeholder";

// The challenge's four keys in its own order, with "kind" saying the answer is deferred.
Json deferralOf(const Json& challenge)
{
    Json deferral = Json::object();
    for (auto it = challenge.begin(); it != challenge.end(); ++it)
        deferral[it.key()] = it.key() == "kind" ? Json("account_renew_deferred") : it.value();
    return deferral;
}
} // namespace

std::shared_ptr<RelayHandshake> RelayHandshake::create(Clock& clock, std::shared_ptr<RelayByteChannel> channel,
                                                       std::shared_ptr<FramedRelayChannel> framed, std::string roomId,
                                                       std::string ownerUid, RelayAccountProvider provider)
{
    std::shared_ptr<RelayHandshake> handshake(new RelayHandshake(clock, std::move(channel), std::move(framed),
                                                                 std::move(roomId), std::move(ownerUid),
                                                                 std::move(provider)));
    handshake->attach();
    return handshake;
}

RelayHandshake::RelayHandshake(Clock& clock, std::shared_ptr<RelayByteChannel> channel,
                               std::shared_ptr<FramedRelayChannel> framed, std::string roomId, std::string ownerUid,
                               RelayAccountProvider provider)
    : clock_(clock), channel_(std::move(channel)), framed_(std::move(framed)), roomId_(std::move(roomId)),
      ownerUid_(std::move(ownerUid)), provider_(framed_ ? std::move(provider) : RelayAccountProvider{})
{
}

RelayHandshake::~RelayHandshake()
{
    renewalTimer_.cancel();
    if (!closed_) {
        closed_ = true;
        channel_->destroy();
        joined_.resolve(false);
        paired_.resolve(false);
    }
}

void RelayHandshake::attach()
{
    std::weak_ptr<RelayHandshake> weak = weak_from_this();
    auto closeIt = [weak]() {
        if (auto self = weak.lock())
            self->close();
    };
    auto closeOnError = [weak](std::exception_ptr) {
        if (auto self = weak.lock())
            self->close();
    };
    if (!framed_) {
        channel_->incoming().listen(
            [weak](QByteArray chunk) {
                if (auto self = weak.lock())
                    self->onLines(std::move(chunk));
            },
            closeOnError, closeIt);
        return;
    }
    // Tunnel data waits in the framed channel (within its inbound limits) until the tunnel takes
    // the subscription over.
    framed_->incoming().listen([](QByteArray) {}, closeOnError, closeIt);
    framed_->incoming().pause();
    framed_->controls().listen(
        [weak](RelayControlMessage control) {
            if (auto self = weak.lock())
                self->onControl(std::move(control));
        },
        closeOnError, closeIt);
}

void RelayHandshake::onLines(QByteArray chunk)
{
    if (closed_)
        return;
    auto self = shared_from_this();
    lineBuffer_.append(chunk);
    Outcome outcome;
    try {
        while (!closed_ && !pairedSeen_) {
            const qsizetype end = lineBuffer_.indexOf('\n');
            if (end < 0) {
                if (lineBuffer_.size() > kRelayLineLimit)
                    throw FormatError("relay_line_too_long");
                break;
            }
            if (end > kRelayLineLimit)
                throw FormatError("relay_line_too_long");
            const std::string text(lineBuffer_.constData(), static_cast<std::size_t>(end));
            lineBuffer_.remove(0, end + 1);
            if (!isValidUtf8(text))
                throw FormatError("invalid_relay_message");
            handleMessage(parseJsonStrict(text), outcome);
        }
    } catch (...) {
        // The lines handled before the bad one count, however the bytes were cut into chunks:
        // a "waiting" that arrived together with a bad line still acknowledged the room.
        settle(outcome);
        close();
        return;
    }
    settle(outcome);
}

void RelayHandshake::onControl(RelayControlMessage control)
{
    if (closed_)
        return;
    auto self = shared_from_this();
    Outcome outcome;
    try {
        if (pairedSeen_ && renewalEpoch_)
            handleRenewal(control.message);
        else
            handleMessage(control.message, outcome);
    } catch (...) {
        close();
        return;
    }
    settle(outcome);
}

void RelayHandshake::settle(const Outcome& outcome)
{
    // Signals complete after the message has been fully handled: their waiters resume inline.
    if (outcome.joined && !closed_)
        joined_.resolve(true);
    if (outcome.paired && !closed_)
        paired_.resolve(true);
}

void RelayHandshake::handleMessage(const Json& message, Outcome& outcome)
{
    if (!message.is_object())
        throw FormatError("invalid_relay_message");
    const auto kind = jsonString(message, "kind");
    if (hasExactKeys(message, {"kind"}) && kind == "waiting" && !joinedSeen_) {
        joinedSeen_ = true;
        outcome.joined = true;
        return;
    }
    if (kind != "paired" || pairedSeen_)
        throw FormatError("unexpected_relay_message");
    if (message.size() == 2) {
        const auto epoch = jsonString(message, "accountRenewalEpoch");
        if (!provider_ || !epoch || !isRandomId(*epoch))
            throw FormatError("unexpected_relay_message");
        renewalEpoch_ = *epoch;
    } else if (message.size() != 1) {
        throw FormatError("unexpected_relay_message");
    }
    if (!subscription().isPaused())
        subscription().pause();
    pairedSeen_ = true;
    outcome.paired = true;
}

void RelayHandshake::handleRenewal(const Json& message)
{
    if (jsonString(message, "kind") == "account_renew_result") {
        const bool matches = answered_ && pendingNonce_
            && hasExactKeys(message, {"kind", "session", "epoch", "nonce", "accepted"})
            && jsonString(message, "session") == roomId_ && jsonString(message, "epoch") == *renewalEpoch_
            && jsonString(message, "nonce") == *pendingNonce_ && message["accepted"].is_boolean();
        if (!matches)
            throw FormatError("invalid_relay_renewal_result");
        // Accepted or not, the renewal is over; the relay decides what a refusal means for the room.
        pendingNonce_.reset();
        answered_ = false;
        renewalTimer_.cancel();
        return;
    }
    const Json checked = AccountRenewalExchange::response(message, *renewalEpoch_, roomId_, kPlaceholderToken);
    std::string nonce = checked["nonce"].get<std::string>();
    if (pendingNonce_ || std::find(noncesSeen_.begin(), noncesSeen_.end(), nonce) != noncesSeen_.end())
        throw FormatError("duplicate_relay_renewal");
    noncesSeen_.push_back(nonce);
    while (noncesSeen_.size() > kRelayNoncesRemembered)
        noncesSeen_.pop_front();
    pendingNonce_ = nonce;
    answered_ = false;
    std::weak_ptr<RelayHandshake> weak = weak_from_this();
    renewalTimer_ = clock_.schedule(kRelayRenewalResultMicros, [weak]() {
        if (auto self = weak.lock())
            self->close();
    });
    answerRenewal(shared_from_this(), message, std::move(nonce));
}

QCoro::Task<void> RelayHandshake::answerRenewal(std::shared_ptr<RelayHandshake> self, Json challenge, std::string nonce)
{
    std::optional<AccountSession> account;
    bool defer = false;
    try {
        auto fetch = self->provider_();
        auto bounded = boundedRelayWait<AccountSession>(std::move(fetch), self->clock_, kRelayRenewalProviderMicros,
                                                      "relay_renewal_provider_timeout");
        account = co_await std::move(bounded);
    } catch (const RelayTimeout&) {
        defer = true;
    } catch (const QuenloError& e) {
        defer = e.code() == "network_error";
    } catch (...) {
    }
    if (self->closed_ || self->pendingNonce_ != nonce)
        co_return;
    try {
        if (account) {
            if (!account->verified() || account->uid() != self->ownerUid_) {
                self->close();
                co_return;
            }
            Json response = AccountRenewalExchange::response(challenge, *self->renewalEpoch_, self->roomId_, account->idToken());
            self->answered_ = true;
            self->framed_->sendControl(response);
        } else if (defer) {
            self->answered_ = true;
            self->framed_->sendControl(deferralOf(challenge));
        } else {
            self->close();
        }
    } catch (...) {
        self->close();
    }
}

QByteArray RelayHandshake::takeBuffered()
{
    QByteArray out = std::move(lineBuffer_);
    lineBuffer_ = QByteArray();
    return out;
}

void RelayHandshake::registerPipeClose(std::function<void()> close)
{
    if (closed_) {
        close();
        return;
    }
    pipeClose_ = std::move(close);
}

void RelayHandshake::close()
{
    if (closed_)
        return;
    auto self = weak_from_this().lock();
    closed_ = true;
    renewalTimer_.cancel();
    pendingNonce_.reset();
    noncesSeen_.clear();
    answered_ = false;
    channel_->destroy();
    if (framed_)
        framed_->controls().cancel();
    lineBuffer_.clear();
    joined_.resolve(false);
    paired_.resolve(false);
    if (pipeClose_) {
        auto fn = std::move(pipeClose_);
        pipeClose_ = nullptr;
        fn();
    }
}

} // namespace quenlo::lan
