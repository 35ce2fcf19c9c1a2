#pragma once
// The file capability of one phone session: its session id and a fresh epoch. The session host
// announces it under "fileControl" in "welcome"; the phone switches file control on with a
// matching "file_control_ready", which the host acknowledges with "file_control_ack".
#include "core/json.h"

#include <string>
#include <string_view>

namespace quenlo::files {

inline constexpr std::size_t kMaxFileSessionLength = 128;

// 1 to 128 characters, each from 0x21 to 0x7E.
bool validFileSession(std::string_view session);

class FileControlScope {
public:
    // FormatError "invalid_file_scope" unless the session is valid and the epoch is a random
    // identifier.
    FileControlScope(std::string session, std::string epoch);

    const std::string& session() const { return session_; }
    const std::string& epoch() const { return epoch_; }

    // {"v": 1, "session", "epoch"}
    Json capability() const;
    // {"kind": "file_control_ack", "v": 1, "session", "epoch"}
    Json message() const;
    // Exactly {"kind": "file_control_ready", "v": 1, "session", "epoch"} of this scope.
    bool matches(const Json& message) const;

private:
    std::string session_;
    std::string epoch_;
};

} // namespace quenlo::files
