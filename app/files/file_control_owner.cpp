#include "files/file_control_owner.h"

#include "core/single_flight.h"

namespace quenlo::files {

QCoro::Task<FileControlOwner::Prepared> FileControlOwner::open(Step step)
{
    if (closing_)
        co_return Prepared{};
    if (prepared_) {
        // A control that stopped being ready is not replaced: nothing until the owner is closed.
        Prepared ready = current();
        co_return ready;
    }
    SharedResult<Prepared> pending;
    if (preparation_) {
        pending = *preparation_;
    } else {
        preparation_ = pending;
        auto run = prepare(std::move(step), pending, generation_);
        (void)run; // runs on by itself; the shared result carries its outcome
    }
    auto wait = pending.wait();
    co_return co_await std::move(wait);
}

QCoro::Task<void> FileControlOwner::prepare(Step step, SharedResult<Prepared> result, std::uint64_t generation)
{
    std::weak_ptr<bool> alive = alive_;
    Prepared made;
    std::exception_ptr error;
    try {
        auto current = [alive, this, generation]() { return !alive.expired() && generation_ == generation; };
        auto task = step(current);
        made = co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    if (alive.expired() || generation_ != generation) {
        // Superseded by a close: what arrived late is owned and released here; when that release
        // fails it stays owned, so the close waiting for this preparation (or a later one) tries
        // again instead of losing it.
        if (made) {
            if (!alive.expired() && !prepared_)
                prepared_ = made;
            bool released = false;
            try {
                auto closing = made->close();
                released = co_await std::move(closing);
            } catch (...) {
                released = false;
            }
            if (!alive.expired() && released && prepared_ == made)
                prepared_.reset();
        }
        if (!alive.expired() && preparation_ && preparation_->sameAs(result))
            preparation_.reset();
        result.resolve(nullptr);
        co_return;
    }
    preparation_.reset();
    if (error) {
        result.reject(error);
        co_return;
    }
    if (!made) {
        result.resolve(nullptr);
        co_return;
    }
    prepared_ = made;
    bool ready = false;
    try {
        ready = made->ready();
    } catch (...) {
        ready = false;
    }
    if (ready) {
        result.resolve(made);
        co_return;
    }
    // Not ready at its end: release it now; a control whose release failed stays held for the
    // owner's close.
    bool released = false;
    try {
        auto closing = made->close();
        released = co_await std::move(closing);
    } catch (...) {
        released = false;
    }
    if (!alive.expired() && released && prepared_ == made)
        prepared_.reset();
    result.resolve(nullptr);
}

SharedResult<bool> FileControlOwner::close()
{
    if (closing_)
        return *closing_;
    ++generation_;
    if (!prepared_ && !preparation_)
        return SharedResult<bool>::resolved(true);
    return startSingleFlight(closing_, [this](SharedResult<bool> result) { return runClose(result); });
}

QCoro::Task<void> FileControlOwner::runClose(SharedResult<bool> result)
{
    std::weak_ptr<bool> alive = alive_;
    if (preparation_) {
        SharedResult<Prepared> pending = *preparation_;
        try {
            co_await pending;
        } catch (...) {
        }
        if (alive.expired()) {
            result.resolve(false);
            co_return;
        }
    }
    bool released = true;
    if (Prepared held = prepared_) {
        try {
            auto closing = held->close();
            released = co_await std::move(closing);
        } catch (...) {
            released = false;
        }
        if (alive.expired()) {
            result.resolve(released);
            co_return;
        }
        if (released && prepared_ == held)
            prepared_.reset();
    }
    closing_.reset();
    result.resolve(released);
}

FileControlOwner::Prepared FileControlOwner::current() const
{
    if (closing_ || !prepared_)
        return nullptr;
    try {
        return prepared_->ready() ? prepared_ : nullptr;
    } catch (...) {
        return nullptr;
    }
}

} // namespace quenlo::files
