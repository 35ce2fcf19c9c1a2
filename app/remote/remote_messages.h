#pragma once
// The small value types of the screen share's media messages: where the shared monitor lies on the
// virtual desktop, the phone's remote input, the computer's answer to it and the release of remote
// control. Each is read from a decoded JSON object with an exact key set and bounded ranges and
// fails with one snake_case FormatError; the writing side produces the same form.
#include "core/errors.h"
#include "core/protocol/frame.h"
#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quenlo::remote {

// Bounds of the virtual-desktop coordinate space, in desktop pixels.
inline constexpr std::int64_t kMaxDesktopCoordinate = 65536;
inline constexpr std::int64_t kMaxScreenSide = 8192;
inline constexpr std::int64_t kMaxScreenArea = 16777216;
inline constexpr std::int64_t kMaxRemoteSequence = 2147483647;
inline constexpr std::size_t kMaxSourceUnits = 256;

struct RemoteRect {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const RemoteRect&) const = default;
};

struct RemotePoint {
    std::int64_t x = 0;
    std::int64_t y = 0;

    bool operator==(const RemotePoint&) const = default;
};

class RemoteScreenGeometry {
public:
    // FormatError "invalid_remote_screen_geometry" when an invariant does not hold.
    RemoteScreenGeometry(RemoteRect screen, RemoteRect desktop);

    // {"screen": R, "desktop": R} with R = {"left", "top", "width", "height"}, integers only.
    static RemoteScreenGeometry fromMap(const Json& value);
    Json toMap() const;

    // The absolute position (0..65535 on each axis over the virtual desktop) of a point on the
    // shared screen; nothing for a point off the screen.
    std::optional<RemotePoint> absolutePoint(RemotePoint point) const;

    const RemoteRect& screen() const { return screen_; }
    const RemoteRect& desktop() const { return desktop_; }

    bool operator==(const RemoteScreenGeometry&) const = default;

private:
    RemoteRect screen_;
    RemoteRect desktop_;
};

// A text of 1 to 256 UTF-16 units with no code point U+0000..U+001F or U+007F.
bool validRemoteSource(const Json& value);

class RemoteInputEvent {
public:
    // "invalid_remote_input", "invalid_remote_payload" or "invalid_remote_point".
    static RemoteInputEvent fromMessage(const Json& message);

    const std::string& epoch() const { return epoch_; }
    const std::string& source() const { return source_; }
    const std::string& token() const { return token_; }
    std::int64_t sequence() const { return sequence_; }
    const std::string& command() const { return command_; }
    const Json& payload() const { return payload_; }

    // The payload's position for a "point" event.
    std::optional<RemotePoint> point() const;
    // The command frame of a key, button, text or scroll event (only for validation);
    // StateError "capture_owned_hold_required" for a hold.
    Frame toFrame() const;

private:
    RemoteInputEvent(std::string epoch, std::string source, std::string token, std::int64_t sequence,
                     std::string command, Json payload);

    std::string epoch_;
    std::string source_;
    std::string token_;
    std::int64_t sequence_;
    std::string command_;
    Json payload_;
};

class RemoteInputReceipt {
public:
    RemoteInputReceipt(RemoteInputEvent event, bool accepted);

    // "invalid_input_result", or "invalid_remote_input" for bad identity entries.
    static RemoteInputReceipt fromMessage(const Json& message);
    // {"type": "input_result", "epoch", "source", "revision": 1, "token", "sequence", "accepted"}.
    Json toMessage() const;

    const RemoteInputEvent& event() const { return event_; }
    bool accepted() const { return accepted_; }

private:
    RemoteInputEvent event_;
    bool accepted_;
};

class RemoteControlRelease {
public:
    // A "control_release" or "control_release_result"; "invalid_control_release", or
    // "invalid_remote_input" for bad identity entries.
    static RemoteControlRelease fromMessage(const Json& message);
    // {"type": "control_release_result", "epoch", "source", "revision": 1, "token", "generation", "cleaned"}.
    Json toMessage(bool cleaned) const;

    const std::string& epoch() const { return epoch_; }
    const std::string& source() const { return source_; }
    const std::string& token() const { return token_; }
    std::int64_t generation() const { return generation_; }

private:
    RemoteControlRelease(std::string epoch, std::string source, std::string token, std::int64_t generation);

    std::string epoch_;
    std::string source_;
    std::string token_;
    std::int64_t generation_;
};

} // namespace quenlo::remote
