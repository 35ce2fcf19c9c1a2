#include "sound/native_windows_wave_api.h"

#include "sound/pcm_wave.h"

#include <QDir>
#include <QFileInfo>

#include <cstring>

namespace quenlo {

namespace {
constexpr qsizetype kMaxPathLength = 255;
}

NativeWindowsWaveApi::NativeWindowsWaveApi(std::unique_ptr<platform::SoundPort> port) : port_(std::move(port))
{
    if (!port_)
        throw platform::SoundPortUnavailable("no sound port");
}

NativeWindowsWaveApi::~NativeWindowsWaveApi()
{
    if (!quiesce() && buffer_)
        (void)buffer_.release(); // still possibly read by the system: never freed
}

bool NativeWindowsWaveApi::quiesce()
{
    try {
        if (!port_->stop() && buffer_)
            return false;
        buffer_.reset();
        return true;
    } catch (...) {
        return false;
    }
}

bool NativeWindowsWaveApi::playMemory(const QByteArray& bytes)
{
    try {
        (void)pcmWaveAtVolume(bytes, 1.0);
        if (!quiesce())
            return false;
        auto buffer = std::make_unique<std::vector<std::uint8_t>>(static_cast<std::size_t>(bytes.size()), 0);
        std::memcpy(buffer->data(), bytes.constData(), buffer->size());
        buffer_ = std::move(buffer);
        if (!port_->playMemory(buffer_->data(), buffer_->size())) {
            quiesce();
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool NativeWindowsWaveApi::playFile(const QString& absolutePath)
{
    try {
        if (absolutePath.isEmpty() || absolutePath.size() > kMaxPathLength || absolutePath.contains(QChar(u'\0'))
            || !QDir::isAbsolutePath(absolutePath))
            return false;
        const QFileInfo info(absolutePath);
        if (!info.exists() || !info.isFile())
            return false;
        const std::u16string path(reinterpret_cast<const char16_t*>(absolutePath.utf16()),
                                  static_cast<std::size_t>(absolutePath.size()));
        if (!quiesce())
            return false;
        return port_->playFile(path);
    } catch (...) {
        return false;
    }
}

} // namespace quenlo
