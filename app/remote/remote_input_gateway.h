#pragma once
// Stands between the phone's validated remote inputs and the native input session that injects
// them on the captured screen. One gateway per control grant: it decides whether each input belongs
// to the grant, runs the admitted ones one at a time in strict arrival order, and hands the native
// session a one-shot admission function that consumes the input's sequence number on the lease and
// tells how long the input may still take. Anything that looks like lost control (a late input, a
// full queue, a dispatch that fails or takes too long) closes the gateway, which revokes the lease;
// stale or out-of-range inputs are only refused. Everything runs on the UI thread.
#include "core/clock.h"
#include "core/shared_result.h"
#include "remote/remote_control_lease.h"
#include "remote/remote_messages.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::remote {

// Called once by the native session right before it sends an input: the time (microseconds) the
// input may still take, or nothing when the input is forbidden.
using RemoteInputAdmission = std::function<std::optional<std::int64_t>()>;

// The native input session as the gateway uses it: one absolute pointer move or one other action
// per call, each answering true when the host program accepted it.
class NativeInputSession {
public:
    virtual ~NativeInputSession() = default;
    // point is in desktop pixels on the captured screen.
    virtual QCoro::Task<bool> move(RemotePoint point, RemoteInputAdmission admit, std::int64_t sequence) = 0;
    // A key, button, text, scroll or hold input.
    virtual QCoro::Task<bool> dispatch(RemoteInputEvent input, RemoteInputAdmission admit) = 0;
};

class RemoteInputGateway {
public:
    using ClockFunction = std::function<std::int64_t()>;
    using Dispatch = std::function<QCoro::Task<bool>(const RemoteInputEvent& input, RemoteInputAdmission admit)>;
    using Remaining = std::function<std::optional<std::int64_t>()>;

    // Inputs queued or being dispatched at once; one more closes the gateway.
    static constexpr std::int64_t kMaxPending = 32;
    // An input must be admitted within this of its receipt.
    static constexpr std::int64_t kTimelyMicros = 500'000;
    // The whole dispatch of one input.
    static constexpr std::int64_t kDispatchLimitMicros = 2'000'000;
    // The longest time an admitted input may still take.
    static constexpr std::int64_t kMaxAdmittedMicros = 1'000'000;

    // clock reads the share's stopwatch; timers runs the dispatch limit; remaining is the share's
    // remaining input lifetime. The owner keeps the gateway until queueTail() has completed.
    RemoteInputGateway(std::shared_ptr<RemoteControlLease> lease, RemoteScreenGeometry geometry, ClockFunction clock,
                       Clock& timers, Dispatch dispatch, Remaining remaining);
    RemoteInputGateway(const RemoteInputGateway&) = delete;
    RemoteInputGateway& operator=(const RemoteInputGateway&) = delete;

    // True when the input was injected; false when it was refused or failed.
    QCoro::Task<bool> receive(RemoteInputEvent input, std::string session);
    // Closes for good and revokes the lease; true when the lease has nothing left to release.
    bool close();

    // Completes when every input received so far has had its turn; never fails.
    SharedResult<void> queueTail() const { return queueTail_; }
    bool closed() const { return closed_; }
    std::int64_t pending() const { return pending_; }

private:
    struct Queued {
        RemoteInputEvent input;
        std::string session;
        std::int64_t receivedAt;
    };
    struct Window {
        bool open = false;
        bool used = false;
        bool admitted = false;
    };

    QCoro::Task<bool> turn(const Queued& queued);
    std::optional<std::int64_t> admit(const Queued& queued, Window& window);
    bool recognized(const Queued& queued);
    bool timely(const Queued& queued) const;
    bool sequenceOpen(std::int64_t sequence) const;

    std::shared_ptr<RemoteControlLease> lease_;
    RemoteScreenGeometry geometry_;
    ClockFunction clock_;
    Clock& timers_;
    Dispatch dispatch_;
    Remaining remaining_;
    SharedResult<void> queueTail_ = SharedResult<void>::resolved();
    bool closed_ = false;
    bool closing_ = false;
    bool closeIncomplete_ = false;
    std::int64_t pending_ = 0;
};

// The gateway's dispatch function for a native session: a point input to its move, any other to
// its dispatch.
RemoteInputGateway::Dispatch nativeInputDispatch(std::shared_ptr<NativeInputSession> session);

} // namespace quenlo::remote
