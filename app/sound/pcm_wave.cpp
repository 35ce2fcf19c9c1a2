#include "sound/pcm_wave.h"

#include "core/errors.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace quenlo {

namespace {

[[noreturn]] void refuseWave() { throw FormatError("invalid_pcm_wave"); }

std::uint32_t le16(const char* p)
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0]))
        | (static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8);
}

std::uint32_t le32(const char* p)
{
    return le16(p) | (le16(p + 2) << 16);
}

} // namespace

QByteArray pcmWaveAtVolume(const QByteArray& bytes, double volume)
{
    if (!std::isfinite(volume) || volume < 0.0 || volume > 1.0)
        refuseWave();
    const qsizetype size = bytes.size();
    if (size < kMinWaveBytes || size > kMaxWaveBytes)
        refuseWave();
    const char* b = bytes.constData();
    if (std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0 || le32(b + 4) != static_cast<std::uint32_t>(size - 8))
        refuseWave();

    bool haveFormat = false;
    bool haveData = false;
    std::uint32_t channels = 0;
    std::uint32_t rate = 0;
    std::uint32_t blockAlign = 0;
    qsizetype dataOffset = 0;
    qsizetype dataSize = 0;
    qsizetype offset = 12;
    while (size - offset >= 8) {
        const char* chunk = b + offset;
        const qsizetype length = le32(chunk + 4);
        if (length > size - offset - 8)
            refuseWave();
        const char* body = chunk + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (haveFormat || (length != 16 && length != 18))
                refuseWave();
            channels = le16(body + 2);
            rate = le32(body + 4);
            blockAlign = le16(body + 12);
            if (le16(body) != 1 || (channels != 1 && channels != 2) || rate < 8000 || rate > 96000
                || le32(body + 8) != channels * rate * 2 || blockAlign != channels * 2 || le16(body + 14) != 16
                || (length == 18 && le16(body + 16) != 0))
                refuseWave();
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (haveData)
                refuseWave();
            haveData = true;
            dataOffset = offset + 8;
            dataSize = length;
        }
        // A chunk of odd size is followed by one pad byte, which must be there.
        offset += 8 + length + (length & 1);
        if (offset > size)
            refuseWave();
    }
    if (offset != size || !haveFormat || !haveData || dataSize == 0 || dataSize % blockAlign != 0
        || dataSize > static_cast<qsizetype>(channels) * rate * 4)
        refuseWave();

    QByteArray out(bytes);
    out.detach();
    char* samples = out.data() + dataOffset;
    for (qsizetype i = 0; i + 1 < dataSize; i += 2) {
        const auto sample = static_cast<std::int16_t>(le16(samples + i));
        // std::round rounds halves away from zero; |sample × volume| never exceeds 32768.
        const auto scaled = static_cast<std::int32_t>(std::round(sample * volume));
        const auto word = static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled));
        samples[i] = static_cast<char>(word & 0xFF);
        samples[i + 1] = static_cast<char>(word >> 8);
    }
    return out;
}

} // namespace quenlo
