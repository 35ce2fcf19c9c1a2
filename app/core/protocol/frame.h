#pragma once
// Command frames: the phone's control commands as they travel on its line, and the shared
// vocabularies of commands, control modes and key names (the latter in core/protocol/key_chord.h).
//
// Frame::decode checks a received line strictly (envelope, then the command's payload) and either
// returns a fully validated frame or throws ProtocolException with one reason code:
// "message_too_large", "invalid_json", "invalid_envelope", "unknown_command", "invalid_payload".
#include "core/errors.h"
#include "core/json.h"
#include "core/protocol/key_chord.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo {

// A failure of the phone protocol; it ends only the line of the phone that caused it.
// reason() is the snake_case code (the same as code() and what()).
class ProtocolException : public QuenloError {
public:
    explicit ProtocolException(std::string reason) : QuenloError(std::move(reason)) {}
    const std::string& reason() const noexcept { return code(); }
    // "ProtocolException(<reason>)"
    std::string toString() const { return "ProtocolException(" + reason() + ")"; }
};

// The twelve commands, in declaration order; the wire name is the enumerator's name.
enum class Command {
    heartbeat,
    activate,
    suspend,
    releaseAll,
    mouseDelta,
    scroll,
    button,
    key,
    text,
    gamepadState,
    mouseShortcut,
    gamepadShortcut,
};

const std::array<Command, 12>& allCommands();
std::string_view commandName(Command command);
// The command whose wire name is exactly `name` (case-sensitive), or nothing.
std::optional<Command> commandFromName(std::string_view name);

// Control modes in their fixed order (screens list them mouse, keyboard, gamepad).
enum class ControlMode {
    mouse,
    keyboard,
    gamepad,
};

const std::array<ControlMode, 3>& allControlModes();
std::string_view controlModeName(ControlMode mode);
std::optional<ControlMode> controlModeFromName(std::string_view name);
// A set of modes on the wire: a JSON list of their names, in the order given.
Json controlModesToJson(const std::vector<ControlMode>& modes);

// One phone command. Construction checks nothing; decode() and validatePayload() do.
class Frame {
public:
    // Longest line, in UTF-8 bytes without its line feed.
    static constexpr std::size_t kMaxLineBytes = 8192;
    // Bounds of "session" and "epoch", in UTF-16 code units.
    static constexpr std::size_t kMaxIdUnits = 128;
    static constexpr double kMaxMouseDelta = 200;
    static constexpr double kMaxScrollTicks = 10;
    static constexpr std::int64_t kMaxGamepadButtons = 65535;
    static constexpr std::size_t kMaxTextUnits = 32;
    static constexpr std::size_t kHandoffLength = 48;

    Frame(std::string session, std::string epoch, std::int64_t seq, Command command, Json payload);

    const std::string& session() const { return session_; }
    const std::string& epoch() const { return epoch_; }
    std::int64_t seq() const { return seq_; }
    Command command() const { return command_; }
    // The payload object as received (key order kept).
    const Json& payload() const { return payload_; }

    // Checks, in order: size, JSON syntax, envelope types, envelope ranges, command name, payload.
    // Throws ProtocolException; never returns a partly validated frame. Keys of the envelope
    // other than the six it defines are ignored.
    static Frame decode(std::string_view line);

    // Throws ProtocolException("invalid_payload") unless the payload obeys the rule of the
    // command. A failure other than a format error passes through unchanged.
    void validatePayload() const;

    // The wire form {"v":1,"session","epoch","seq","command","payload"}.
    Json toJson() const;

private:
    std::string session_;
    std::string epoch_;
    std::int64_t seq_;
    Command command_;
    Json payload_;
};

// The button sets of the button and shortcut commands.
const std::array<std::string_view, 5>& mouseButtonNames();        // button
const std::array<std::string_view, 2>& mouseShortcutButtonNames(); // mouseShortcut
const std::array<std::string_view, 14>& gamepadShortcutButtonNames();

} // namespace quenlo
