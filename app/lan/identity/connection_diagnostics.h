#pragma once
// The last 64 connection events with their UTC times, the most recent event, the failure that no
// later progress event has cleared, a Turkish hint, and a JSON export for support. There is no
// log file: this is all the program remembers of connection attempts.
//
// Only event codes and times are ever recorded, so tokens, pairing codes, keys, addresses and
// names cannot reach the export: record() takes nothing but an event.
#include "core/app_build.h"
#include "core/clock.h"

#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo::lan {

enum class ConnectionEvent {
    connecting,
    listening,
    transportReached,
    helloReceived,
    awaitingApproval,
    paired,
    protocolMismatch,
    invalidInvite,
    accountMismatch,
    emailUnverified,
    accountLookupFailed,
    hostRejected,
    handshakeFailed,
    connectFailed,
    gamepadUnavailable,
    networkUnavailable,
    tlsFailed,
    approvalTimedOut,
};

// The event's name, which is its code in the export.
std::string_view connectionEventName(ConnectionEvent event);

// The application's version and build text written into the export.
using quenlo::kApplicationBuild;
inline constexpr std::size_t kMaxDiagnosticEvents = 64;

class ConnectionDiagnostics {
public:
    explicit ConnectionDiagnostics(const Clock& clock = systemClock());

    void record(ConnectionEvent event);
    // The Turkish hint for lastEvent, or nothing.
    std::optional<std::string> hint() const;
    // {"v":1,"build":…,"events":[{"atUtc","code"}…]} oldest first, compact.
    std::string exportText() const;

    std::optional<ConnectionEvent> lastEvent() const { return lastEvent_; }
    std::optional<ConnectionEvent> lastFailure() const { return lastFailure_; }

    struct Entry {
        std::string atUtc;
        std::string code;
    };
    const std::deque<Entry>& events() const { return events_; }

private:
    const Clock* clock_;
    std::deque<Entry> events_;
    std::optional<ConnectionEvent> lastEvent_;
    std::optional<ConnectionEvent> lastFailure_;
};

// ISO 8601 UTC text with milliseconds and a trailing "Z" ("2027-01-15T08:00:00.000Z").
std::string isoUtc(std::int64_t millis);

} // namespace quenlo::lan
