// The Linux sound port on a real ALSA device: the file PCM, which writes every sample it is given
// to a file instead of a sound card.
#include "core/app_config.h"
#include "quenlo/platform/sound_port.h"
#include "sound/control_sound_player.h"
#include "sound/pcm_wave.h"
#include "support/run_task.h"
#include "wave_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace quenlo {
namespace {

using namespace quenlo::test;
using namespace std::chrono_literals;

std::string filePcm(const QString& path)
{
    return "file:FILE=" + path.toStdString() + ",FORMAT=raw";
}

std::u16string utf16(const QString& text)
{
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

// Waits until the file holds `size` bytes (the device writes as it plays).
QByteArray waitForFile(const QString& path, qsizetype size)
{
    pumpUntil([&] { return QFileInfo(path).size() >= size; }, 10s);
    return readFile(path);
}

class AlsaSoundPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        output = folder.filePath("out.raw");
        sounds = folder.filePath("sounds");
        ASSERT_TRUE(QDir().mkpath(sounds));
    }

    QTemporaryDir folder;
    QString output;
    QString sounds;
};

TEST_F(AlsaSoundPortTest, ThePreviewWritesExactlyTheScaledSamples)
{
    const QByteArray mono = clickWave(4801);
    const QByteArray stereo = clickWave(2205, 44100, 2);
    ASSERT_TRUE(writeFile(sounds + "/mouse_crisp.wav", mono));
    ASSERT_TRUE(writeFile(sounds + "/keyboard_mechanical.wav", stereo));
    WindowsControlSoundPlayer player(sounds, systemSoundPortFactory(filePcm(output)));

    // Each play writes the file anew; removing it first keeps an earlier play's bytes out.
    QFile::remove(output);
    EXPECT_TRUE(runTask(playControlSound(player, "mouse_crisp", 0.5)));
    const QByteArray expected = dataOf(pcmWaveAtVolume(mono, 0.5));
    EXPECT_EQ(waitForFile(output, expected.size()), expected);

    // Full volume goes by path: the file's own samples, unchanged.
    QFile::remove(output);
    EXPECT_TRUE(runTask(playControlSound(player, "keyboard_mechanical", 1.0)));
    EXPECT_EQ(waitForFile(output, dataOf(stereo).size()), dataOf(stereo));

    QFile::remove(output);
    EXPECT_TRUE(runTask(playControlSound(player, "keyboard_mechanical", 0.3)));
    const QByteArray quiet = dataOf(pcmWaveAtVolume(stereo, 0.3));
    EXPECT_EQ(waitForFile(output, quiet.size()), quiet);
    player.close();
}

TEST_F(AlsaSoundPortTest, StopReturnsOnlyOnceTheWorkerLetGoOfTheBuffer)
{
    auto port = platform::openSoundPort({filePcm(output)});
    for (int round = 0; round < 20; ++round) {
        // Two seconds of sound in memory that is freed as soon as stop returns: a worker still
        // reading it would be caught by the address sanitizer.
        const QByteArray wave = clickWave(96000);
        auto copy = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(wave.size()));
        std::memcpy(copy.get(), wave.constData(), static_cast<std::size_t>(wave.size()));
        ASSERT_TRUE(port->playMemory(copy.get(), static_cast<std::size_t>(wave.size())));
        if (round % 2 == 1)
            std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(port->stop());
        copy.reset();
    }
    // A new play ends the one before it the same way.
    const QByteArray first = clickWave(96000);
    const QByteArray second = clickWave(480);
    ASSERT_TRUE(port->playMemory(reinterpret_cast<const std::uint8_t*>(first.constData()), first.size()));
    QFile::remove(output);
    ASSERT_TRUE(port->playMemory(reinterpret_cast<const std::uint8_t*>(second.constData()), second.size()));
    EXPECT_EQ(waitForFile(output, dataOf(second).size()), dataOf(second));
    port.reset();
}

TEST_F(AlsaSoundPortTest, NoDeviceOrNoWaveGivesFalse)
{
    const QByteArray wave = clickWave(480);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(wave.constData());
    ASSERT_TRUE(writeFile(sounds + "/a.wav", wave));

    auto missing = platform::openSoundPort({"quenlo_no_such_device"});
    EXPECT_FALSE(missing->playMemory(bytes, static_cast<std::size_t>(wave.size())));
    EXPECT_FALSE(missing->playFile(utf16(sounds + "/a.wav")));
    EXPECT_TRUE(missing->stop());
    auto noCard = platform::openSoundPort({"hw:CARD=99"});
    EXPECT_FALSE(noCard->playMemory(bytes, static_cast<std::size_t>(wave.size())));

    auto port = platform::openSoundPort({filePcm(output)});
    EXPECT_FALSE(port->playFile(utf16(sounds + "/missing.wav")));
    EXPECT_FALSE(port->playFile(utf16(QStringLiteral("a.wav"))));
    EXPECT_FALSE(port->playMemory(bytes, 20));
    EXPECT_FALSE(port->playMemory(nullptr, 0));
    const QByteArray eightBit = riffWave(fmtChunk([] {
        WaveFormat f;
        f.bits = 8;
        return f;
    }()) + waveChunk("data", QByteArray(100, 'x')));
    EXPECT_FALSE(port->playMemory(reinterpret_cast<const std::uint8_t*>(eightBit.constData()), eightBit.size()));
    QFile::remove(output);
    EXPECT_TRUE(port->playFile(utf16(sounds + "/a.wav")));
    EXPECT_EQ(waitForFile(output, dataOf(wave).size()), dataOf(wave));
}

TEST_F(AlsaSoundPortTest, TheConfiguredDeviceIsTheOneUsed)
{
    const QByteArray wave = clickWave(480);
    ASSERT_TRUE(writeFile(sounds + "/mouse_soft.wav", wave));
    const auto configWith = [](std::optional<std::string> device) {
        return AppConfig::fromSources(
            [device](std::string_view name) -> std::optional<std::string> {
                return name == "QUENLO_SOUND_DEVICE" ? device : std::nullopt;
            },
            std::nullopt, "settings.json");
    };
    WindowsControlSoundPlayer configured(sounds, systemSoundPortFactory(configWith(filePcm(output))));
    EXPECT_TRUE(runTask(playControlSound(configured, "mouse_soft", 0.5)));
    const QByteArray expected = dataOf(pcmWaveAtVolume(wave, 0.5));
    EXPECT_EQ(waitForFile(output, expected.size()), expected);

    WindowsControlSoundPlayer refused(sounds, systemSoundPortFactory(configWith("two words")));
    EXPECT_FALSE(runTask(playControlSound(refused, "mouse_soft", 0.5)));
}

TEST_F(AlsaSoundPortTest, PlayerWithoutASoundDeviceAnswersFalse)
{
    ASSERT_TRUE(writeFile(sounds + "/mouse_soft.wav", clickWave(480)));
    WindowsControlSoundPlayer player(sounds, systemSoundPortFactory("quenlo_no_such_device"));
    EXPECT_FALSE(runTask(playControlSound(player, "mouse_soft", 0.5)));
    EXPECT_FALSE(runTask(playControlSound(player, "mouse_soft", 1.0)));
    EXPECT_TRUE(runTask(playControlSound(player, "mouse_soft", 0.0)));
}

} // namespace
} // namespace quenlo
