// The sound port on winmm's PlaySoundW: it binds, refuses what cannot be played without
// crashing, and stops.
#include "support/win32_test_support.h"

#include "quenlo/platform/sound_port.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace quenlo::platform {
namespace {

// A 10 ms, 8 kHz, 16-bit mono RIFF/WAVE image of silence.
std::vector<std::uint8_t> silence()
{
    const std::uint32_t samples = 80, dataBytes = samples * 2;
    std::vector<std::uint8_t> wave(44 + dataBytes, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&wave[at], &v, 4); };
    auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(&wave[at], &v, 2); };
    std::memcpy(&wave[0], "RIFF", 4);
    put32(4, 36 + dataBytes);
    std::memcpy(&wave[8], "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 1);
    put32(24, 8000);
    put32(28, 16000);
    put16(32, 2);
    put16(34, 16);
    std::memcpy(&wave[36], "data", 4);
    put32(40, dataBytes);
    return wave;
}

bool haveSoundDevice()
{
    HMODULE winmm = LoadLibraryExW(L"winmm.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    auto count = reinterpret_cast<UINT(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(winmm, "waveOutGetNumDevs")));
    return count != nullptr && count() > 0;
}

// The port's own refusals answer false before the system is asked; what the system is asked to
// play asynchronously (a missing file, bytes that are no wave, a wave without a device) returns at
// once without harm, and a stop ends it so the memory is no longer read.
TEST(WinmmSoundPort, RefusesEmptyPlaysAndStopsWhatever)
{
    auto port = openSoundPort({});
    ASSERT_NE(port, nullptr);
    EXPECT_FALSE(port->playMemory(nullptr, 44));
    const std::uint8_t byte = 0;
    EXPECT_FALSE(port->playMemory(&byte, 0));
    EXPECT_FALSE(port->playFile(u""));
    EXPECT_TRUE(port->stop());

    port->playFile(u"C:\\no\\such\\folder\\click.wav");
    EXPECT_TRUE(port->stop());
    {
        std::vector<std::uint8_t> garbage(64, 0x5A);
        port->playMemory(garbage.data(), garbage.size());
        EXPECT_TRUE(port->stop());
    }
    {
        auto wave = silence();
        port->playMemory(wave.data(), wave.size());
        EXPECT_TRUE(port->stop());
        std::memset(wave.data(), 0xEE, wave.size()); // no longer read once stop answered
    }
    // A second port stops the sound of the first: one sound per process.
    auto second = openSoundPort({});
    const auto wave = silence();
    port->playMemory(wave.data(), wave.size());
    EXPECT_TRUE(second->stop());
}

// The port promises false for a play without a device, which rests on PlaySoundW failing when no
// wave output can be opened.
TEST(WinmmSoundPort, AWaveWithoutADeviceAnswersFalse)
{
    QUENLO_WINDOWS_ONLY("PlaySoundW with SND_ASYNC answers TRUE before it looks for a device");
    if (haveSoundDevice())
        GTEST_SKIP() << "this machine has a sound device";
    auto port = openSoundPort({});
    const auto wave = silence();
    EXPECT_FALSE(port->playMemory(wave.data(), wave.size()));
    EXPECT_TRUE(port->stop());
}

TEST(WinmmSoundPort, AWaveOnADevicePlaysAndStops)
{
    if (!haveSoundDevice())
        GTEST_SKIP() << "no sound device on this machine";
    auto port = openSoundPort({});
    const auto wave = silence();
    EXPECT_TRUE(port->playMemory(wave.data(), wave.size()));
    EXPECT_TRUE(port->stop());
}

} // namespace
} // namespace quenlo::platform
