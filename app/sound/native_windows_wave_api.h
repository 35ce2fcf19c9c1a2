#pragma once
// Thin access to the system's sound function for the control-sound player. It owns the memory of
// the sound being played from memory and frees it only after the system was told to stop, and it
// checks what it hands over: every memory image passes the wave check, every path is absolute,
// short and names an existing file.
#include "quenlo/platform/sound_port.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace quenlo {

class NativeWindowsWaveApi {
public:
    // Takes the bound system function; a null port is refused with SoundPortUnavailable.
    explicit NativeWindowsWaveApi(std::unique_ptr<platform::SoundPort> port);
    // Stops the system before the held memory goes; if the system refuses to stop, the memory is
    // left allocated rather than freed under a sound that may still be reading it.
    ~NativeWindowsWaveApi();

    NativeWindowsWaveApi(const NativeWindowsWaveApi&) = delete;
    NativeWindowsWaveApi& operator=(const NativeWindowsWaveApi&) = delete;

    // Plays a checked wave image from a copy this object keeps until the next stop.
    bool playMemory(const QByteArray& bytes);
    // Plays a wave file by absolute path (1 to 255 characters, no NUL, an existing file).
    bool playFile(const QString& absolutePath);
    // Stops any sound of the process and, once the system agreed, frees the held memory.
    bool quiesce();

    bool holdsBuffer() const { return buffer_ != nullptr; }

private:
    // Declared before the port so that on destruction the port (and any sound it still plays)
    // goes first.
    std::unique_ptr<std::vector<std::uint8_t>> buffer_;
    std::unique_ptr<platform::SoundPort> port_;
};

} // namespace quenlo
