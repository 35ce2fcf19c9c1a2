#include "wave_fixture.h"

#include <QFile>

#include <cstring>

namespace quenlo::test {

QByteArray le16(std::uint16_t value)
{
    QByteArray out;
    out.append(static_cast<char>(value & 0xFF));
    out.append(static_cast<char>(value >> 8));
    return out;
}

QByteArray le32(std::uint32_t value)
{
    return le16(static_cast<std::uint16_t>(value & 0xFFFF)) + le16(static_cast<std::uint16_t>(value >> 16));
}

QByteArray waveChunk(const char* id, const QByteArray& body, bool pad)
{
    QByteArray out = QByteArray(id, 4) + le32(static_cast<std::uint32_t>(body.size())) + body;
    if (pad && body.size() % 2 == 1)
        out.append('\0');
    return out;
}

QByteArray fmtChunk(const WaveFormat& f)
{
    const std::uint16_t blockAlign = f.blockAlign ? f.blockAlign : static_cast<std::uint16_t>(f.channels * f.bits / 8);
    const std::uint32_t byteRate = f.byteRate ? f.byteRate : f.rate * blockAlign;
    QByteArray body = le16(f.format) + le16(f.channels) + le32(f.rate) + le32(byteRate) + le16(blockAlign) + le16(f.bits);
    if (f.size == 18)
        body += le16(f.extension);
    else
        body += QByteArray(static_cast<qsizetype>(f.size) - 16, '\0');
    return waveChunk("fmt ", body);
}

QByteArray riffWave(const QByteArray& chunks, int sizeDelta)
{
    return QByteArray("RIFF") + le32(static_cast<std::uint32_t>(4 + chunks.size() + sizeDelta)) + QByteArray("WAVE")
        + chunks;
}

QByteArray pcmSamples(const std::vector<std::int16_t>& samples)
{
    QByteArray out;
    for (std::int16_t s : samples)
        out += le16(static_cast<std::uint16_t>(s));
    return out;
}

QByteArray monoWave(const std::vector<std::int16_t>& samples)
{
    return riffWave(fmtChunk() + waveChunk("data", pcmSamples(samples)));
}

QByteArray clickWave(int frames, std::uint32_t rate, std::uint16_t channels)
{
    std::vector<std::int16_t> samples;
    for (int i = 0; i < frames; ++i) {
        const int level = static_cast<int>(30001 - (30000LL * i) / frames); // odd at the start, falling
        for (int c = 0; c < channels; ++c)
            samples.push_back(static_cast<std::int16_t>(((i / 7) % 2 == 0 ? level : -level) + c));
    }
    WaveFormat format;
    format.rate = rate;
    format.channels = channels;
    return riffWave(fmtChunk(format) + waveChunk("data", pcmSamples(samples)));
}

QByteArray dataOf(const QByteArray& wave)
{
    const qsizetype at = wave.indexOf("data");
    if (at < 0 || wave.size() < at + 8)
        return {};
    std::uint32_t size = 0;
    for (int i = 3; i >= 0; --i)
        size = (size << 8) | static_cast<unsigned char>(wave[at + 4 + i]);
    return wave.mid(at + 8, size);
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace quenlo::test
