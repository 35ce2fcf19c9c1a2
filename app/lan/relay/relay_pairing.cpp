#include "lan/relay/relay_pairing.h"

#include "core/crypto.h"
#include "core/errors.h"
#include "core/random_id.h"

#include <algorithm>
#include <vector>

namespace quenlo::lan {

namespace {
constexpr std::size_t kPairingCodeDigits = 9;

bool isPairingCode(const std::string& code)
{
    return code.size() == kPairingCodeDigits
        && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}
} // namespace

// ---------------------------------------------------------------------------------------------
// RelayPairing

RelayPairing::RelayPairing(std::string code, std::string_view fingerprint, std::string roomId)
    : code_(std::move(code)), fingerprint_(normalizeFingerprint(fingerprint)), roomId_(std::move(roomId))
{
    if (!isRandomId(roomId_) || !isPairingCode(code_))
        throw FormatError("invalid_relay_pairing");
}

std::string RelayPairing::encode() const
{
    // Every value is lower-case hex or digits: nothing needs escaping.
    return "quenlo://relay?v=1&room=" + roomId_ + "&fp=" + fingerprint_ + "&code=" + code_;
}

// ---------------------------------------------------------------------------------------------
// HostRelaySession

std::shared_ptr<HostRelaySession> HostRelaySession::create(RelaySessionHost& host, RelayConnector& connector,
                                                           std::function<void()> changed)
{
    return std::shared_ptr<HostRelaySession>(new HostRelaySession(host, connector, std::move(changed)));
}

HostRelaySession::HostRelaySession(RelaySessionHost& host, RelayConnector& connector, std::function<void()> changed)
    : host_(host), connector_(connector), changed_(std::move(changed))
{
}

HostRelaySession::~HostRelaySession()
{
    if (pending_)
        pending_->close();
    for (const auto& tunnel : tunnels_)
        tunnel->close();
}

void HostRelaySession::notify()
{
    if (disposed_ || !changed_)
        return;
    try {
        changed_();
    } catch (...) {
        // The workspace's redraw failing must not break the invitation.
    }
}

void HostRelaySession::closePending()
{
    ticket_.reset();
    if (auto room = std::move(pending_)) {
        pending_ = nullptr;
        room->close();
    }
}

bool HostRelaySession::hostCurrent() const
{
    return !disposed_ && host_.relayListening();
}

QCoro::Task<void> HostRelaySession::publish(AccountSession session)
{
    auto self = shared_from_this();
    if (disposed_ || publishing_ || !host_.relayListening())
        co_return;
    if (!session.verified() || session.uid() != host_.ownerUid()) {
        notice_ = kRelayNoticeSignIn;
        notify();
        co_return;
    }
    publishing_ = true;
    notice_.reset();
    // The generation moves before the old room closes: closing completes the old accept at once,
    // and that accept must already see itself superseded.
    const std::uint64_t generation = ++generation_;
    closePending();

    host_.renewInvite();
    const std::string code = host_.invite().code();
    const std::string roomId = randomId();
    const bool guests = host_.allowGuests();
    notify();

    std::weak_ptr<HostRelaySession> weak = self;
    auto isCancelled = [weak, generation]() {
        auto s = weak.lock();
        return !s || s->disposed_ || s->generation_ != generation || !s->host_.relayListening();
    };
    std::shared_ptr<RelayHostConnection> room;
    bool failed = false;
    try {
        auto opening = connector_.publish(roomId, session, guests, isCancelled);
        room = co_await std::move(opening);
    } catch (...) {
        failed = true;
    }

    if (!failed) {
        const bool current = !disposed_ && generation_ == generation && hostCurrent() && host_.invite().code() == code
            && host_.invite().available();
        std::optional<RelayPairing> pairing;
        if (current) {
            try {
                pairing.emplace(code, host_.identity().fingerprint(), roomId);
            } catch (...) {
                failed = true; // an identity without a usable fingerprint cannot be offered
            }
        }
        if (pairing) {
            pending_ = room;
            ticket_ = std::move(pairing);
            acceptRoom(self, room, generation);
        } else {
            room->close();
            if (!failed) {
                // Superseded meanwhile: drop the room without a notice.
                publishing_ = false;
                notify();
                co_return;
            }
        }
    }
    if (failed && !disposed_ && generation_ == generation)
        notice_ = kRelayNoticePrepareFailed;
    publishing_ = false;
    notify();
}

QCoro::Task<void> HostRelaySession::acceptRoom(std::shared_ptr<HostRelaySession> self,
                                               std::shared_ptr<RelayHostConnection> room, std::uint64_t generation)
{
    std::shared_ptr<RelayConnection> tunnel;
    bool failed = false;
    try {
        auto accepting = room->accept(self->host_.identity().context());
        tunnel = co_await std::move(accepting);
    } catch (...) {
        failed = true;
    }
    if (!failed) {
        if (self->disposed_ || self->generation_ != generation || !self->hostCurrent()) {
            tunnel->close();
            co_return;
        }
        // The invitation is used up.
        self->pending_ = nullptr;
        self->ticket_.reset();
        self->tunnels_.insert(tunnel);
        watchTunnel(self, tunnel);
        self->host_.acceptTunnel(tunnel->takeSocket());
    } else if (!self->disposed_ && self->generation_ == generation) {
        self->pending_ = nullptr;
        self->ticket_.reset();
        self->notice_ = kRelayNoticeClosed;
    }
    self->notify();
}

QCoro::Task<void> HostRelaySession::watchTunnel(std::shared_ptr<HostRelaySession> self, std::shared_ptr<RelayConnection> tunnel)
{
    std::weak_ptr<HostRelaySession> weak = self;
    self.reset(); // an open tunnel does not keep the invitation alive
    auto ended = tunnel->closed();
    co_await ended;
    if (auto s = weak.lock())
        s->tunnels_.erase(tunnel);
}

std::optional<RelayPairing> HostRelaySession::ticket() const
{
    if (disposed_ || !ticket_)
        return std::nullopt;
    if (!host_.invite().available() || host_.invite().code() != ticket_->code())
        return std::nullopt;
    return ticket_;
}

void HostRelaySession::sync()
{
    if (disposed_)
        return;
    if (!host_.relayListening()) {
        dispose();
        return;
    }
    if (ticket_ && !ticket()) {
        ++generation_; // first, so the closing room's accept ends silently
        ticket_.reset();
        closePending();
    }
}

void HostRelaySession::dispose()
{
    if (disposed_)
        return;
    auto self = weak_from_this().lock();
    disposed_ = true;
    ++generation_;
    closePending();
    std::vector<std::shared_ptr<RelayConnection>> tunnels(tunnels_.begin(), tunnels_.end());
    tunnels_.clear();
    for (const auto& tunnel : tunnels)
        tunnel->close();
}

} // namespace quenlo::lan
