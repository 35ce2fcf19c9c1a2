#pragma once
// The phone-role client. On the computer it has no connect operation: it is an inert change
// notifier whose connection state stays empty; the workspace listens to it and calls suspend,
// disconnect and dispose at its transitions, which clear that state and notify the listeners.
#include "core/clock.h"
#include "core/json.h"
#include "files/file_control_owner.h"
#include "lan/identity/host_identity.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace quenlo::lan {

// Per-connection timing record: durations by integer key and a queue of keys.
class ConnectionTiming {
public:
    void reset();
    std::map<int, std::int64_t>& durations() { return durations_; }
    std::deque<int>& order() { return order_; }
    bool empty() const { return durations_.empty() && order_.empty(); }

private:
    std::map<int, std::int64_t> durations_; // microseconds
    std::deque<int> order_;
};

// A value with change listeners (the game-feedback details of the phone role).
template <typename T>
class ValueNotifier {
public:
    const T& value() const { return value_; }
    void set(T value)
    {
        if (disposed_ || value == value_)
            return;
        value_ = std::move(value);
        for (const auto& [id, fn] : std::map(listeners_))
            fn();
    }
    int addListener(std::function<void()> fn)
    {
        if (disposed_)
            return 0;
        listeners_[++nextId_] = std::move(fn);
        return nextId_;
    }
    void removeListener(int id) { listeners_.erase(id); }
    void dispose()
    {
        disposed_ = true;
        listeners_.clear();
    }
    bool disposed() const { return disposed_; }

private:
    T value_{};
    std::map<int, std::function<void()>> listeners_;
    int nextId_ = 0;
    bool disposed_ = false;
};

class LanClient {
public:
    using IdentityLoader = std::function<QCoro::Task<HostIdentity>()>;

    // `scope` is the account scope string: 1 to 256 characters, none below U+0020, else
    // FormatError("device_identity_scope_required"). The loader is kept for the phone role; the
    // computer never calls it.
    LanClient(IdentityLoader identityLoader, std::string scope);
    LanClient(const LanClient&) = delete;
    LanClient& operator=(const LanClient&) = delete;

    int addListener(std::function<void()> listener);
    void removeListener(int id);

    // Clears the handoff slots and the game-feedback details, ends control, notifies.
    void suspend();
    // Starts closing the file controls (without waiting), clears the connection state, resets
    // the timing, raises the connection generation and notifies.
    void disconnect();
    QCoro::Task<void> closeFiles();
    // Once: marks disposed, disconnects, notifies one last time and disposes the notifiers.
    void dispose();

    const std::string& scope() const { return scope_; }
    bool disposed() const { return disposed_; }
    std::uint64_t connectionGeneration() const { return connectionGeneration_; }
    ConnectionTiming& timing();
    const std::set<std::string>& knownIds() const { return knownIds_; }
    // The last game-feedback report as its JSON line, or nothing; always nothing on the computer.
    ValueNotifier<std::optional<Json>>& gamepadDetails() { return gamepadDetails_; }
    files::FileControlOwner& fileControls() { return fileControls_; }
    bool controlActive() const { return controlActive_; }
    bool hasOutgoingHandoff() const { return outgoingHandoff_.has_value(); }
    bool hasIncomingHandoff() const { return incomingHandoff_.has_value(); }

private:
    void notify();
    void clearHandoff();

    IdentityLoader identityLoader_;
    std::string scope_;
    files::FileControlOwner fileControls_;
    std::set<std::string> knownIds_;
    ValueNotifier<std::optional<Json>> gamepadDetails_;
    std::optional<Json> outgoingHandoff_;
    std::optional<Json> incomingHandoff_;
    TimerHandle handoffTimer_;
    std::uint64_t connectionGeneration_ = 0;
    std::optional<ConnectionTiming> timing_;
    bool controlActive_ = false;
    bool disposed_ = false;
    std::map<int, std::function<void()>> listeners_;
    int nextListenerId_ = 0;
};

} // namespace quenlo::lan
