#pragma once
// Remote input on the shared screen passes through two objects that each frame session owns.
// NativeInputQueue is a bounded first-in-first-out queue of input jobs: the coordinator's
// dispatcher queues them and the capture thread runs them between frames with RunOne.
// NativeInputLease, inside the queue, keeps the authority the desktop user granted: a 48-hex
// control token, a generation, a strictly rising sequence, a lifetime of 120 s and at most one
// action in flight. Lateness against the monotonic microsecond clock revokes the authority, and
// a revoked authority never comes back: only a grant with a higher generation opens a new one.
// Neither object throws to its callers after construction.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quenlo::host {

// Lifetime of one grant.
inline constexpr std::int64_t kInputGrantLifetimeMicros = 120'000'000;
// How late a job, a check or an action step may run after its request.
inline constexpr std::int64_t kInputLatenessMicros = 250'000;
// The furthest deadline after the request time.
inline constexpr std::int64_t kInputDeadlineReachMicros = 1'000'000;
// Pending jobs plus the running one.
inline constexpr std::size_t kInputQueueCapacity = 32;

using InputClock = std::function<std::int64_t()>;
using InputGuard = std::function<bool()>;
// Valid only while its action runs and only on the thread that runs it.
using StillAllowed = std::function<bool()>;
using CheckedInputAction = std::function<bool(const StillAllowed&)>;
using PlainInputAction = std::function<bool()>;

class NativeInputLease {
public:
    // Throws std::invalid_argument("native input clock required") without a clock.
    explicit NativeInputLease(InputClock clock);
    ~NativeInputLease();
    NativeInputLease(const NativeInputLease&) = delete;
    NativeInputLease& operator=(const NativeInputLease&) = delete;

    bool Grant(const std::string& token, std::uint32_t generation, bool present, const InputGuard& guard);
    bool DispatchChecked(const std::string& token, std::uint32_t generation, std::uint32_t sequence, std::int64_t requestTime,
                         const InputGuard& guard, const CheckedInputAction& action, std::int64_t deadline);
    bool Dispatch(const std::string& token, std::uint32_t generation, std::uint32_t sequence, std::int64_t requestTime,
                  const InputGuard& guard, const PlainInputAction& action, std::int64_t deadline);
    void Revoke();
    bool Idle();
    std::optional<std::uint32_t> RevokedGeneration();
    std::optional<std::pair<std::uint32_t, std::uint32_t>> SettledAction();

private:
    struct State {
        std::string token;
        std::uint32_t generation = 0;
        std::uint32_t lastSequence = 0;
        std::int64_t expiry = 0;
        std::int64_t lastActivity = 0;
        std::int64_t actionDeadline = 0;
        std::atomic<bool> revoked{false};
        std::atomic<std::int32_t> inFlight{0};
    };
    // The current grant with its in-flight slot taken, when it is free.
    std::shared_ptr<State> takeSlot();

    InputClock clock_;
    std::mutex mutex_;
    std::shared_ptr<State> current_;
    std::uint32_t highestGeneration_ = 0;
};

class NativeInputQueue {
public:
    explicit NativeInputQueue(InputClock clock);
    ~NativeInputQueue();
    NativeInputQueue(const NativeInputQueue&) = delete;
    NativeInputQueue& operator=(const NativeInputQueue&) = delete;

    std::future<bool> EnqueueGrant(const std::string& token, std::uint32_t generation, bool permitted);
    std::future<bool> EnqueueMove(const std::string& token, std::uint32_t generation, std::uint32_t sequence,
                                  PlainInputAction action, std::int64_t deadline);
    std::future<bool> EnqueueTyped(const std::string& token, std::uint32_t generation, std::uint32_t sequence,
                                   CheckedInputAction action, std::int64_t deadline);
    // Closes for good: every job offered later is refused, every listed one completes false.
    void Close();
    // Ends the current epoch (pending jobs complete false, the grant is revoked); stays open.
    void Cancel();
    bool IsCurrent(std::uint64_t epoch);
    std::size_t PendingCount();
    bool Idle();
    // Runs the front job; false when none was pending or another call is running one.
    bool RunOne(const std::function<bool()>& allowed);
    std::optional<std::uint32_t> RevokedGeneration() { return state_->lease.RevokedGeneration(); }
    std::optional<std::pair<std::uint32_t, std::uint32_t>> SettledAction() { return state_->lease.SettledAction(); }

    struct Job {
        bool isGrant = false;
        std::string token;
        std::uint32_t generation = 0;
        std::uint32_t sequence = 0;
        std::uint64_t epoch = 0;
        std::int64_t queueTime = 0;
        std::int64_t deadline = 0;
        PlainInputAction plain;
        CheckedInputAction checked;
        std::promise<bool> result;
        std::atomic<bool> completed{false};
        void complete(bool value);
    };

private:
    struct State {
        explicit State(InputClock c) : clock(c), lease(std::move(c)) {}
        InputClock clock;
        NativeInputLease lease;
        std::mutex mutex;
        std::deque<std::shared_ptr<Job>> pending;
        std::atomic<bool> running{false};
        bool closed = false;
        std::uint64_t epoch = 0;
        std::uint32_t lastGrantGeneration = 0;
    };
    std::future<bool> Enqueue(std::shared_ptr<Job> job);
    void closeOrCancel(bool closing);

    std::shared_ptr<State> state_;
};

} // namespace quenlo::host
