// The profile editor's state: the draft and when it is dirty, the leave and close flows, saves
// through callbacks that succeed, conflict or fail, the sound choices, and previews reaching the
// recording sound port scaled to the draft volume.
#include "profile_fixture.h"
#include "fakes/recording_sound_port.h"
#include "sound/control_sound_player.h"
#include "sound/pcm_wave.h"
#include "support/ui/quick_scene.h"
#include "ui/profiles/control_profile_editor_model.h"
#include "ui/profiles/control_profile_summary_model.h"
#include "ui/profiles/gamepad_mapping_models.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

namespace quenlo {
namespace {

using namespace quenlo::test;
using ui::ControlProfileEditorModel;

// A mono 16-bit 48 kHz wave of a short click.
QByteArray clickWave()
{
    QByteArray samples;
    for (int i = 0; i < 480; ++i) {
        const qint16 s = static_cast<qint16>((i % 20 < 10 ? 12000 : -12000) * (480 - i) / 480 + (i % 7));
        samples.append(static_cast<char>(s & 0xff)).append(static_cast<char>((s >> 8) & 0xff));
    }
    auto le32 = [](quint32 v) {
        QByteArray b(4, 0);
        qToLittleEndian(v, b.data());
        return b;
    };
    auto le16 = [](quint16 v) {
        QByteArray b(2, 0);
        qToLittleEndian(v, b.data());
        return b;
    };
    QByteArray fmt = le16(1) + le16(1) + le32(48000) + le32(96000) + le16(2) + le16(16);
    QByteArray body = QByteArray("WAVE") + "fmt " + le32(16) + fmt + "data" + le32(static_cast<quint32>(samples.size()))
        + samples;
    return QByteArray("RIFF") + le32(static_cast<quint32>(body.size())) + body;
}

struct SaveLog {
    std::vector<ControlProfile> saved;
    std::vector<ControlProfile> copies;
    enum class Next { succeed, conflict, fail } next = Next::succeed;
};

QCoro::Task<ControlProfile> answer(std::shared_ptr<SaveLog> log, ControlProfile draft, bool copy)
{
    co_await nextTurn();
    (copy ? log->copies : log->saved).push_back(draft);
    if (log->next == SaveLog::Next::conflict)
        throw ControlProfileConflict();
    if (log->next == SaveLog::Next::fail)
        throw StateError("secure_store_io_failed");
    co_return draft;
}

class EditorTest : public ::testing::Test {
protected:
    std::shared_ptr<SaveLog> log = std::make_shared<SaveLog>();
    std::shared_ptr<SoundPortLog> sounds = std::make_shared<SoundPortLog>();
    QTemporaryDir folder;
    std::unique_ptr<WindowsControlSoundPlayer> player;

    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        for (const char* name : {"mouse_soft.wav", "keyboard_mechanical.wav"}) {
            QFile file(folder.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(clickWave());
        }
        player = std::make_unique<WindowsControlSoundPlayer>(
            folder.path(), [log = sounds] { return std::make_unique<RecordingSoundPort>(log); });
    }

    std::unique_ptr<ControlProfileEditorModel> open(const ControlProfile& profile,
                                                    std::optional<ControlProfile> baseline = std::nullopt)
    {
        auto l = log;
        return std::make_unique<ControlProfileEditorModel>(
            profile, [l](ControlProfile d) { return answer(l, std::move(d), false); },
            [l](ControlProfile d) { return answer(l, std::move(d), true); }, QStringLiteral("Bu hesaptaki kayıtlı profil"),
            player.get(), std::move(baseline));
    }
};

TEST_F(EditorTest, OpenAndLeaveWithoutChangesClosesWithNothing)
{
    // Pointer speed 1.0 is off the slider's grid: it stays as it is until the slider moves.
    auto editor = open(plainProfile(profileId(1), "Oyun"));
    QSignalSpy closed(editor.get(), &ControlProfileEditorModel::closeRequested);
    EXPECT_FALSE(editor->dirty());
    EXPECT_EQ(editor->pointerSpeed(), 1.0);
    EXPECT_TRUE(editor->requestClose());
    editor->leave();
    EXPECT_FALSE(editor->discardAsked());
    EXPECT_EQ(closed.size(), 1);
    EXPECT_FALSE(editor->result());
    EXPECT_TRUE(log->saved.empty());
}

TEST_F(EditorTest, ChangesAskBeforeLeavingAndSystemBackIsRefused)
{
    auto editor = open(plainProfile(profileId(1), "Oyun"));
    QSignalSpy closed(editor.get(), &ControlProfileEditorModel::closeRequested);
    editor->setPointerSpeed(1.6000000001);
    EXPECT_EQ(editor->pointerSpeed(), 1.625);
    EXPECT_TRUE(editor->dirty());

    EXPECT_FALSE(editor->requestClose());
    EXPECT_TRUE(editor->discardAsked());
    editor->leave(); // one leave flow at a time
    editor->answerDiscard(false);
    EXPECT_FALSE(editor->leaving());
    EXPECT_EQ(closed.size(), 0);
    EXPECT_EQ(editor->pointerSpeed(), 1.625);

    // Back to the original value: not dirty again, since the records compare by their text.
    editor->setPointerSpeed(1.0);
    EXPECT_EQ(editor->pointerSpeed(), 1.00625) << "1.0 itself is off the grid";
    editor->leave();
    ASSERT_TRUE(editor->discardAsked());
    editor->answerDiscard(true);
    EXPECT_EQ(closed.size(), 1);
    EXPECT_TRUE(editor->allowPop());
    EXPECT_TRUE(editor->requestClose());
    EXPECT_FALSE(editor->result());
}

TEST_F(EditorTest, SaveSucceedsFailsAndConflicts)
{
    auto editor = open(plainProfile(profileId(1), "Oyun"));
    QSignalSpy closed(editor.get(), &ControlProfileEditorModel::closeRequested);
    QSignalSpy revealed(editor.get(), &ControlProfileEditorModel::revealResult);
    editor->setDeadZone(0.15000000000000002);
    EXPECT_EQ(editor->deadZone(), 0.15);

    log->next = SaveLog::Next::fail;
    editor->save();
    EXPECT_TRUE(editor->saving());
    editor->setDeadZone(0.3); // every control is disabled while saving
    EXPECT_FALSE(editor->requestClose());
    EXPECT_FALSE(editor->discardAsked()) << "no leave flow while saving";
    ASSERT_TRUE(pumpUntil([&] { return !editor->saving(); }));
    EXPECT_EQ(editor->message(), QStringLiteral("Profil kaydedilemedi. Taslağınız korunuyor; yeniden deneyin."));
    EXPECT_FALSE(editor->conflict());
    EXPECT_EQ(editor->deadZone(), 0.15);
    EXPECT_EQ(revealed.size(), 1);

    log->next = SaveLog::Next::conflict;
    editor->save();
    ASSERT_TRUE(pumpUntil([&] { return !editor->saving(); }));
    EXPECT_TRUE(editor->conflict());
    EXPECT_EQ(closed.size(), 0);

    // A copy may meet a conflict again; the copy button stays.
    editor->save(true);
    ASSERT_TRUE(pumpUntil([&] { return !editor->saving(); }));
    EXPECT_TRUE(editor->conflict());
    EXPECT_EQ(log->copies.size(), 1u);

    log->next = SaveLog::Next::succeed;
    editor->setCovered(true); // a dialog over the editor: no save
    editor->save();
    EXPECT_FALSE(editor->saving());
    editor->setCovered(false);
    editor->save();
    ASSERT_TRUE(pumpUntil([&] { return closed.size() == 1; }));
    ASSERT_TRUE(editor->result());
    EXPECT_EQ(editor->result()->gamepad().deadZone(), 0.15);
    EXPECT_EQ(editor->result()->id(), profileId(1));
    EXPECT_EQ(editor->result()->name(), "Oyun");
    EXPECT_TRUE(editor->message().isEmpty());
}

TEST_F(EditorTest, ASaveEndingAfterTheEditorWentAwayChangesNothing)
{
    auto editor = open(plainProfile(profileId(1), "Oyun"));
    editor->setReverseScroll(true);
    editor->save();
    editor.reset();
    ASSERT_TRUE(pumpUntil([&] { return log->saved.size() == 1; })) << "the save never reached the store";
    // Its end reaches an editor that is gone: nothing more happens.
    pumpFor(std::chrono::milliseconds(30));
    EXPECT_EQ(log->saved.size(), 1u);
}

TEST_F(EditorTest, SoundChoicesAndWhatTheyDisable)
{
    auto editor = open(plainProfile(profileId(1), "Oyun"));
    QStringList mouse, keyboard;
    for (const QVariant& c : editor->mouseSoundChoices())
        mouse << c.toMap().value("value").toString();
    for (const QVariant& c : editor->keyboardSoundChoices())
        keyboard << c.toMap().value("value").toString();
    EXPECT_EQ(mouse, (QStringList{"silent", "soft", "crisp"}));
    EXPECT_EQ(keyboard, (QStringList{"silent", "soft", "mechanical"}));

    editor->setMouseSound("mechanical");
    editor->setKeyboardSound("crisp");
    EXPECT_EQ(editor->mouseSound(), QStringLiteral("silent"));
    EXPECT_EQ(editor->keyboardSound(), QStringLiteral("silent"));

    // Silent: no preview.
    editor->preview(true);
    pumpFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(editor->previewStatus().isEmpty());
    // Volume 0: no preview either.
    editor->setMouseSound("soft");
    editor->setVolume(true, 0.0);
    editor->preview(true);
    pumpFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(editor->previewStatus().isEmpty());
    EXPECT_TRUE(sounds->calls.empty());
}

TEST_F(EditorTest, PreviewReachesThePortScaledAndReportsFailures)
{
    auto editor = open(plainProfile(profileId(1), "Oyun"));
    editor->setMouseSound("soft");
    editor->setVolume(true, 0.35000000000000003);
    EXPECT_EQ(editor->mouseVolume(), 0.35);
    editor->preview(true);
    ASSERT_TRUE(pumpUntil([&] { return !editor->previewStatus().isEmpty(); }));
    EXPECT_EQ(editor->previewStatus(), QStringLiteral("Ses önizlemesi başlatıldı."));
    const auto played = sounds->of("memory");
    ASSERT_EQ(played.size(), 1u);
    const QByteArray expected = pcmWaveAtVolume(clickWave(), 0.35);
    EXPECT_EQ(played[0].bytes, std::vector<std::uint8_t>(expected.begin(), expected.end()));

    // Mechanical at volume 1 plays the file itself, which the system refuses here.
    editor->setKeyboardSound("mechanical");
    sounds->fileAnswer = false;
    editor->preview(false);
    ASSERT_TRUE(pumpUntil([&] {
        return editor->previewStatus() == QStringLiteral("Ses önizlemesi çalınamadı. Seçiminizi yine kaydedebilirsiniz.");
    }));
}

TEST_F(EditorTest, PanelsChangeTheirFieldsOnly)
{
    auto editor = open(plainProfile(profileId(1), "Oyun"));
    editor->setSensitivity(2.0000000001);
    editor->setInvertLeftY(true);
    editor->setInvertRightY(true);
    EXPECT_EQ(editor->sensitivity(), 2.0);
    editor->resetAnalog();
    EXPECT_EQ(editor->sensitivity(), 1.0);
    EXPECT_FALSE(editor->invertLeftY());
    EXPECT_FALSE(editor->invertRightY());

    editor->setGameFeedback(true);
    editor->setFeedbackStrength(0.7000000000000001);
    editor->setGameFeedback(false);
    editor->setGameFeedback(true);
    EXPECT_EQ(editor->feedbackStrength(), 0.7) << "kept while vibration was off";

    editor->setMouseShortcut("back", {"Alt", "ArrowLeft"});
    editor->setMouseShortcut("forward", {"Alt", "ArrowRight"});
    editor->setMouseShortcut("forward", {});
    EXPECT_EQ(editor->backKeys(), (QStringList{"Alt", "ArrowLeft"}));
    EXPECT_TRUE(editor->forwardKeys().isEmpty());

    editor->setSkin(static_cast<int>(PadSkin::numbers));
    editor->setLegend(static_cast<int>(PadLegend::numbered));
    editor->setLayout(static_cast<int>(TextKeyboardLayout::turkishF));
    editor->setAppearance(static_cast<int>(KeyboardAppearance::contrast));
    const ControlProfile draft = editor->draft();
    EXPECT_EQ(draft.gamepad().skin(), PadSkin::numbers);
    EXPECT_EQ(draft.gamepad().legend(), PadLegend::numbered);
    EXPECT_EQ(draft.layout(), TextKeyboardLayout::turkishF);
    EXPECT_EQ(draft.appearance(), KeyboardAppearance::contrast);
    EXPECT_EQ(draft.mouse().shortcuts().size(), 1u);
}

TEST_F(EditorTest, MappingPagesReplaceTheMapOnlyWhenApplied)
{
    ControlProfile profile(profileId(1), "Oyun", MouseSettings(), TextKeyboardLayout::turkishQ, KeyboardAppearance::dark,
                           SoundPreferences(), GamepadPreferences({.buttonMapping = {{PadButton::b, PadButton::a}}}));
    auto editor = open(profile);
    auto* page = editor->newButtonMapping();
    page->useDefaults();
    // "İptal": the page goes, the map stays.
    delete page;
    EXPECT_EQ(editor->draft().gamepad().buttonMapping(), profile.gamepad().buttonMapping());
    EXPECT_FALSE(editor->dirty());

    page = editor->newButtonMapping();
    page->choose("a", "disabled");
    editor->takeButtonMapping(page);
    EXPECT_EQ(editor->draft().gamepad().buttonMapping(),
              (GamepadPreferences::ButtonMapping{{PadButton::b, PadButton::a}, {PadButton::a, std::nullopt}}));

    auto* keys = editor->newKeyboardMapping();
    keys->setChord("start", {"Escape"});
    editor->takeKeyboardMapping(keys);
    EXPECT_EQ(editor->draft().gamepad().keyboardMapping().at(PadButton::start), KeyChord{"Escape"});

    // "Değişiklikleri incele" compares the draft with the profile (no baseline given).
    auto* details = editor->newDetails();
    const QVariantMap mapping = details->rows()[8].toMap();
    EXPECT_EQ(mapping.value("value").toString(), QStringLiteral("A → Devre dışı, B → A"));
    EXPECT_EQ(mapping.value("current").toString(), QStringLiteral("B → A"));
}

TEST_F(EditorTest, DetailsCompareWithTheBaselineWhenGiven)
{
    auto editor = open(plainProfile(profileId(1), "Oyun"), currentSettings());
    auto* details = editor->newDetails();
    EXPECT_EQ(details->rows()[0].toMap().value("current").toString(), QStringLiteral("1,50×"));
}

} // namespace
} // namespace quenlo
