#pragma once
// Small builders of RIFF/WAVE images for the sound tests.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace quenlo::test {

QByteArray le16(std::uint16_t value);
QByteArray le32(std::uint32_t value);

// A chunk: identifier, size, body, and the pad byte after an odd body unless told otherwise.
QByteArray waveChunk(const char* id, const QByteArray& body, bool pad = true);

struct WaveFormat {
    std::uint16_t format = 1;
    std::uint16_t channels = 1;
    std::uint32_t rate = 48000;
    std::uint16_t bits = 16;
    // 0: computed from the fields above.
    std::uint32_t byteRate = 0;
    std::uint16_t blockAlign = 0;
    // 16, or 18 with the extension size below.
    std::uint32_t size = 16;
    std::uint16_t extension = 0;
};
QByteArray fmtChunk(const WaveFormat& format = {});

// "RIFF", the size of what follows, "WAVE" and the chunks. sizeDelta is added to the size field.
QByteArray riffWave(const QByteArray& chunks, int sizeDelta = 0);

// Little-endian 16-bit samples.
QByteArray pcmSamples(const std::vector<std::int16_t>& samples);
// A mono 48 kHz wave of these samples.
QByteArray monoWave(const std::vector<std::int16_t>& samples);
// A mono 48 kHz click of `frames` samples (a decaying square pattern, full of odd values).
QByteArray clickWave(int frames, std::uint32_t rate = 48000, std::uint16_t channels = 1);
// The samples of a wave (the body of its data chunk), for a wave made here.
QByteArray dataOf(const QByteArray& wave);

bool writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);

} // namespace quenlo::test
