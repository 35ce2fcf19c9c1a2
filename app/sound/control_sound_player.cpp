#include "sound/control_sound_player.h"

#include "core/app_config.h"
#include "core/asset_paths.h"
#include "core/settings/sound_preferences.h"
#include "sound/pcm_wave.h"

#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <cmath>
#include <optional>

namespace quenlo {

namespace {

// Runs a plain function that never throws on a pool thread and resumes the caller on its own
// thread with the result, always from the event loop: even when the worker is done before the
// caller looks, the caller's own next steps (a newer request, a close) come first, as they would
// while a real disk answers.
template <typename R, typename F>
QCoro::Task<R> onWorker(F fn)
{
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, fn = std::move(fn)]() mutable {
        promise->addResult(fn());
        promise->finish();
    });
    auto turn = QCoro::sleepFor(std::chrono::milliseconds(0));
    co_await std::move(turn);
    auto wait = qCoro(future).waitForFinished();
    R result = co_await std::move(wait);
    co_return result;
}

struct SoundFile {
    bool found = false; // a regular file of an accepted size
    QString absolutePath;
};

QCoro::Task<SoundFile> lookUp(QString path)
{
    return onWorker<SoundFile>([path]() noexcept {
        SoundFile file;
        try {
            const QFileInfo info(path);
            file.found = info.exists() && info.isFile() && info.size() >= kMinWaveBytes && info.size() <= kMaxWaveBytes;
            file.absolutePath = info.absoluteFilePath();
        } catch (...) {
            file.found = false;
        }
        return file;
    });
}

// The file's bytes scaled to the volume, or nothing when it cannot be read or is refused.
QCoro::Task<std::optional<QByteArray>> readAtVolume(QString path, double volume)
{
    return onWorker<std::optional<QByteArray>>([path, volume]() noexcept -> std::optional<QByteArray> {
        try {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                return std::nullopt;
            const QByteArray bytes = file.read(kMaxWaveBytes + 1);
            file.close();
            return pcmWaveAtVolume(bytes, volume);
        } catch (...) {
            return std::nullopt;
        }
    });
}

} // namespace

struct WindowsControlSoundPlayer::State {
    QString directory;
    SoundPortFactory portFactory;
    std::unique_ptr<NativeWindowsWaveApi> api;
    bool closed = false;
    std::uint64_t requests = 0;

    QString pathOf(const QString& identifier) const
    {
        return directory + QLatin1Char('/') + identifier + QStringLiteral(".wav");
    }

    // Creates the system access when missing; false when it cannot be had.
    bool ensureApi()
    {
        if (api)
            return true;
        try {
            api = std::make_unique<NativeWindowsWaveApi>(portFactory ? portFactory() : nullptr);
            return true;
        } catch (...) {
            return false;
        }
    }
};

bool isControlSoundIdentifier(const QString& identifier)
{
    for (auto known : kControlSoundIdentifiers)
        if (identifier == QLatin1String(known.data(), static_cast<qsizetype>(known.size())))
            return true;
    return false;
}

std::optional<QString> controlSoundIdentifier(bool mouse, ControlSound sound)
{
    const std::string_view name = controlSoundName(sound);
    const QString identifier = QString::fromLatin1(mouse ? "mouse_" : "keyboard_")
        + QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
    if (!isControlSoundIdentifier(identifier))
        return std::nullopt;
    return identifier;
}

QString controlSoundsFolder()
{
    return assetFolder() + QStringLiteral("/assets/sounds");
}

SoundPortFactory systemSoundPortFactory(std::string device)
{
    return [device = std::move(device)] { return platform::openSoundPort(platform::SoundPortOptions{device}); };
}

SoundPortFactory systemSoundPortFactory(const AppConfig& config)
{
    const auto device = config.value(Setting::soundDevice);
    if (!device)
        return [] () -> std::unique_ptr<platform::SoundPort> {
            throw platform::SoundPortUnavailable("the sound device setting was refused");
        };
    return systemSoundPortFactory(*device);
}

WindowsControlSoundPlayer::WindowsControlSoundPlayer(QString directory, SoundPortFactory portFactory)
    : state_(std::make_shared<State>())
{
    state_->directory = std::move(directory);
    state_->portFactory = std::move(portFactory);
}

WindowsControlSoundPlayer::~WindowsControlSoundPlayer()
{
    close();
}

const QString& WindowsControlSoundPlayer::directory() const
{
    return state_->directory;
}

bool WindowsControlSoundPlayer::isClosed() const
{
    return state_->closed;
}

void WindowsControlSoundPlayer::close()
{
    if (state_->closed)
        return;
    state_->closed = true;
    ++state_->requests;
    if (state_->api)
        (void)state_->api->quiesce();
}

QCoro::Task<bool> WindowsControlSoundPlayer::playAtVolume(QString identifier, double volume)
{
    return playScaled(state_, std::move(identifier), volume);
}

QCoro::Task<bool> WindowsControlSoundPlayer::play(QString identifier)
{
    return playWhole(state_, std::move(identifier));
}

QCoro::Task<bool> WindowsControlSoundPlayer::playScaled(std::shared_ptr<State> state, QString identifier, double volume)
{
    if (state->closed || !isControlSoundIdentifier(identifier) || !std::isfinite(volume) || volume < 0.0
        || volume > 1.0)
        co_return false;
    if (volume == 0.0)
        co_return true;
    if (volume == 1.0) {
        auto whole = playWhole(state, std::move(identifier));
        const bool played = co_await std::move(whole);
        co_return played;
    }
    const std::uint64_t request = ++state->requests;
    auto lookup = lookUp(state->pathOf(identifier));
    const SoundFile file = co_await std::move(lookup);
    if (state->closed)
        co_return false;
    if (state->requests != request)
        co_return true;
    if (!file.found)
        co_return false;
    auto read = readAtVolume(file.absolutePath, volume);
    const std::optional<QByteArray> scaled = co_await std::move(read);
    if (state->closed)
        co_return false;
    if (state->requests != request)
        co_return true;
    if (!scaled || !state->ensureApi())
        co_return false;
    co_return state->api->playMemory(*scaled);
}

QCoro::Task<bool> WindowsControlSoundPlayer::playWhole(std::shared_ptr<State> state, QString identifier)
{
    if (state->closed || !isControlSoundIdentifier(identifier))
        co_return false;
    const std::uint64_t request = ++state->requests;
    auto lookup = lookUp(state->pathOf(identifier));
    const SoundFile file = co_await std::move(lookup);
    if (state->closed)
        co_return false;
    if (state->requests != request)
        co_return true;
    if (!file.found)
        co_return false;
    // The file goes to the system as it is, so it must pass the same check as a scaled copy.
    auto read = readAtVolume(file.absolutePath, 1.0);
    const std::optional<QByteArray> checked = co_await std::move(read);
    if (state->closed)
        co_return false;
    if (state->requests != request)
        co_return true;
    if (!checked || !state->ensureApi())
        co_return false;
    co_return state->api->playFile(file.absolutePath);
}

QCoro::Task<bool> playControlSound(WindowsControlSoundPlayer& player, QString identifier, double volume)
{
    if (!isControlSoundIdentifier(identifier) || !isValidSoundVolume(volume))
        co_return false;
    if (volume == 0.0)
        co_return true;
    try {
        auto playing = player.playAtVolume(std::move(identifier), volume);
        const bool played = co_await std::move(playing);
        co_return played;
    } catch (...) {
        co_return false;
    }
}

} // namespace quenlo
