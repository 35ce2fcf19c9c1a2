#pragma once
// The operating system's sound output as the control-sound preview uses it: play one wave image
// from memory, play one wave file by path, stop. Every call answers true or false and returns at
// once; the sound plays on in the background. Only one sound plays at a time: a new play ends the
// one before it.
//
// Windows: PlaySoundW of winmm.dll (bound at run time from the system directory). Linux: an ALSA
// PCM device, the samples written by a worker thread.
//
// The caller owns the memory of a memory play and keeps it alive and unchanged until stop() has
// answered true (or the port is gone); checking the wave and the path is the caller's job too.
// Plain C++ so the Win32 side builds with the cross compiler.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace quenlo::platform {

// The system's sound function could not be bound.
class SoundPortUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SoundPortOptions {
    // The ALSA PCM device name on Linux ("default", "hw:0,0", "file:FILE=/tmp/x.raw,FORMAT=raw");
    // not used on Windows.
    std::string device = "default";
};

class SoundPort {
public:
    virtual ~SoundPort() = default;

    // Starts playing a RIFF/WAVE image held in memory. The bytes are read while the sound plays.
    virtual bool playMemory(const std::uint8_t* bytes, std::size_t size) = 0;
    // Starts playing the wave file at this absolute path (UTF-16).
    virtual bool playFile(const std::u16string& path) = 0;
    // Stops whatever this port plays; once it answers true the memory of a memory play is no
    // longer read.
    virtual bool stop() = 0;
};

// The system's sound output. Throws SoundPortUnavailable when the system function cannot be bound;
// a missing or busy sound device is not an error here, it makes the plays answer false.
std::unique_ptr<SoundPort> openSoundPort(const SoundPortOptions& options);

} // namespace quenlo::platform
