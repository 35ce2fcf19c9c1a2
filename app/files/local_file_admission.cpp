#include "files/local_file_admission.h"

#include "core/clock.h"
#include "core/crypto.h"
#include "core/text.h"
#include "files/file_frame.h"

namespace quenlo::files {

LocalFileReceiver::LocalFileReceiver(LocalFileOffer offer, std::shared_ptr<FileTransferTarget> target,
                                     std::function<bool()> active, Progress onProgress)
    : offer_(std::move(offer)), target_(std::move(target)), active_(std::move(active)),
      onProgress_(std::move(onProgress)), digest_(std::make_unique<BackgroundSha256>())
{
}

LocalFileReceiver::~LocalFileReceiver() = default;

bool LocalFileReceiver::active()
{
    try {
        return active_ && active_();
    } catch (...) {
        return false;
    }
}

QCoro::Task<bool> LocalFileReceiver::append(QByteArray bytes, std::uint64_t offset)
{
    auto self = shared_from_this();
    if (busy_ || cancelled_ || committed_)
        co_return false;
    busy_ = true;
    bool stored = false;
    try {
        const auto count = static_cast<std::uint64_t>(bytes.size());
        if (active() && offset == received_ && count >= 1 && count <= kMaxFileChunkBytes
            && count <= offer_.size - received_) {
            SharedResult<void> flight;
            inFlight_ = flight;
            std::exception_ptr error;
            try {
                // The target gets a copy of its own: an implicitly shared one, which a target that
                // changes it detaches, so the bytes hashed below stay the bytes received.
                QByteArray copy = bytes;
                auto writing = target_->write(std::move(copy));
                co_await std::move(writing);
            } catch (...) {
                error = std::current_exception();
            }
            flight.resolve();
            if (!error && !cancelled_ && active()) {
                // Only queued here: finish waits for the digest of every stored piece.
                digest_->update(std::move(bytes));
                received_ += count;
                stored = true;
                if (onProgress_) {
                    try {
                        onProgress_(received_, offer_.size);
                    } catch (...) {
                    }
                }
                // A hasher that falls behind holds back the answer rather than gather pieces.
                auto keeping = digest_->keepUp();
                co_await std::move(keeping);
            }
        }
    } catch (...) {
        stored = false;
    }
    inFlight_.reset();
    busy_ = false;
    if (!stored) {
        cancelled_ = true;
        auto aborting = abortTarget();
        co_await std::move(aborting);
        co_return false;
    }
    if (cancelled_) {
        // Cancelled by the progress callback: the piece was written but the file is aborted, so the
        // phone must not read it as accepted.
        auto aborting = abortTarget();
        co_await std::move(aborting);
        co_return false;
    }
    co_return true;
}

QCoro::Task<bool> LocalFileReceiver::finish(std::string hash)
{
    auto self = shared_from_this();
    if (busy_ || cancelled_ || committed_)
        co_return false;
    busy_ = true;
    bool done = false;
    try {
        if (active() && received_ == offer_.size && isLowerHex(hash, 64)) {
            auto digesting = digest_->finish();
            const QByteArray digest = co_await std::move(digesting);
            // A cancel while the last pieces were hashed ends the finish like any other failure.
            if (!cancelled_
                && toHex(std::string_view(digest.constData(), static_cast<std::size_t>(digest.size()))) == hash
                && active()) {
                SharedResult<void> flight;
                inFlight_ = flight;
                std::exception_ptr error;
                try {
                    auto committing = target_->commit();
                    co_await std::move(committing);
                } catch (...) {
                    error = std::current_exception();
                }
                // Marked before the flight is resolved: resolving resumes a waiting cancel at once,
                // and it must find the target committed, never abort it.
                if (!error) {
                    committed_ = true;
                    done = true;
                }
                flight.resolve();
            }
        }
    } catch (...) {
        done = false;
    }
    inFlight_.reset();
    busy_ = false;
    if (!done) {
        cancelled_ = true;
        if (!committed_) {
            auto aborting = abortTarget();
            co_await std::move(aborting);
        }
        co_return false;
    }
    co_return true;
}

QCoro::Task<bool> LocalFileReceiver::cancel()
{
    auto self = shared_from_this();
    cancelled_ = true;
    if (inFlight_) {
        SharedResult<void> flight = *inFlight_;
        try {
            co_await flight;
        } catch (...) {
        }
    }
    auto aborting = abortTarget();
    co_return co_await std::move(aborting);
}

QCoro::Task<bool> LocalFileReceiver::abortTarget()
{
    auto self = shared_from_this();
    if (committed_ || aborted_)
        co_return true;
    if (aborting_) {
        SharedResult<bool> running = *aborting_;
        co_return co_await running;
    }
    SharedResult<bool> result;
    aborting_ = result;
    try {
        auto aborting = target_->abort();
        co_await std::move(aborting);
        aborted_ = true;
    } catch (...) {
    }
    aborting_.reset();
    const bool answer = aborted_;
    result.resolve(answer);
    co_return answer;
}

LocalFileAdmission::LocalFileAdmission(std::shared_ptr<LocalFileBinding> binding, MonotonicMicros now)
    : binding_(std::move(binding)), now_(std::move(now))
{
    if (!now_) {
        Clock& clock = systemClock();
        const std::int64_t start = clock.nowMicros();
        now_ = [&clock, start] { return clock.nowMicros() - start; };
    }
}

void LocalFileAdmission::expirePending()
{
    if (!pending_)
        return;
    const std::int64_t elapsed = now_() - pending_->admittedAt;
    if (elapsed < 0 || elapsed >= kOfferPendingMicros)
        pending_.reset();
}

std::optional<LocalFileOffer> LocalFileAdmission::receive(const Json& message)
{
    expirePending();
    if (state_->closed || !binding_->eligible() || pending_)
        return std::nullopt;
    if (current_ && !current_->committed() && !(current_->cancelled() && current_->aborted()))
        return std::nullopt;
    if (seen_.size() >= kMaxOfferIds)
        return std::nullopt;
    LocalFileOffer offer = LocalFileOffer::parse(message);
    if (offer.session != binding_->session() || offer.epoch != binding_->epoch() || seen_.count(offer.id))
        return std::nullopt;
    seen_.insert(offer.id);
    pending_ = Pending{offer, now_()};
    return offer;
}

std::shared_ptr<LocalFileReceiver> LocalFileAdmission::accept(const LocalFileOffer& offer,
                                                              std::shared_ptr<FileTransferTarget> target,
                                                              LocalFileReceiver::Progress onProgress)
{
    if (state_->closed || !pending_ || !pending_->offer.sameAs(offer) || !target || !binding_->eligible())
        return nullptr;
    const std::int64_t elapsed = now_() - pending_->admittedAt;
    pending_.reset();
    if (elapsed < 0 || elapsed >= kOfferPendingMicros)
        return nullptr;
    std::weak_ptr<State> state = state_;
    std::weak_ptr<LocalFileBinding> binding = binding_;
    auto active = [state, binding] {
        auto s = state.lock();
        auto b = binding.lock();
        return s && b && !s->closed && b->eligible();
    };
    current_ = std::make_shared<LocalFileReceiver>(offer, std::move(target), active, std::move(onProgress));
    return current_;
}

bool LocalFileAdmission::owns(const std::shared_ptr<LocalFileReceiver>& receiver)
{
    return !state_->closed && binding_->eligible() && receiver && receiver == current_ && !receiver->cancelled();
}

QCoro::Task<bool> LocalFileAdmission::close()
{
    auto self = shared_from_this();
    state_->closed = true;
    binding_->invalidate();
    pending_.reset();
    if (!current_)
        co_return true;
    std::shared_ptr<LocalFileReceiver> receiver = current_;
    auto cancelling = receiver->cancel();
    co_return co_await std::move(cancelling);
}

} // namespace quenlo::files
