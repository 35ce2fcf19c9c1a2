#include "remote_capture/native_input_queue.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <thread>

namespace quenlo::host {

namespace {

constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();
constexpr std::uint32_t kMaxGeneration = 2'147'483'647u;

bool isControlToken(const std::string& token)
{
    return token.size() == 48
        && std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Releases a grant's in-flight slot when the holder leaves, however it leaves.
struct SlotRelease {
    std::atomic<std::int32_t>& inFlight;
    ~SlotRelease() { inFlight.store(0); }
};

} // namespace

// --- NativeInputLease -----------------------------------------------------------------------------

NativeInputLease::NativeInputLease(InputClock clock) : clock_(std::move(clock))
{
    if (!clock_)
        throw std::invalid_argument("native input clock required");
}

NativeInputLease::~NativeInputLease()
{
    Revoke();
}

bool NativeInputLease::Grant(const std::string& token, std::uint32_t generation, bool present, const InputGuard& guard)
{
    if (!present || !isControlToken(token) || generation < 1 || generation > kMaxGeneration || !guard)
        return false;
    std::shared_ptr<State> record;
    try {
        const std::int64_t g0 = clock_();
        if (g0 > kMaxTime - kInputGrantLifetimeMicros)
            return false;
        record = std::make_shared<State>();
        record->token = token;
        record->generation = generation;
        record->expiry = g0 + kInputGrantLifetimeMicros;
        record->lastActivity = g0;
        record->inFlight.store(1);
        {
            std::lock_guard lock(mutex_);
            if (generation <= highestGeneration_)
                return false;
            if (current_) {
                if (current_->inFlight.load() != 0)
                    return false;
                if (!current_->revoked.load() && g0 >= current_->expiry)
                    current_->revoked.store(true);
                if (!current_->revoked.load())
                    return false;
            }
            highestGeneration_ = generation;
            current_ = record;
        }
        SlotRelease release{record->inFlight};
        bool allowed = false;
        try {
            allowed = guard();
        } catch (...) {
            allowed = false;
        }
        const std::int64_t g1 = clock_();
        if (allowed && !record->revoked.load() && g1 >= g0 && g1 < record->expiry && g1 - g0 < kInputLatenessMicros) {
            record->lastActivity = g1;
            return true;
        }
        record->revoked.store(true);
        return false;
    } catch (...) {
        if (record)
            record->revoked.store(true);
        return false;
    }
}

bool NativeInputLease::DispatchChecked(const std::string& token, std::uint32_t generation, std::uint32_t sequence,
                                       std::int64_t requestTime, const InputGuard& guard, const CheckedInputAction& action,
                                       std::int64_t deadline)
{
    if (sequence < 1 || requestTime < 0 || !guard || !action || requestTime > kMaxTime - kInputDeadlineReachMicros)
        return false;
    if (deadline == 0)
        deadline = requestTime + kInputLatenessMicros;
    if (!(requestTime < deadline && deadline <= requestTime + kInputDeadlineReachMicros))
        return false;
    std::shared_ptr<State> grant;
    {
        std::lock_guard lock(mutex_);
        if (!current_ || current_->revoked.load() || current_->token != token || current_->generation != generation
            || current_->inFlight.load() != 0 || current_->lastSequence >= sequence)
            return false;
        grant = current_;
        grant->inFlight.store(1);
    }
    SlotRelease release{grant->inFlight};
    auto revoke = [&] {
        grant->revoked.store(true);
        return false;
    };
    try {
        const std::int64_t t1 = clock_();
        if (!(t1 >= grant->lastActivity && t1 >= requestTime && t1 < grant->expiry && t1 < deadline
              && t1 - requestTime < kInputLatenessMicros))
            return revoke();
        const bool allowed = guard();
        const std::int64_t t2 = clock_();
        if (!(allowed && !grant->revoked.load() && t2 >= t1 && t2 < grant->expiry && t2 < deadline
              && t2 - requestTime < kInputLatenessMicros))
            return revoke();
        grant->lastActivity = t2;
        grant->lastSequence = sequence;
        grant->actionDeadline = deadline;

        auto running = std::make_shared<std::atomic<bool>>(true);
        const auto thread = std::this_thread::get_id();
        StillAllowed check = [this, grant, running, thread, &guard, requestTime, deadline]() -> bool {
            if (!running->load() || grant->revoked.load() || std::this_thread::get_id() != thread)
                return false;
            try {
                const std::int64_t d = clock_();
                if (!(d >= grant->lastActivity && d < grant->expiry && d < deadline && d - requestTime < kInputLatenessMicros)) {
                    grant->revoked.store(true);
                    return false;
                }
                const bool ok = guard();
                const std::int64_t c = clock_();
                if (ok && running->load() && !grant->revoked.load() && c >= d && c < grant->expiry && c < deadline
                    && c - requestTime < kInputLatenessMicros) {
                    grant->lastActivity = c;
                    return true;
                }
            } catch (...) {
            }
            grant->revoked.store(true);
            return false;
        };
        bool result = false;
        try {
            result = action(check);
        } catch (...) {
            result = false;
        }
        running->store(false);
        if (!result)
            grant->revoked.store(true);
        return result;
    } catch (...) {
        return revoke();
    }
}

bool NativeInputLease::Dispatch(const std::string& token, std::uint32_t generation, std::uint32_t sequence,
                                std::int64_t requestTime, const InputGuard& guard, const PlainInputAction& action,
                                std::int64_t deadline)
{
    if (!action)
        return false;
    return DispatchChecked(token, generation, sequence, requestTime, guard,
                           [&action](const StillAllowed&) { return action(); }, deadline);
}

void NativeInputLease::Revoke()
{
    std::lock_guard lock(mutex_);
    if (current_)
        current_->revoked.store(true);
}

bool NativeInputLease::Idle()
{
    std::lock_guard lock(mutex_);
    return !current_ || current_->inFlight.load() == 0;
}

std::shared_ptr<NativeInputLease::State> NativeInputLease::takeSlot()
{
    std::lock_guard lock(mutex_);
    if (!current_ || current_->inFlight.load() != 0)
        return nullptr;
    current_->inFlight.store(1);
    return current_;
}

std::optional<std::uint32_t> NativeInputLease::RevokedGeneration()
{
    auto grant = takeSlot();
    if (!grant)
        return std::nullopt;
    SlotRelease release{grant->inFlight};
    try {
        if (!grant->revoked.load()) {
            const std::int64_t t = clock_();
            if (t < grant->lastActivity || t >= grant->expiry)
                grant->revoked.store(true);
            else
                grant->lastActivity = t;
        }
    } catch (...) {
        grant->revoked.store(true);
    }
    if (grant->revoked.load())
        return grant->generation;
    return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> NativeInputLease::SettledAction()
{
    std::shared_ptr<State> grant;
    {
        std::lock_guard lock(mutex_);
        if (!current_ || current_->inFlight.load() != 0 || current_->revoked.load())
            return std::nullopt;
        grant = current_;
        grant->inFlight.store(1);
    }
    SlotRelease release{grant->inFlight};
    try {
        const std::int64_t t = clock_();
        if (t < grant->lastActivity || t >= grant->expiry) {
            grant->revoked.store(true);
            return std::nullopt;
        }
        grant->lastActivity = t;
        if (grant->lastSequence != 0 && grant->actionDeadline != 0 && t >= grant->actionDeadline)
            return std::make_pair(grant->generation, grant->lastSequence);
        return std::nullopt;
    } catch (...) {
        grant->revoked.store(true);
        return std::nullopt;
    }
}

// --- NativeInputQueue -----------------------------------------------------------------------------

void NativeInputQueue::Job::complete(bool value)
{
    if (completed.exchange(true))
        return;
    try {
        result.set_value(value);
    } catch (...) {
    }
}

NativeInputQueue::NativeInputQueue(InputClock clock)
{
    if (!clock)
        throw std::invalid_argument("native input clock required");
    state_ = std::make_shared<State>(std::move(clock));
}

NativeInputQueue::~NativeInputQueue()
{
    Close();
}

std::future<bool> NativeInputQueue::EnqueueGrant(const std::string& token, std::uint32_t generation, bool permitted)
{
    auto job = std::make_shared<Job>();
    job->isGrant = true;
    job->token = token;
    job->generation = generation;
    if (!permitted || generation == 0) {
        auto future = job->result.get_future();
        job->complete(false);
        return future;
    }
    return Enqueue(std::move(job));
}

std::future<bool> NativeInputQueue::EnqueueMove(const std::string& token, std::uint32_t generation, std::uint32_t sequence,
                                                PlainInputAction action, std::int64_t deadline)
{
    auto job = std::make_shared<Job>();
    job->token = token;
    job->generation = generation;
    job->sequence = sequence;
    job->plain = std::move(action);
    job->deadline = deadline;
    return Enqueue(std::move(job));
}

std::future<bool> NativeInputQueue::EnqueueTyped(const std::string& token, std::uint32_t generation, std::uint32_t sequence,
                                                 CheckedInputAction action, std::int64_t deadline)
{
    auto job = std::make_shared<Job>();
    job->token = token;
    job->generation = generation;
    job->sequence = sequence;
    job->checked = std::move(action);
    job->deadline = deadline;
    return Enqueue(std::move(job));
}

std::future<bool> NativeInputQueue::Enqueue(std::shared_ptr<Job> job)
{
    auto future = job->result.get_future();
    bool refused = false;
    bool overload = false;
    try {
        std::lock_guard lock(state_->mutex);
        if (state_->closed || (job->isGrant && job->generation <= state_->lastGrantGeneration)) {
            refused = true;
        } else if (state_->pending.size() + (state_->running.load() ? 1 : 0) >= kInputQueueCapacity) {
            refused = true;
            overload = true;
        } else {
            job->queueTime = state_->clock();
            job->epoch = state_->epoch;
            if (job->isGrant)
                state_->lastGrantGeneration = job->generation;
            state_->pending.push_back(job);
        }
    } catch (...) {
        refused = true;
        overload = true;
    }
    if (refused) {
        job->complete(false);
        if (overload)
            Cancel();
    }
    return future;
}

void NativeInputQueue::closeOrCancel(bool closing)
{
    state_->lease.Revoke();
    std::deque<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard lock(state_->mutex);
        if (closing || state_->closed || state_->epoch == std::numeric_limits<std::uint64_t>::max())
            state_->closed = true;
        else
            ++state_->epoch;
        jobs = state_->pending;
    }
    // Completing wakes waiters; done outside the lock.
    for (auto& job : jobs)
        job->complete(false);
    state_->lease.Revoke();
}

void NativeInputQueue::Close()
{
    closeOrCancel(true);
}

void NativeInputQueue::Cancel()
{
    closeOrCancel(false);
}

bool NativeInputQueue::IsCurrent(std::uint64_t epoch)
{
    std::lock_guard lock(state_->mutex);
    return !state_->closed && state_->epoch == epoch;
}

std::size_t NativeInputQueue::PendingCount()
{
    std::lock_guard lock(state_->mutex);
    return state_->pending.size();
}

bool NativeInputQueue::Idle()
{
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->pending.empty() || state_->running.load())
            return false;
    }
    return state_->lease.Idle();
}

bool NativeInputQueue::RunOne(const std::function<bool()>& allowed)
{
    if (state_->running.exchange(true))
        return false;
    std::shared_ptr<Job> job;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->pending.empty()) {
            state_->running.store(false);
            return false;
        }
        job = state_->pending.front();
        state_->pending.pop_front();
    }
    bool result = false;
    try {
        const std::int64_t now = state_->clock();
        if (!IsCurrent(job->epoch)) {
            result = false;
        } else if (now < job->queueTime || now - job->queueTime >= kInputLatenessMicros) {
            Cancel();
            result = false;
        } else {
            const std::uint64_t epoch = job->epoch;
            InputGuard guard = [this, epoch, &allowed] {
                if (!IsCurrent(epoch))
                    return false;
                if (!allowed || !allowed())
                    return false;
                return IsCurrent(epoch);
            };
            if (job->isGrant)
                result = state_->lease.Grant(job->token, job->generation, true, guard);
            else if (job->checked)
                result = state_->lease.DispatchChecked(job->token, job->generation, job->sequence, job->queueTime, guard,
                                                       job->checked, job->deadline);
            else
                result = state_->lease.Dispatch(job->token, job->generation, job->sequence, job->queueTime, guard, job->plain,
                                                job->deadline);
        }
    } catch (...) {
        Cancel();
        result = false;
    }
    job->complete(result);
    state_->running.store(false);
    return true;
}

} // namespace quenlo::host
