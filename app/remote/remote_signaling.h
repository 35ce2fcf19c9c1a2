#pragma once
// The screen share's signalling on a phone's line. Media messages (WebRTC descriptions and
// candidates, frame probes, screen and control messages) may be up to 64 KiB, while a line holds
// at most 8192 bytes, so one binding per granted phone cuts each outgoing message into numbered
// "remote_signal_v1" fragment lines and reassembles the phone's fragments, checking the SHA-256
// digest and the message itself before handing it on. The binding never writes to the line.
#include "core/errors.h"
#include "core/json.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::remote {

inline constexpr const char* kRemoteSignalKind = "remote_signal_v1";
inline constexpr std::size_t kMediaFragmentBytes = 2048;
inline constexpr std::size_t kMaxMediaFragments = 32;
inline constexpr std::size_t kMaxMediaMessageBytes = kMediaFragmentBytes * kMaxMediaFragments;
inline constexpr std::size_t kMaxFragmentBodyLength = 2732;
inline constexpr std::int64_t kMaxMediaMessageId = 2147483647;
inline constexpr std::int64_t kMediaAssemblyMicros = 3'000'000;
inline constexpr std::size_t kMaxMediaSessionUnits = 128;

class RemoteSignaling {
public:
    // Microseconds elapsed on the owner's monotonic stopwatch.
    using Clock = std::function<std::int64_t()>;

    // FormatError "invalid_media_binding" for a session name that is empty, longer than 128
    // UTF-16 units or holds a code point below 32 or equal to 127, or an epoch that is not a
    // random identifier.
    RemoteSignaling(std::string epoch, Clock clock, std::string session);

    const std::string& epoch() const { return epoch_; }
    const std::string& session() const { return session_; }
    bool closed() const { return closed_; }

    // The fragment lines of one message, in order. FormatError from validateMessage,
    // "screen_info_epoch_mismatch", "media_message_limit"; StateError "media_closed".
    std::vector<Json> encode(const Json& message);
    // Takes one received fragment line; the whole, checked message once its last fragment came.
    // Nothing for an absorbed or ignored line, or once closed. FormatError on a broken fragment.
    std::optional<Json> accept(const Json& line);
    // Drops an open assembly that is 3 seconds old (or whose start lies in the clock's future).
    void expire();
    // Marks the binding closed and drops any assembly.
    void close();

    // Throws the type's FormatError unless the message is a valid media message.
    static void validateMessage(const Json& message);
    // Whether a message of this type names the share epoch.
    static bool epochBearing(const std::string& type);

private:
    struct Assembly {
        std::int64_t id = 0;
        std::int64_t parts = 0;
        std::string hash;
        std::int64_t started = 0;
        QByteArray bytes;
        std::int64_t nextPart = 0;
    };

    std::string epoch_;
    Clock clock_;
    std::string session_;
    std::int64_t sent_ = 0;
    std::int64_t lastFinished_ = 0;
    std::optional<Assembly> assembly_;
    bool closed_ = false;
};

} // namespace quenlo::remote
