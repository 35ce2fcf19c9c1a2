#pragma once
// The control-sound player of a workspace: plays the preview of a mouse or keyboard click sound at
// a volume. One sound plays at a time; overlapping requests are ordered by a counter, and a request
// that a newer one overtakes before it reaches the system answers true without playing. Every
// problem (unknown identifier, missing or oversized file, malformed wave, system refusal) answers
// false; nothing is thrown. Calls come from the UI thread; file lookups and reads run on worker
// threads.
#include "sound/native_windows_wave_api.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo {

class AppConfig;
enum class ControlSound;

// Makes the system sound access at the first play that needs it; may throw (the play then
// answers false).
using SoundPortFactory = std::function<std::unique_ptr<platform::SoundPort>()>;

// The four sound identifiers; each names the file "<identifier>.wav" in the sounds folder.
inline constexpr std::array<std::string_view, 4> kControlSoundIdentifiers = {
    "mouse_soft", "mouse_crisp", "keyboard_soft", "keyboard_mechanical"};

bool isControlSoundIdentifier(const QString& identifier);
// "mouse_" or "keyboard_" and the sound's name, when that is one of the four (silent has none).
std::optional<QString> controlSoundIdentifier(bool mouse, ControlSound sound);

// <asset folder>/assets/sounds
QString controlSoundsFolder();
// The system's sound output, on Linux through this ALSA PCM device.
SoundPortFactory systemSoundPortFactory(std::string device);
// The same through the configured sound device; with the setting refused, every play answers
// false.
SoundPortFactory systemSoundPortFactory(const AppConfig& config);

class WindowsControlSoundPlayer {
public:
    WindowsControlSoundPlayer(QString directory, SoundPortFactory portFactory);
    // Closes the player; a request still running answers false.
    ~WindowsControlSoundPlayer();

    WindowsControlSoundPlayer(const WindowsControlSoundPlayer&) = delete;
    WindowsControlSoundPlayer& operator=(const WindowsControlSoundPlayer&) = delete;

    // Volume 0: true, nothing played. Volume 1: play(). Otherwise a scaled copy of the checked
    // wave, played from memory.
    QCoro::Task<bool> playAtVolume(QString identifier, double volume);
    // The file as it is, by path, once it passed the wave check.
    QCoro::Task<bool> play(QString identifier);
    // Once only: disables the player, makes running requests end without playing and stops the
    // sound.
    void close();

    const QString& directory() const;
    bool isClosed() const;

private:
    struct State;
    static QCoro::Task<bool> playScaled(std::shared_ptr<State> state, QString identifier, double volume);
    static QCoro::Task<bool> playWhole(std::shared_ptr<State> state, QString identifier);
    std::shared_ptr<State> state_;
};

// The profile editor's preview: an identifier outside the four or an invalid volume gives false;
// volume 0 gives true without playing; otherwise the player's answer (false on any failure).
QCoro::Task<bool> playControlSound(WindowsControlSoundPlayer& player, QString identifier, double volume);

} // namespace quenlo
