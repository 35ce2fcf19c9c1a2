#include "remote/remote_input_gateway.h"

#include "core/bounded_owned_future.h"

#include <exception>

namespace quenlo::remote {

RemoteInputGateway::RemoteInputGateway(std::shared_ptr<RemoteControlLease> lease, RemoteScreenGeometry geometry,
                                       ClockFunction clock, Clock& timers, Dispatch dispatch, Remaining remaining)
    : lease_(std::move(lease)), geometry_(std::move(geometry)), clock_(std::move(clock)), timers_(timers),
      dispatch_(std::move(dispatch)), remaining_(std::move(remaining))
{
}

bool RemoteInputGateway::recognized(const Queued& queued)
{
    const auto& input = queued.input;
    return lease_->recognizes(input.epoch(), input.source(), input.token(), queued.session);
}

bool RemoteInputGateway::timely(const Queued& queued) const
{
    const std::int64_t waited = clock_() - queued.receivedAt;
    return waited >= 0 && waited < kTimelyMicros;
}

bool RemoteInputGateway::sequenceOpen(std::int64_t sequence) const
{
    return sequence > lease_->lastSequence() && sequence >= 1 && sequence <= kMaxRemoteSequence;
}

QCoro::Task<bool> RemoteInputGateway::receive(RemoteInputEvent input, std::string session)
{
    if (closed_)
        co_return false;
    if (!lease_->recognizes(input.epoch(), input.source(), input.token(), session)) {
        if (lease_->revoked())
            close();
        co_return false;
    }
    if (lease_->revoked() || !sequenceOpen(input.sequence()))
        co_return false;
    if (const auto point = input.point(); point && !geometry_.absolutePoint(*point))
        co_return false;
    if (pending_ >= kMaxPending) {
        close();
        co_return false;
    }

    Queued queued{std::move(input), std::move(session), clock_()};
    ++pending_;
    SharedResult<void> previous = queueTail_;
    SharedResult<void> mine;
    queueTail_ = mine;
    // The tail never fails, so the wait for the earlier inputs cannot throw.
    co_await previous;

    bool result = false;
    std::exception_ptr error;
    try {
        auto myTurn = turn(queued);
        result = co_await std::move(myTurn);
    } catch (...) {
        error = std::current_exception();
    }
    --pending_;
    mine.resolve();
    if (error)
        std::rethrow_exception(error);
    co_return result;
}

QCoro::Task<bool> RemoteInputGateway::turn(const Queued& queued)
{
    if (closed_)
        co_return false;
    if (!recognized(queued) || !timely(queued)) {
        close();
        co_return false;
    }
    if (lease_->revoked() || !sequenceOpen(queued.input.sequence()))
        co_return false;

    // The window outlives the turn: a native session that calls the admission function late finds
    // it shut and never reaches the gateway.
    auto window = std::make_shared<Window>();
    window->open = true;
    RemoteInputAdmission admission = [this, window, queued]() -> std::optional<std::int64_t> {
        if (!window->open || window->used) {
            window->admitted = false;
            return std::nullopt;
        }
        return admit(queued, *window);
    };

    bool answered = false;
    try {
        auto bounded = boundedOwnedFuture<bool>(dispatch_(queued.input, std::move(admission)), {}, timers_,
                                                     kDispatchLimitMicros, "remote_input_dispatch_timeout");
        answered = co_await std::move(bounded);
    } catch (...) {
        answered = false;
    }
    const bool admitted = window->admitted;
    window->open = false;
    if (answered && admitted && !closed_)
        co_return true;
    close();
    co_return false;
}

std::optional<std::int64_t> RemoteInputGateway::admit(const Queued& queued, Window& window)
{
    window.admitted = false;
    if (closed_ || !timely(queued))
        return std::nullopt;
    window.used = true;
    const auto& input = queued.input;
    if (!lease_->accept(input.epoch(), input.sequence(), input.source(), input.token(), queued.session))
        return std::nullopt;
    const auto remaining = remaining_();
    if (!remaining || *remaining < 1 || *remaining > kMaxAdmittedMicros)
        return std::nullopt;
    window.admitted = true;
    return remaining;
}

bool RemoteInputGateway::close()
{
    closed_ = true;
    if (closing_)
        return !closeIncomplete_;
    closing_ = true;
    closeIncomplete_ = true;
    bool released = false;
    try {
        released = lease_->revoke();
    } catch (...) {
    }
    closeIncomplete_ = !released;
    closing_ = false;
    return released;
}

RemoteInputGateway::Dispatch nativeInputDispatch(std::shared_ptr<NativeInputSession> session)
{
    return [session = std::move(session)](const RemoteInputEvent& input,
                                          RemoteInputAdmission admit) -> QCoro::Task<bool> {
        if (const auto point = input.point())
            return session->move(*point, std::move(admit), input.sequence());
        return session->dispatch(input, std::move(admit));
    };
}

} // namespace quenlo::remote
