// The control-sound player on a recording sound port: what reaches the system, in which order.
#include "core/settings/sound_preferences.h"
#include "fakes/recording_sound_port.h"
#include "sound/control_sound_player.h"
#include "sound/pcm_wave.h"
#include "support/run_task.h"
#include "wave_fixture.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <limits>

namespace quenlo {
namespace {

using namespace quenlo::test;
using Kinds = std::vector<std::string>;

std::u16string playerUtf16(const QString& text)
{
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

std::vector<std::uint8_t> bytesOf(const QByteArray& data)
{
    return std::vector<std::uint8_t>(data.begin(), data.end());
}

class ControlSoundPlayerTest : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        useFolder(folder.path());
    }

    // A sounds folder holding mouse_soft and keyboard_soft.
    void useFolder(const QString& path)
    {
        dir = path;
        ASSERT_TRUE(QDir().mkpath(dir));
        mouseSoft = clickWave(2400);
        keyboardSoft = clickWave(1200, 44100, 2);
        ASSERT_TRUE(writeFile(this->path("mouse_soft"), mouseSoft));
        ASSERT_TRUE(writeFile(this->path("keyboard_soft"), keyboardSoft));
    }

    QString path(const char* identifier) const { return dir + "/" + QString::fromLatin1(identifier) + ".wav"; }

    SoundPortFactory factory()
    {
        return [log = log] { return std::make_unique<RecordingSoundPort>(log); };
    }

    std::unique_ptr<WindowsControlSoundPlayer> makePlayer()
    {
        return std::make_unique<WindowsControlSoundPlayer>(dir, factory());
    }

    QTemporaryDir folder;
    QString dir;
    std::shared_ptr<SoundPortLog> log = std::make_shared<SoundPortLog>();
    QByteArray mouseSoft;
    QByteArray keyboardSoft;
};

TEST_F(ControlSoundPlayerTest, WhatEachPreviewHandsTheSystem)
{
    struct Case {
        const char* name;
        QString identifier;
        double volume;
        std::function<void(ControlSoundPlayerTest&)> setup;
        bool expected;
        Kinds kinds;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto put = [](const char* identifier, QByteArray bytes) {
        return [identifier, bytes](ControlSoundPlayerTest& t) { ASSERT_TRUE(writeFile(t.path(identifier), bytes)); };
    };
    const Case cases[] = {
        {"volume 0 plays nothing", "mouse_soft", 0.0, {}, true, {}},
        {"volume 1 plays the file by path", "mouse_soft", 1.0, {}, true, {"stop", "file"}},
        {"volume 0.5 plays a scaled copy", "mouse_soft", 0.5, {}, true, {"stop", "memory"}},
        {"unknown identifier", "mouse_mechanical", 0.5, {}, false, {}},
        {"identifier with a path", "../mouse_soft", 0.5, {}, false, {}},
        {"volume above 1", "mouse_soft", 1.5, {}, false, {}},
        {"volume below 0", "mouse_soft", -0.5, {}, false, {}},
        {"volume not a number", "mouse_soft", nan, {}, false, {}},
        {"missing file", "mouse_crisp", 0.5, {}, false, {}},
        {"missing file at volume 1", "mouse_crisp", 1.0, {}, false, {}},
        {"file above 2 MiB", "mouse_crisp", 0.5, put("mouse_crisp", QByteArray(2 * 1024 * 1024 + 1, 'x')), false, {}},
        {"file above 2 MiB at volume 1", "mouse_crisp", 1.0, put("mouse_crisp", QByteArray(2 * 1024 * 1024 + 1, 'x')),
         false, {}},
        {"file below 44 bytes", "mouse_crisp", 0.5, put("mouse_crisp", QByteArray(43, 'x')), false, {}},
        {"a folder in place of the file", "mouse_crisp", 0.5,
         [](ControlSoundPlayerTest& t) { ASSERT_TRUE(QDir(t.dir).mkdir("mouse_crisp.wav")); }, false, {}},
        {"malformed wave", "mouse_crisp", 0.5, put("mouse_crisp", clickWave(100).replace(8, 4, "AVI ")), false, {}},
        // The file would go to the system as it is: it is checked first, and a refused one never
        // reaches the system.
        {"malformed wave at volume 1", "mouse_crisp", 1.0, put("mouse_crisp", clickWave(100).replace(8, 4, "AVI ")),
         false, {}},
        {"wave of 3 seconds at volume 1", "mouse_crisp", 1.0, put("mouse_crisp", clickWave(48000 * 3)), false, {}},
        {"system refuses the memory play", "mouse_soft", 0.5, [](ControlSoundPlayerTest& t) { t.log->memoryAnswer = false; },
         false, {"stop", "memory", "stop"}},
        {"system refuses the file play", "mouse_soft", 1.0, [](ControlSoundPlayerTest& t) { t.log->fileAnswer = false; },
         false, {"stop", "file"}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useFolder(folder.filePath(QStringLiteral("case%1").arg(index++)));
        log = std::make_shared<SoundPortLog>();
        if (c.setup)
            c.setup(*this);
        auto player = makePlayer();
        EXPECT_EQ(runTask(playControlSound(*player, c.identifier, c.volume)), c.expected);
        EXPECT_EQ(log->kinds(), c.kinds);
        if (c.expected && c.kinds == Kinds{"stop", "memory"}) {
            EXPECT_EQ(log->calls[1].bytes, bytesOf(pcmWaveAtVolume(mouseSoft, c.volume)));
        }
        if (c.kinds == Kinds{"stop", "file"}) {
            EXPECT_EQ(log->calls[1].path, playerUtf16(QFileInfo(path("mouse_soft")).absoluteFilePath()));
        }
    }
}

TEST_F(ControlSoundPlayerTest, SystemThatCannotBeBoundGivesFalse)
{
    WindowsControlSoundPlayer player(folder.path(), [] () -> std::unique_ptr<platform::SoundPort> {
        throw platform::SoundPortUnavailable("no winmm");
    });
    EXPECT_FALSE(runTask(playControlSound(player, "mouse_soft", 0.5)));
    EXPECT_FALSE(runTask(player.play("mouse_soft")));
    WindowsControlSoundPlayer nothing(folder.path(), {});
    EXPECT_FALSE(runTask(nothing.playAtVolume("mouse_soft", 0.5)));
}

TEST_F(ControlSoundPlayerTest, TwoPreviewsInOneTurnReachTheSystemAsOnePlay)
{
    auto player = makePlayer();
    auto first = playControlSound(*player, "mouse_soft", 0.5);
    auto second = playControlSound(*player, "keyboard_soft", 0.25);
    // The first was overtaken before it reached the system: it answers true without playing.
    EXPECT_TRUE(runTask(std::move(first)));
    EXPECT_TRUE(runTask(std::move(second)));
    EXPECT_EQ(log->kinds(), (Kinds{"stop", "memory"}));
    EXPECT_EQ(log->calls[1].bytes, bytesOf(pcmWaveAtVolume(keyboardSoft, 0.25)));
    EXPECT_EQ(log->portsMade, 1);

    // The same with a full-volume request overtaken by a scaled one, and the other way round.
    log->calls.clear();
    auto whole = player->playAtVolume("mouse_soft", 1.0);
    auto scaled = player->playAtVolume("mouse_soft", 0.5);
    EXPECT_TRUE(runTask(std::move(whole)));
    EXPECT_TRUE(runTask(std::move(scaled)));
    EXPECT_EQ(log->kinds(), (Kinds{"stop", "memory"}));
    log->calls.clear();
    auto scaledFirst = player->playAtVolume("keyboard_soft", 0.5);
    auto wholeLast = player->play("keyboard_soft");
    EXPECT_TRUE(runTask(std::move(scaledFirst)));
    EXPECT_TRUE(runTask(std::move(wholeLast)));
    EXPECT_EQ(log->kinds(), (Kinds{"stop", "file"}));
    EXPECT_EQ(log->portsMade, 1);
}

TEST_F(ControlSoundPlayerTest, EachPlayStopsTheOneBeforeAndTheBufferLivesUntilThen)
{
    auto player = makePlayer();
    EXPECT_TRUE(runTask(playControlSound(*player, "mouse_soft", 0.5)));
    ASSERT_NE(log->playing, nullptr);
    // The recording port reads the first sound's memory at the next stop: freed early, the
    // sanitizer would stop here.
    EXPECT_TRUE(runTask(playControlSound(*player, "keyboard_soft", 0.75)));
    EXPECT_TRUE(runTask(playControlSound(*player, "mouse_soft", 1.0)));
    EXPECT_EQ(log->kinds(), (Kinds{"stop", "memory", "stop", "memory", "stop", "file"}));
    EXPECT_EQ(log->portsMade, 1);
}

TEST_F(ControlSoundPlayerTest, CloseDuringTheLookupPlaysNothing)
{
    for (double volume : {0.5, 1.0}) {
        SCOPED_TRACE(volume);
        log = std::make_shared<SoundPortLog>();
        auto player = makePlayer();
        auto pending = player->playAtVolume("mouse_soft", volume);
        player->close();
        EXPECT_FALSE(runTask(std::move(pending)));
        EXPECT_TRUE(log->kinds().empty());
        EXPECT_FALSE(runTask(player->playAtVolume("mouse_soft", 0.5)));
        EXPECT_FALSE(runTask(player->play("mouse_soft")));
        EXPECT_FALSE(runTask(playControlSound(*player, "mouse_soft", 0.5)));
        EXPECT_TRUE(log->kinds().empty());
    }
    // A player gone while its request looks for the file: the request ends without playing.
    log = std::make_shared<SoundPortLog>();
    auto player = makePlayer();
    auto orphan = player->playAtVolume("mouse_soft", 0.5);
    player.reset();
    EXPECT_FALSE(runTask(std::move(orphan)));
    EXPECT_TRUE(log->kinds().empty());
}

TEST_F(ControlSoundPlayerTest, CloseStopsTheSoundOnceAndFreesItsBuffer)
{
    auto player = makePlayer();
    EXPECT_TRUE(runTask(playControlSound(*player, "mouse_soft", 0.5)));
    player->close();
    player->close();
    EXPECT_EQ(log->kinds(), (Kinds{"stop", "memory", "stop"}));
    EXPECT_EQ(log->playing, nullptr);
    EXPECT_TRUE(player->isClosed());
    player.reset();
    // The player's end stops once more through the system access it made.
    EXPECT_EQ(log->kinds().back(), "stop");
}

TEST_F(ControlSoundPlayerTest, IdentifiersOfTheSounds)
{
    EXPECT_EQ(controlSoundIdentifier(true, ControlSound::soft), QStringLiteral("mouse_soft"));
    EXPECT_EQ(controlSoundIdentifier(true, ControlSound::crisp), QStringLiteral("mouse_crisp"));
    EXPECT_EQ(controlSoundIdentifier(false, ControlSound::soft), QStringLiteral("keyboard_soft"));
    EXPECT_EQ(controlSoundIdentifier(false, ControlSound::mechanical), QStringLiteral("keyboard_mechanical"));
    EXPECT_EQ(controlSoundIdentifier(true, ControlSound::silent), std::nullopt);
    EXPECT_EQ(controlSoundIdentifier(false, ControlSound::crisp), std::nullopt);
    EXPECT_EQ(controlSoundIdentifier(true, ControlSound::mechanical), std::nullopt);
    EXPECT_TRUE(controlSoundsFolder().endsWith(QStringLiteral("/data/" QUENLO_ASSET_FOLDER "/assets/sounds")));
}

// The system access itself: buffer ownership and the checks of what it hands over.
TEST(NativeWindowsWaveApi, KeepsTheBufferWhileTheSystemRefusesToStop)
{
    auto log = std::make_shared<SoundPortLog>();
    NativeWindowsWaveApi api(std::make_unique<RecordingSoundPort>(log));
    const QByteArray wave = clickWave(300);
    EXPECT_TRUE(api.playMemory(wave));
    EXPECT_TRUE(api.holdsBuffer());
    log->stopAnswer = false;
    EXPECT_FALSE(api.quiesce());
    EXPECT_TRUE(api.holdsBuffer());
    // The next play stops first; refused, it goes no further.
    EXPECT_FALSE(api.playMemory(wave));
    EXPECT_EQ(log->kinds(), (Kinds{"stop", "memory", "stop", "stop"}));
    log->stopAnswer = true;
    EXPECT_TRUE(api.quiesce());
    EXPECT_FALSE(api.holdsBuffer());
    // Refusing to stop while nothing is held is no failure.
    log->stopAnswer = false;
    EXPECT_TRUE(api.quiesce());
    log->stopAnswer = true;

    // A wave that fails the check never reaches the system.
    log->calls.clear();
    EXPECT_FALSE(api.playMemory(wave.left(wave.size() - 1)));
    EXPECT_FALSE(api.playMemory(QByteArray()));
    EXPECT_TRUE(log->calls.empty());
}

TEST(NativeWindowsWaveApi, PathChecks)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString file = folder.filePath("a.wav");
    ASSERT_TRUE(writeFile(file, clickWave(100)));
    QString longName = folder.path() + "/";
    longName += QString(255 - longName.size() - 4, u'x') + ".wav";
    ASSERT_EQ(longName.size(), 255);
    ASSERT_TRUE(writeFile(longName, clickWave(100)));
    const QString tooLong = longName.left(longName.size() - 4) + "x.wav";

    const std::pair<QString, bool> cases[] = {
        {file, true},
        {longName, true},
        {tooLong, false},
        {QString(), false},
        {QStringLiteral("a.wav"), false},
        {file + QChar(u'\0'), false},
        {folder.filePath("missing.wav"), false},
        {folder.path(), false},
    };
    for (const auto& [path, expected] : cases) {
        auto log = std::make_shared<SoundPortLog>();
        NativeWindowsWaveApi api(std::make_unique<RecordingSoundPort>(log));
        EXPECT_EQ(api.playFile(path), expected) << path.size();
        const Kinds kinds = expected ? Kinds{"stop", "file"} : Kinds{};
        EXPECT_EQ(log->kinds(), kinds) << path.size();
        if (expected) {
            EXPECT_EQ(log->calls[1].path, playerUtf16(path));
        }
    }
    EXPECT_THROW(NativeWindowsWaveApi(nullptr), platform::SoundPortUnavailable);
}

} // namespace
} // namespace quenlo
