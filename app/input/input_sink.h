#pragma once
// Where the phone session host sends the mouse, keyboard and text commands of admitted frames.
// The sink never presses a key or button the local user already holds (so never releases it
// either) and remembers everything it pressed, so that a session's end or the host's stop can let
// go of all of it, even after a failed call.
#include <stdexcept>

namespace quenlo {

class Frame;
class ControlSession;

// The system refused an injected event (or a command that must not reach the sink came in). The
// session host treats it as fatal for the whole host. Carries no fields.
class InputFailure : public std::runtime_error {
public:
    InputFailure() : std::runtime_error("Windows giriş işlemi engellendi. Kontrol durduruldu.") {}
};

class InputSink {
public:
    virtual ~InputSink() = default;
    // Checks the frame's payload (ProtocolException "invalid_payload", nothing sent) and injects
    // it. Throws InputFailure when the system refuses an event.
    virtual void apply(const Frame& frame) = 0;
    // Lets go of everything when the ended session used desktop input; otherwise nothing.
    virtual void release(const ControlSession& session) = 0;
    // Lets go of everything held; tries every entry, then throws InputFailure if any failed.
    virtual void releaseAll() = 0;
};

} // namespace quenlo
