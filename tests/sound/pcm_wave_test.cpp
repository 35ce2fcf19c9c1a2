// The wave check every control sound passes, its volume scaling, and the sounds the build makes.
#include "core/errors.h"
#include "sound/control_sound_player.h"
#include "sound/pcm_wave.h"
#include "wave_fixture.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quenlo {
namespace {

using namespace quenlo::test;

std::string verdict(const QByteArray& bytes, double volume = 1.0)
{
    try {
        pcmWaveAtVolume(bytes, volume);
        return "accepted";
    } catch (const FormatError& error) {
        return error.code();
    }
}

QByteArray data(int bytes)
{
    QByteArray out(bytes, '\0');
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<char>(i * 7);
    return out;
}

WaveFormat stereo48k()
{
    WaveFormat format;
    format.channels = 2;
    return format;
}

WaveFormat with(void (*change)(WaveFormat&))
{
    WaveFormat format;
    change(format);
    return format;
}

TEST(PcmWave, CheckTable)
{
    const QByteArray fmt = fmtChunk();
    const QByteArray samples = waveChunk("data", data(200));
    const QByteArray oddChunk = waveChunk("LIST", QByteArray("abc"));
    const QByteArray oddChunkUnpadded = waveChunk("LIST", QByteArray("abc"), false);
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* expected;
    };
    const Case cases[] = {
        {"plain mono", riffWave(fmt + samples), "accepted"},
        {"odd chunk with its pad byte", riffWave(fmt + oddChunk + samples), "accepted"},
        {"odd chunk without its pad byte", riffWave(fmt + oddChunkUnpadded + samples), "invalid_pcm_wave"},
        {"odd chunk last, pad missing", riffWave(fmt + samples + oddChunkUnpadded), "invalid_pcm_wave"},
        {"odd chunk last, padded", riffWave(fmt + samples + oddChunk), "accepted"},
        {"one stray byte at the end", riffWave(fmt + samples + QByteArray(1, 'x')), "invalid_pcm_wave"},
        {"seven stray bytes at the end", riffWave(fmt + samples + QByteArray(7, 'x')), "invalid_pcm_wave"},
        {"data before fmt", riffWave(samples + fmt), "accepted"},
        {"stereo 48 kHz, 2 s of data", riffWave(fmtChunk(stereo48k()) + waveChunk("data", data(384000))), "accepted"},
        {"stereo 48 kHz, 2 s and one frame",
         riffWave(fmtChunk(stereo48k()) + waveChunk("data", data(384004))), "invalid_pcm_wave"},
        {"8,000 Hz", riffWave(fmtChunk(with([](WaveFormat& f) { f.rate = 8000; })) + samples), "accepted"},
        {"96,000 Hz", riffWave(fmtChunk(with([](WaveFormat& f) { f.rate = 96000; })) + samples), "accepted"},
        {"7,999 Hz", riffWave(fmtChunk(with([](WaveFormat& f) { f.rate = 7999; })) + samples), "invalid_pcm_wave"},
        {"96,001 Hz", riffWave(fmtChunk(with([](WaveFormat& f) { f.rate = 96001; })) + samples), "invalid_pcm_wave"},
        {"fmt of 18 bytes, no extension", riffWave(fmtChunk(with([](WaveFormat& f) { f.size = 18; })) + samples),
         "accepted"},
        {"fmt of 18 bytes with an extension",
         riffWave(fmtChunk(with([](WaveFormat& f) { f.size = 18, f.extension = 2; })) + samples), "invalid_pcm_wave"},
        {"fmt of 20 bytes", riffWave(fmtChunk(with([](WaveFormat& f) { f.size = 20; })) + samples), "invalid_pcm_wave"},
        {"floating point", riffWave(fmtChunk(with([](WaveFormat& f) { f.format = 3; })) + samples), "invalid_pcm_wave"},
        {"three channels", riffWave(fmtChunk(with([](WaveFormat& f) { f.channels = 3; })) + waveChunk("data", data(198))),
         "invalid_pcm_wave"},
        {"no channels", riffWave(fmtChunk(with([](WaveFormat& f) { f.channels = 0, f.blockAlign = 2; })) + samples),
         "invalid_pcm_wave"},
        {"8-bit", riffWave(fmtChunk(with([](WaveFormat& f) { f.bits = 8; })) + samples), "invalid_pcm_wave"},
        {"wrong byte rate", riffWave(fmtChunk(with([](WaveFormat& f) { f.byteRate = 48000; })) + samples),
         "invalid_pcm_wave"},
        {"wrong block alignment", riffWave(fmtChunk(with([](WaveFormat& f) { f.blockAlign = 4; })) + samples),
         "invalid_pcm_wave"},
        {"two fmt chunks", riffWave(fmt + fmt + samples), "invalid_pcm_wave"},
        {"two data chunks", riffWave(fmt + samples + samples), "invalid_pcm_wave"},
        {"no data chunk", riffWave(fmt + oddChunk + waveChunk("junk", data(40))), "invalid_pcm_wave"},
        {"no fmt chunk", riffWave(waveChunk("junk", data(16)) + samples), "invalid_pcm_wave"},
        {"empty data", riffWave(fmt + waveChunk("data", QByteArray()) + waveChunk("junk", data(8))), "invalid_pcm_wave"},
        {"stereo data of 6 bytes", riffWave(fmtChunk(stereo48k()) + waveChunk("data", data(6)) + waveChunk("junk", data(20))),
         "invalid_pcm_wave"},
        {"chunk running past the end", riffWave(fmt + QByteArray("data") + le32(202) + data(200)), "invalid_pcm_wave"},
        {"other chunk running past the end", riffWave(fmt + samples + QByteArray("junk") + le32(9) + data(8)),
         "invalid_pcm_wave"},
        {"RIFF size one too small", riffWave(fmt + samples, -1), "invalid_pcm_wave"},
        {"RIFF size one too large", riffWave(fmt + samples, 1), "invalid_pcm_wave"},
        {"not RIFF", QByteArray("RIFX") + riffWave(fmt + samples).mid(4), "invalid_pcm_wave"},
        {"not WAVE", riffWave(fmt + samples).replace(8, 4, "AVI "), "invalid_pcm_wave"},
        {"43 bytes", riffWave(fmt + waveChunk("data", data(4))).left(43), "invalid_pcm_wave"},
        {"above 2 MiB", riffWave(fmt + waveChunk("data", data(400)) + waveChunk("junk", data(2 * 1024 * 1024))),
         "invalid_pcm_wave"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verdict(c.bytes), c.expected) << c.name;
}

TEST(PcmWave, ExactlyTwoMebibytesIsTheLargestFile)
{
    // 2 MiB exactly: a short sound and a large chunk the check skips.
    const QByteArray head = fmtChunk() + waveChunk("data", data(400));
    const int junk = 2 * 1024 * 1024 - 12 - static_cast<int>(head.size()) - 8;
    const QByteArray wave = riffWave(head + waveChunk("junk", data(junk)));
    ASSERT_EQ(wave.size(), 2 * 1024 * 1024);
    EXPECT_EQ(verdict(wave), "accepted");
}

TEST(PcmWave, ScalingRoundsHalvesAwayFromZero)
{
    const QByteArray extra = waveChunk("LIST", QByteArray("odd"));
    const QByteArray wave = riffWave(fmtChunk() + extra + waveChunk("data", pcmSamples({-32768, 3, -3, 32767, 1, -1, 0, 5, -5})));
    const QByteArray half = pcmWaveAtVolume(wave, 0.5);
    ASSERT_EQ(half.size(), wave.size());
    EXPECT_EQ(dataOf(half), pcmSamples({-16384, 2, -2, 16384, 1, -1, 0, 3, -3}));
    // Everything but the samples is copied as it is.
    EXPECT_EQ(half.left(wave.size() - 18), wave.left(wave.size() - 18));

    EXPECT_EQ(dataOf(pcmWaveAtVolume(wave, 0.1)), pcmSamples({-3277, 0, 0, 3277, 0, 0, 0, 1, -1}));
    EXPECT_EQ(dataOf(pcmWaveAtVolume(wave, 0.0)), pcmSamples({0, 0, 0, 0, 0, 0, 0, 0, 0}));
    const QByteArray same = pcmWaveAtVolume(wave, 1.0);
    EXPECT_EQ(same, wave);
    EXPECT_NE(same.constData(), wave.constData()); // a copy, not the caller's bytes

    for (double volume : {-0.01, 1.01, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(verdict(wave, volume), "invalid_pcm_wave") << volume;
}

TEST(PcmWave, GeneratedSoundsPassTheCheckAndAreRepeatable)
{
    const QString built = QStringLiteral(QUENLO_TEST_SOUNDS_DIR);
    QTemporaryDir again;
    ASSERT_TRUE(again.isValid());
    ASSERT_EQ(QProcess::execute(QStringLiteral(QUENLO_TEST_SOUND_GENERATOR), {again.path()}), 0);
    for (auto identifier : kControlSoundIdentifiers) {
        const QString name = QString::fromLatin1(identifier.data(), static_cast<qsizetype>(identifier.size())) + ".wav";
        const QByteArray bytes = readFile(built + "/" + name);
        ASSERT_FALSE(bytes.isEmpty()) << name.toStdString();
        EXPECT_EQ(verdict(bytes), "accepted") << name.toStdString();
        EXPECT_EQ(verdict(bytes, 0.5), "accepted") << name.toStdString();
        // Short clicks: under a tenth of a second, and not silent.
        const QByteArray samples = dataOf(bytes);
        EXPECT_LT(samples.size(), 48000 * 2 / 10) << name.toStdString();
        int peak = 0;
        for (qsizetype i = 0; i + 1 < samples.size(); i += 2)
            peak = std::max(peak, std::abs(static_cast<int>(static_cast<std::int16_t>(
                                      static_cast<unsigned char>(samples[i]) | (static_cast<unsigned char>(samples[i + 1]) << 8)))));
        EXPECT_GT(peak, 8000) << name.toStdString();
        EXPECT_LT(peak, 32767) << name.toStdString();
        EXPECT_EQ(readFile(again.filePath(name)), bytes) << name.toStdString();
    }
    EXPECT_EQ(QDir(built).entryList(QDir::Files).size(), 4);
}

} // namespace
} // namespace quenlo
