// The small pieces of the profile screens: chord labels, the chord picker's choices, the two
// mapping pages' drafts, the slider grid, and the settings summary in both languages.
#include "profile_fixture.h"
#include "support/ui/quick_scene.h"
#include "ui/profiles/control_profile_summary_model.h"
#include "ui/profiles/control_texts.h"
#include "ui/profiles/gamepad_mapping_models.h"
#include "ui/profiles/key_chord_picker_model.h"

#include <QVariantMap>

#include <gtest/gtest.h>

namespace quenlo {
namespace {

using namespace quenlo::test;
using ui::ControlProfileSummaryModel;
using ui::GamepadKeyboardMappingModel;
using ui::GamepadMappingModel;
using ui::KeyChordPickerModel;

TEST(KeyChordLabel, NamesModifiersAndArrows)
{
    EXPECT_EQ(ui::keyChordLabel(KeyChord{"ArrowLeft", "Shift", "Control"}), QStringLiteral("Ctrl+Shift+←"));
    EXPECT_EQ(ui::keyChordLabel(KeyChord{"Meta"}), QStringLiteral("Win"));
    EXPECT_EQ(ui::keyChordLabel(KeyChord{"Alt", "ArrowUp"}), QStringLiteral("Alt+↑"));
    EXPECT_EQ(ui::keyChordLabel(KeyChord{"AltGr", "ArrowDown"}), QStringLiteral("AltGr+↓"));
    EXPECT_EQ(ui::keyChordLabel(KeyChord{"ArrowRight"}), QStringLiteral("→"));
    EXPECT_EQ(ui::keyChordLabel(KeyChord{"Control", "Shift", "S"}), QStringLiteral("Ctrl+Shift+S"));
}

struct PickerCase {
    const char* what;
    QStringList modifiers;
    QString primary;
    QStringList chord; // empty: refused with `error`
    QString error;
};

TEST(KeyChordPicker, ChoicesToChordOrMessage)
{
    const QString atLeastOne = QStringLiteral("En az bir tuş seçin.");
    const QString tooMany = QStringLiteral("En fazla dört tuş seçin. AltGr, Ctrl veya Alt ile birlikte seçilemez.");
    const QString reserved = QStringLiteral("Bu sistem kombinasyonu atanamaz.");
    const PickerCase cases[] = {
        {"nothing chosen", {}, "", {}, atLeastOne},
        {"modifiers only", {"Shift", "Control"}, "", {"Control", "Shift"}, {}},
        {"a main key alone", {}, "F5", {"F5"}, {}},
        {"order is normalised", {"Meta", "Alt"}, "Tab", {"Alt", "Meta", "Tab"}, {}},
        {"four modifiers and a key", {"Control", "Alt", "Shift", "Meta"}, "A", {}, tooMany},
        {"AltGr with Control", {"AltGr", "Control"}, "Q", {}, tooMany},
        {"AltGr with Alt", {"AltGr", "Alt"}, "", {}, tooMany},
        {"Win and L", {"Meta"}, "L", {}, reserved},
        {"AltGr and Delete", {"AltGr"}, "Delete", {}, reserved},
        {"Ctrl Alt Delete", {"Control", "Alt"}, "Delete", {}, reserved},
        {"AltGr and a letter", {"AltGr"}, "Q", {"AltGr", "Q"}, {}},
    };
    for (const auto& c : cases) {
        KeyChordPickerModel picker;
        picker.setInitialKeys({});
        for (const QString& m : c.modifiers)
            picker.setModifier(m, true);
        picker.setPrimary(c.primary);
        const bool ok = picker.apply();
        EXPECT_EQ(ok, !c.chord.isEmpty()) << c.what;
        EXPECT_EQ(picker.chosenKeys(), c.chord) << c.what;
        EXPECT_EQ(picker.error(), c.error) << c.what;
        // A refused chord keeps the choices as they were.
        EXPECT_EQ(picker.primary(), c.primary) << c.what;
    }
}

TEST(KeyChordPicker, StartsFromTheInitialChordAndClearsTheMessageOnAChange)
{
    KeyChordPickerModel picker;
    picker.setInitialKeys({"Control", "Shift", "S"});
    picker.setInitialKeys({"Alt"}); // later changes to the argument reset nothing
    EXPECT_EQ(picker.modifiers(), (QStringList{"Control", "Shift"}));
    EXPECT_EQ(picker.primary(), QStringLiteral("S"));

    picker.setModifier("Control", false);
    picker.setModifier("Shift", false);
    picker.setPrimary("");
    EXPECT_FALSE(picker.apply());
    EXPECT_FALSE(picker.error().isEmpty());
    picker.setModifier("Meta", true);
    EXPECT_TRUE(picker.error().isEmpty());
    EXPECT_TRUE(picker.apply());
    EXPECT_EQ(picker.chosenKeys(), QStringList{"Meta"});

    // The drop-down offers the main keys only, in vocabulary order.
    const QStringList primaries = picker.primaryNames();
    EXPECT_EQ(primaries.size(), 63);
    EXPECT_EQ(primaries.first(), QStringLiteral("A"));
    EXPECT_FALSE(primaries.contains(QStringLiteral("Shift")));
    EXPECT_EQ(picker.modifierNames(), (QStringList{"Control", "Alt", "AltGr", "Shift", "Meta"}));
}

QString valueOf(const QVariantList& rows, const QString& button)
{
    for (const QVariant& row : rows)
        if (row.toMap().value("button").toString() == button)
            return row.toMap().value("value").toString();
    return {};
}

TEST(GamepadMappingPage, RowsInPageOrderAndTheThreeKindsOfChoice)
{
    GamepadMappingModel page(GamepadPreferences::ButtonMapping{{PadButton::x, PadButton::y}});
    const QVariantList rows = page.rows();
    ASSERT_EQ(rows.size(), 14);
    QStringList order;
    for (const QVariant& row : rows)
        order << row.toMap().value("title").toString();
    EXPECT_EQ(order, (QStringList{"A", "B", "X", "Y", "UP", "DOWN", "LEFT", "RIGHT", "START", "BACK", "L3", "R3",
                                  "LB", "RB"}));
    EXPECT_EQ(valueOf(rows, "a"), QStringLiteral("a")); // no entry: its own name
    EXPECT_EQ(valueOf(rows, "x"), QStringLiteral("y"));
    EXPECT_EQ(page.choices().first(), QStringLiteral("disabled"));
    EXPECT_EQ(page.choices().at(1), QStringLiteral("up"));

    page.choose("a", "disabled");
    page.choose("b", "a");
    page.choose("x", "x"); // its own name: the entry goes
    page.choose("lb", "rb");
    page.choose("rb", "rb");
    EXPECT_EQ(page.draft(), (GamepadPreferences::ButtonMapping{
                                {PadButton::a, std::nullopt}, {PadButton::b, PadButton::a}, {PadButton::lb, PadButton::rb}}));
    EXPECT_EQ(valueOf(page.rows(), "a"), QStringLiteral("disabled"));

    page.useDefaults();
    EXPECT_TRUE(page.draft().empty());
}

TEST(GamepadKeyboardMappingPage, ChordsStoreAndTheDefaultRemoves)
{
    GamepadKeyboardMappingModel page(GamepadPreferences::KeyboardMapping{{PadButton::a, KeyChord{"Space"}}});
    const QVariantList rows = page.rows();
    ASSERT_EQ(rows.size(), 14);
    EXPECT_EQ(rows[0].toMap().value("title").toString(), QStringLiteral("A / Çarpı / 1"));
    EXPECT_EQ(rows[0].toMap().value("keys").toStringList(), QStringList{"Space"});
    EXPECT_EQ(rows[4].toMap().value("title").toString(), QStringLiteral("Yön yukarı"));

    page.setChord("up", {"Shift", "ArrowUp"});
    page.setChord("a", {});
    EXPECT_EQ(page.draft(), (GamepadPreferences::KeyboardMapping{{PadButton::up, KeyChord{"Shift", "ArrowUp"}}}));
    page.clear();
    EXPECT_TRUE(page.draft().empty());
}

TEST(SliderGrid, PickedValuesAreTheGridDecimals)
{
    EXPECT_EQ(ui::gridValue(0.1500000001, 0.0, 1.0, 20), 0.15);
    EXPECT_EQ(ui::gridValue(0.15000000000000002, 0.0, 0.4, 40), 0.15);
    EXPECT_EQ(ui::gridValue(1.0, 0.25, 3.0, 40), 1.00625); // 1.0 is off the speed grid
    EXPECT_EQ(ui::gridValue(1.3, 0.5, 2.5, 16), 1.25);
    EXPECT_EQ(ui::gridValue(0.7000000001, 0.1, 1.0, 9), 0.7);
    EXPECT_EQ(ui::gridValue(9.0, 0.25, 3.0, 40), 3.0);
    EXPECT_EQ(ui::gridValue(-1.0, 0.25, 3.0, 40), 0.25);
}

std::vector<QVariantMap> rowsOf(const ControlProfileSummaryModel& summary)
{
    std::vector<QVariantMap> rows;
    for (const QVariant& row : summary.rows())
        rows.push_back(row.toMap());
    return rows;
}

TEST(ControlProfileSummary, TenRowsInTurkishAndEnglish)
{
    const ControlProfile profile("0123456789abcdef0123456789abcdef", "Oyun", MouseSettings(1.5, 0.25, true),
                                 TextKeyboardLayout::englishQ, KeyboardAppearance::light,
                                 SoundPreferences(ControlSound::crisp, ControlSound::silent),
                                 GamepadPreferences({.skin = PadSkin::symbols,
                                                     .deadZone = 0.12,
                                                     .buttonMapping = {{PadButton::y, PadButton::a},
                                                                       {PadButton::a, std::nullopt}}}));
    ControlProfileSummaryModel summary(profile, profile);
    auto rows = rowsOf(summary);
    ASSERT_EQ(rows.size(), 10u);
    // Entries are listed in button declaration order, however the map was built: y is after a.
    const QStringList turkishOrdered{"1,50×", "0,25×", "Ters", "English Q", "Açık", "Keskin", "Sessiz", "Çift ton",
                                     "A → Devre dışı, Y → A", "%12,0"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].value("value").toString(), turkishOrdered[static_cast<int>(i)]) << i;
        EXPECT_TRUE(rows[i].value("current").toString().isEmpty()) << "a profile against itself: " << i;
    }
    EXPECT_EQ(rows[0].value("label").toString(), QStringLiteral("İmleç hızı"));

    summary.setEnglish(true);
    rows = rowsOf(summary);
    const QStringList english{"1.50×", "0.25×", "Reversed", "English Q", "Light", "Crisp", "Silent", "Two-tone",
                              "A → Disabled, Y → A", "12.0%"};
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].value("value").toString(), english[static_cast<int>(i)]) << i;
    EXPECT_EQ(rows[0].value("label").toString(), QStringLiteral("Pointer speed"));
    EXPECT_EQ(rows[9].value("label").toString(), QStringLiteral("Stick dead zone"));
}

TEST(ControlProfileSummary, MarksOnlyTheRowsThatDiffer)
{
    const ControlProfile saved = plainProfile(profileId(1), "Ofis");
    ControlProfileSummaryModel summary(saved, currentSettings());
    const auto rows = rowsOf(summary);
    QStringList current;
    for (const auto& row : rows)
        current << row.value("current").toString();
    EXPECT_EQ(current, (QStringList{"1,50×", "0,75×", "Ters", "Türkçe F", "Yüksek kontrast", "Yumuşak", "Mekanik",
                                    "Klasik", "", "%20,0"}));
    EXPECT_EQ(rows[8].value("value").toString(), QStringLiteral("Varsayılan"));
}

} // namespace
} // namespace quenlo
