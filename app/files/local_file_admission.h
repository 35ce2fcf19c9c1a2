#pragma once
// Admission of incoming offers and the receiver of one accepted file. The admission lets at most
// one offer wait at a time, for at most 120 s, and at most 128 offer ids in its life; the receiver
// writes the file strictly in order into its target with a running SHA-256, and commits only when
// the size and the digest match. Every refusal aborts the target; a committed target is never
// aborted.
#include "core/shared_result.h"
#include "files/background_sha256.h"
#include "files/file_transfer_target.h"
#include "files/local_file_binding.h"
#include "files/local_file_offer.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::files {

inline constexpr std::int64_t kOfferPendingMicros = 120'000'000;
inline constexpr std::size_t kMaxOfferIds = 128;

using MonotonicMicros = std::function<std::int64_t()>;

class LocalFileReceiver : public std::enable_shared_from_this<LocalFileReceiver> {
public:
    using Progress = std::function<void(std::uint64_t received, std::uint64_t size)>;

    LocalFileReceiver(LocalFileOffer offer, std::shared_ptr<FileTransferTarget> target, std::function<bool()> active,
                      Progress onProgress);
    ~LocalFileReceiver();

    // Stores one piece at exactly the received offset; false (and the target aborted) otherwise.
    QCoro::Task<bool> append(QByteArray bytes, std::uint64_t offset);
    // Checks the size and the hash (64 lower-case hex) and commits; false (target aborted) otherwise.
    QCoro::Task<bool> finish(std::string hash);
    // Stops, waits for the target operation in flight, aborts unless committed; true when the
    // target ended committed or aborted.
    QCoro::Task<bool> cancel();

    const LocalFileOffer& offer() const { return offer_; }
    std::uint64_t received() const { return received_; }
    bool busy() const { return busy_; }
    bool cancelled() const { return cancelled_; }
    bool aborted() const { return aborted_; }
    bool committed() const { return committed_; }

private:
    QCoro::Task<bool> abortTarget();
    bool active();

    LocalFileOffer offer_;
    std::shared_ptr<FileTransferTarget> target_;
    std::function<bool()> active_;
    Progress onProgress_;
    std::uint64_t received_ = 0;
    // Fed on a worker thread: a piece's hash runs while its receipt and the next piece travel.
    std::unique_ptr<BackgroundSha256> digest_;
    bool busy_ = false;
    bool cancelled_ = false;
    bool aborted_ = false;
    bool committed_ = false;
    std::optional<SharedResult<void>> inFlight_;
    std::optional<SharedResult<bool>> aborting_;
};

class LocalFileAdmission : public std::enable_shared_from_this<LocalFileAdmission> {
public:
    // `now` reads a monotonic stopwatch in microseconds; without one a stopwatch starts here.
    explicit LocalFileAdmission(std::shared_ptr<LocalFileBinding> binding, MonotonicMicros now = {});

    // The admitted offer, or nothing; FormatError "invalid_file_offer" for a malformed message.
    std::optional<LocalFileOffer> receive(const Json& message);
    // The receiver of the pending offer writing into `target`, or nothing.
    std::shared_ptr<LocalFileReceiver> accept(const LocalFileOffer& offer, std::shared_ptr<FileTransferTarget> target,
                                              LocalFileReceiver::Progress onProgress = {});
    bool owns(const std::shared_ptr<LocalFileReceiver>& receiver);
    // Invalidates the binding, drops the pending offer, cancels the current receiver.
    QCoro::Task<bool> close();

    const std::shared_ptr<LocalFileBinding>& binding() const { return binding_; }
    bool closed() const { return state_->closed; }
    std::shared_ptr<LocalFileReceiver> current() const { return current_; }
    bool pending() const { return pending_.has_value(); }

private:
    struct State {
        bool closed = false;
    };
    struct Pending {
        LocalFileOffer offer;
        std::int64_t admittedAt;
    };
    void expirePending();

    std::shared_ptr<LocalFileBinding> binding_;
    MonotonicMicros now_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::set<std::string> seen_;
    std::optional<Pending> pending_;
    std::shared_ptr<LocalFileReceiver> current_;
};

} // namespace quenlo::files
