// Sound output on Linux through an ALSA PCM device (a setting, "default" unless told otherwise).
// A play opens the device at once, so a missing or busy device answers false there and then; a
// worker thread writes the samples and lets the device drain. stop() raises the worker's stop
// flag and joins it, so when it returns the worker no longer reads the caller's memory.
//
// Only 16-bit linear PCM waves, mono or stereo, are played; ALSA's plug layer converts the rate
// to what the device takes. ALSA's own error printing is switched off for the process: a machine
// without a sound card would otherwise write a page of messages for every preview.
#include "quenlo/platform/sound_port.h"
#include "utf16_text.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quenlo::platform {

namespace {

// Largest file played by path (the previews use files of at most 2 MiB).
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;
// What the device buffers ahead; bounds how long the sound lasts after a stop.
constexpr unsigned kLatencyMicros = 100'000;
// How long the worker waits for room before it looks at its stop flag again.
constexpr int kWaitMillis = 10;
// Frames handed to the device per write.
constexpr std::size_t kChunkFrames = 1024;

void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

void silenceAlsaOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(quietAlsa); });
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
        | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct WaveView {
    unsigned channels = 0;
    unsigned rate = 0;
    const std::uint8_t* samples = nullptr;
    std::size_t frames = 0;
};

// The format and sample data of a RIFF/WAVE image holding 16-bit PCM, mono or stereo.
std::optional<WaveView> readWave(const std::uint8_t* bytes, std::size_t size)
{
    if (!bytes || size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0)
        return std::nullopt;
    WaveView view;
    bool haveFormat = false;
    unsigned blockAlign = 0;
    std::size_t offset = 12;
    while (size - offset >= 8) {
        const std::uint8_t* chunk = bytes + offset;
        const std::size_t length = le32(chunk + 4);
        if (length > size - offset - 8)
            return std::nullopt;
        const std::uint8_t* body = chunk + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (length < 16 || le16(body) != 1 || le16(body + 14) != 16)
                return std::nullopt;
            view.channels = le16(body + 2);
            view.rate = le32(body + 4);
            blockAlign = le16(body + 12);
            if (view.channels < 1 || view.channels > 2 || view.rate == 0 || blockAlign != view.channels * 2)
                return std::nullopt;
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat)
                return std::nullopt;
            view.samples = body;
            view.frames = length / blockAlign;
            return view.frames > 0 ? std::optional<WaveView>(view) : std::nullopt;
        }
        offset += 8 + length + (length & 1);
        if (offset > size)
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> utf8Path(const std::u16string& path)
{
    return toUtf8Strict(path);
}

// One sound being played: the open device and the worker writing to it. The worker alone uses
// the device until it has been joined.
class Playback {
public:
    Playback(snd_pcm_t* pcm, WaveView wave, std::vector<std::uint8_t> owned)
        : pcm_(pcm), wave_(wave), owned_(std::move(owned))
    {
        worker_ = std::thread([this] { run(); });
    }

    ~Playback()
    {
        stop_.store(true);
        if (worker_.joinable())
            worker_.join();
        snd_pcm_close(pcm_);
    }

    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

private:
    void run()
    {
        const std::size_t frameBytes = wave_.channels * 2;
        std::size_t done = 0;
        while (done < wave_.frames && !stop_.load()) {
            const int ready = snd_pcm_wait(pcm_, kWaitMillis);
            if (ready < 0) {
                if (snd_pcm_recover(pcm_, ready, 1) < 0)
                    return finish(false);
                continue;
            }
            if (ready == 0)
                continue;
            const std::size_t count = std::min(kChunkFrames, wave_.frames - done);
            const snd_pcm_sframes_t written =
                snd_pcm_writei(pcm_, wave_.samples + done * frameBytes, static_cast<snd_pcm_uframes_t>(count));
            if (written == -EAGAIN)
                continue;
            if (written < 0) {
                if (snd_pcm_recover(pcm_, static_cast<int>(written), 1) < 0)
                    return finish(false);
                continue;
            }
            done += static_cast<std::size_t>(written);
        }
        // A sound shorter than the device's start threshold has not started yet.
        if (!stop_.load() && snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED)
            snd_pcm_start(pcm_);
        // Wait for the device to play what it holds, looking at the stop flag as it goes.
        while (!stop_.load()) {
            snd_pcm_sframes_t delay = 0;
            if (snd_pcm_state(pcm_) != SND_PCM_STATE_RUNNING || snd_pcm_delay(pcm_, &delay) < 0 || delay <= 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMillis / 2));
        }
        finish(!stop_.load());
    }

    void finish(bool drain)
    {
        if (drain) {
            snd_pcm_nonblock(pcm_, 0);
            snd_pcm_drain(pcm_);
        } else {
            snd_pcm_drop(pcm_);
        }
    }

    snd_pcm_t* pcm_;
    WaveView wave_;
    std::vector<std::uint8_t> owned_;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

class AlsaSoundPort final : public SoundPort {
public:
    explicit AlsaSoundPort(std::string device) : device_(std::move(device)) {}
    ~AlsaSoundPort() override { stop(); }

    bool playMemory(const std::uint8_t* bytes, std::size_t size) override
    {
        std::lock_guard lock(mutex_);
        current_.reset();
        return start(bytes, size, {});
    }

    bool playFile(const std::u16string& path) override
    {
        std::lock_guard lock(mutex_);
        current_.reset();
        const auto name = utf8Path(path);
        if (!name || name->empty() || name->front() != '/')
            return false;
        std::ifstream file(*name, std::ios::binary);
        if (!file)
            return false;
        std::vector<std::uint8_t> bytes;
        char block[65536];
        while (file) {
            file.read(block, sizeof(block));
            bytes.insert(bytes.end(), block, block + file.gcount());
            if (bytes.size() > kMaxFileBytes)
                return false;
        }
        if (file.bad())
            return false;
        const std::uint8_t* data = bytes.data();
        const std::size_t size = bytes.size();
        return start(data, size, std::move(bytes));
    }

    bool stop() override
    {
        std::lock_guard lock(mutex_);
        current_.reset();
        return true;
    }

private:
    // `owned` holds the bytes when they came from a file (the vector's storage does not move).
    bool start(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t> owned)
    {
        const auto wave = readWave(bytes, size);
        if (!wave)
            return false;
        snd_pcm_t* pcm = nullptr;
        // Non-blocking open: a device another program holds answers at once instead of waiting.
        if (snd_pcm_open(&pcm, device_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
            return false;
        if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, wave->channels, wave->rate,
                               1, kLatencyMicros)
            < 0) {
            snd_pcm_close(pcm);
            return false;
        }
        try {
            current_ = std::make_unique<Playback>(pcm, *wave, std::move(owned));
        } catch (...) {
            snd_pcm_close(pcm);
            return false;
        }
        return true;
    }

    std::string device_;
    std::mutex mutex_;
    std::unique_ptr<Playback> current_;
};

} // namespace

std::unique_ptr<SoundPort> openSoundPort(const SoundPortOptions& options)
{
    silenceAlsaOnce();
    return std::make_unique<AlsaSoundPort>(options.device.empty() ? std::string("default") : options.device);
}

} // namespace quenlo::platform
