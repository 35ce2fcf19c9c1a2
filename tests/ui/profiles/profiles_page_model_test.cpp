// The control profiles screen's state over the real profile store and the fake encrypted store:
// loading, the limit of twenty, search and sort, the name dialog, every write and its conflicts.
#include "profile_fixture.h"
#include "support/ui/quick_scene.h"
#include "ui/profiles/control_profile_editor_model.h"
#include "ui/profiles/control_profile_summary_model.h"
#include "ui/profiles/control_profiles_page_model.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quenlo {
namespace {

using namespace quenlo::test;
using ui::ControlProfilesPageModel;
using ui::ProfileNameDialogModel;

class ProfilesPageTest : public ::testing::Test {
protected:
    ProfileStoreFixture stores;

    std::unique_ptr<ControlProfilesPageModel> open()
    {
        auto page = std::make_unique<ControlProfilesPageModel>(stores.store, currentSettings(), nullptr);
        EXPECT_TRUE(pumpUntil([&] { return !page->busy(); }));
        return page;
    }

    static QStringList visibleNames(const ControlProfilesPageModel& page)
    {
        QStringList names;
        for (const auto& p : page.visible())
            names << q(p.name());
        return names;
    }

    static void waitIdle(ControlProfilesPageModel& page)
    {
        ASSERT_TRUE(pumpUntil([&] { return !page.busy(); }));
    }

    // Runs the name dialog the page opened with this text.
    static bool answerName(ControlProfilesPageModel& page, const QString& text)
    {
        EXPECT_EQ(page.dialogKind(), QStringLiteral("name"));
        if (!page.nameDialog())
            return false;
        return page.nameDialog()->submit(text);
    }

    std::vector<ControlProfile> numbered(int count)
    {
        std::vector<ControlProfile> profiles;
        for (int i = 0; i < count; ++i)
            profiles.push_back(plainProfile(profileId(i), "Profil " + std::to_string(i)));
        return profiles;
    }
};

TEST_F(ProfilesPageTest, CreateIsOfferedBelowTwentyProfilesOnly)
{
    stores.seed(numbered(19));
    auto page = open();
    ASSERT_TRUE(page->loaded());
    EXPECT_TRUE(page->canCreate());

    page->create();
    EXPECT_TRUE(page->dialogOpen());
    EXPECT_FALSE(page->canCreate()) << "not while the dialog is open";
    ASSERT_TRUE(answerName(*page, QStringLiteral("  Yeni  ")));
    waitIdle(*page);
    EXPECT_FALSE(page->dialogOpen());
    ASSERT_EQ(page->profileCount(), 20);
    EXPECT_FALSE(page->canCreate());
    // The new profile carries the settings in force, a fresh id and the trimmed name.
    const ControlProfile& made = page->collection()->profiles().back();
    EXPECT_EQ(made.name(), "Yeni");
    EXPECT_EQ(made.mouse(), currentSettings().mouse());
    EXPECT_EQ(made.gamepad(), currentSettings().gamepad());
    EXPECT_EQ(made.sounds(), currentSettings().sounds());
    EXPECT_EQ(made.layout(), TextKeyboardLayout::turkishF);
    EXPECT_NE(made.id(), std::string(32, '0'));
    EXPECT_EQ(made.id().size(), 32u);
    EXPECT_EQ(runTask(stores.store.load()), *page->collection());
}

TEST_F(ProfilesPageTest, EmptyAccountAndFailedLoad)
{
    auto page = open();
    EXPECT_TRUE(page->loaded());
    EXPECT_EQ(page->profileCount(), 0);
    EXPECT_TRUE(page->error().isEmpty());

    stores.encrypted.fail({.op = StoreOp::read, .key = std::nullopt});
    page->load();
    waitIdle(*page);
    EXPECT_FALSE(page->loaded());
    EXPECT_EQ(page->error(), QStringLiteral("Profiller okunamadı. Mevcut kayıtlar değiştirilmedi."));
    EXPECT_FALSE(page->canCreate());
    page->load();
    waitIdle(*page);
    EXPECT_TRUE(page->loaded());
    EXPECT_TRUE(page->error().isEmpty());
}

TEST_F(ProfilesPageTest, AnotherWriterGivesTheConflictUntilReload)
{
    stores.seed({plainProfile(profileId(1), "Oyun")});
    auto page = open();
    stores.seed({plainProfile(profileId(1), "Oyun"), plainProfile(profileId(2), "Ofis")}); // another writer

    page->choose(q(profileId(1)), "rename");
    ASSERT_TRUE(answerName(*page, QStringLiteral("Oyun 2")));
    waitIdle(*page);
    EXPECT_FALSE(page->loaded());
    EXPECT_EQ(page->error(), QStringLiteral("Profiller başka bir işlemde değişti. Yeniden yükleyin."));
    EXPECT_FALSE(page->canCreate());
    EXPECT_TRUE(page->visibleProfiles().isEmpty());
    EXPECT_EQ(stores.storedNames(), (std::vector<std::string>{"Oyun", "Ofis"}));

    page->load();
    waitIdle(*page);
    ASSERT_TRUE(page->loaded());
    EXPECT_EQ(page->collection()->revision(), 2);
    EXPECT_EQ(visibleNames(*page), (QStringList{"Oyun", "Ofis"}));
}

TEST_F(ProfilesPageTest, OtherSaveFailureKeepsTheList)
{
    stores.seed({plainProfile(profileId(1), "Oyun")});
    auto page = open();
    stores.encrypted.fail({.op = StoreOp::write, .key = std::nullopt});
    page->choose(q(profileId(1)), "delete");
    EXPECT_EQ(page->dialogKind(), QStringLiteral("delete"));
    EXPECT_EQ(page->dialogProfileName(), QStringLiteral("Oyun"));
    page->answerConfirmation(true);
    waitIdle(*page);
    EXPECT_TRUE(page->loaded());
    EXPECT_EQ(visibleNames(*page), QStringList{"Oyun"});
    EXPECT_EQ(page->error(), QStringLiteral("Kaydedilemedi. Adın benzersiz olduğunu kontrol edin ve yeniden deneyin."));

    page->choose(q(profileId(1)), "delete");
    page->answerConfirmation(false);
    EXPECT_FALSE(page->busy());
    page->choose(q(profileId(1)), "delete");
    page->answerConfirmation(true);
    waitIdle(*page);
    EXPECT_EQ(page->profileCount(), 0);
    EXPECT_TRUE(stores.storedNames().empty());
}

TEST_F(ProfilesPageTest, SearchAndSort)
{
    stores.seed({plainProfile(profileId(5), "dolap"), plainProfile(profileId(4), "IŞIK"),
                 plainProfile(profileId(3), "çanta"), plainProfile(profileId(2), "cam"),
                 plainProfile(profileId(1), "Işık 2"), plainProfile(profileId(9), "Öz"),
                 plainProfile(profileId(8), "oz")});
    auto page = open();
    struct Case {
        const char* search;
        bool byName;
        QStringList names;
    };
    const Case cases[] = {
        {"", false, {"dolap", "IŞIK", "çanta", "cam", "Işık 2", "Öz", "oz"}},
        {"   ", false, {"dolap", "IŞIK", "çanta", "cam", "Işık 2", "Öz", "oz"}},
        {"isik", false, {"IŞIK", "Işık 2"}},
        {"IŞI", false, {"IŞIK", "Işık 2"}},
        {"İŞ", false, {"IŞIK", "Işık 2"}},
        {"canta", false, {"çanta"}},
        {"  ca ", true, {"cam", "çanta"}},
        {"xyz", false, {}},
        // Equal folded names keep the order of their ids: "oz" (…08) before "Öz" (…09).
        {"", true, {"cam", "çanta", "dolap", "IŞIK", "Işık 2", "oz", "Öz"}},
    };
    for (const auto& c : cases) {
        page->setSearch(QString::fromUtf8(c.search));
        page->setSortByName(c.byName);
        EXPECT_EQ(visibleNames(*page), c.names) << c.search << " " << c.byName;
    }
    page->setSearch(QString(100, u'a'));
    EXPECT_EQ(page->search().size(), ControlProfilesPageModel::kSearchMaxLength);
}

TEST(ProfileNameDialog, ValidatesOnSubmitInOrder)
{
    struct Case {
        QString text;
        QString error; // empty: accepted
    };
    const QString tooLong = QStringLiteral("Geçerli bir ad girin (en fazla 32 karakter).");
    const Case cases[] = {
        {"", QStringLiteral("Bir profil adı girin.")},
        {"   ", QStringLiteral("Bir profil adı girin.")},
        {QString(33, u'a'), tooLong},
        {QString(32, u'a'), {}},
        {"  " + QString(32, u'b') + "  ", {}},
        {QStringLiteral("a\tb"), tooLong},
        {QStringLiteral("a") + QChar(0x7F), tooLong},
        {QStringLiteral("OFİS"), QStringLiteral("Bu adla bir profil zaten var.")},
        {QStringLiteral("oyun"), QStringLiteral("Bu adla bir profil zaten var.")},
        {QStringLiteral("<b>A&B</b>"), {}},
    };
    for (const auto& c : cases) {
        ProfileNameDialogModel dialog({}, {QStringLiteral("oyun"), QString::fromStdString(ControlProfile::foldedName("OFİS"))});
        QSignalSpy finished(&dialog, &ProfileNameDialogModel::finished);
        EXPECT_EQ(dialog.submit(c.text), c.error.isEmpty()) << c.text.toStdString();
        EXPECT_EQ(dialog.error(), c.error) << c.text.toStdString();
        if (c.error.isEmpty()) {
            ASSERT_EQ(finished.size(), 1);
            EXPECT_EQ(finished[0][1].toString(), c.text.trimmed());
        }
    }
}

TEST_F(ProfilesPageTest, RenameCases)
{
    stores.seed({plainProfile(profileId(1), "Oyun"), plainProfile(profileId(2), "Ofis")});
    auto page = open();
    struct Case {
        const char* to;
        bool accepted;
        bool written;
        std::vector<std::string> stored;
    };
    const Case cases[] = {
        {"Oyun", true, false, {"Oyun", "Ofis"}},  // the same name: nothing saved
        {"oyun", true, true, {"oyun", "Ofis"}},   // a change of case is a rename
        {"OFIS", false, false, {"oyun", "Ofis"}}, // another profile's name in another case
        {"Masa", true, true, {"Masa", "Ofis"}},
    };
    for (const auto& c : cases) {
        const auto revision = page->collection()->revision();
        page->rename(q(profileId(1)));
        ASSERT_NE(page->nameDialog(), nullptr);
        EXPECT_EQ(page->nameDialog()->renaming(), true);
        const bool accepted = page->nameDialog()->submit(QString::fromUtf8(c.to));
        EXPECT_EQ(accepted, c.accepted) << c.to;
        if (!accepted) {
            EXPECT_EQ(page->nameDialog()->error(), QStringLiteral("Bu adla bir profil zaten var."));
            page->nameDialog()->cancel();
        }
        waitIdle(*page);
        EXPECT_FALSE(page->dialogOpen());
        EXPECT_EQ(page->collection()->revision(), revision + (c.written ? 1 : 0)) << c.to;
        EXPECT_EQ(stores.storedNames(), c.stored) << c.to;
    }
}

TEST_F(ProfilesPageTest, UpdateReplacesTheSettingsKeepsTheNameAndTellsTheUser)
{
    stores.seed({plainProfile(profileId(1), "Oyun"), plainProfile(profileId(2), "Ofis")});
    auto page = open();
    QSignalSpy notices(page.get(), &ControlProfilesPageModel::notice);
    page->choose(q(profileId(2)), "update");
    EXPECT_TRUE(page->dialogOpen());
    EXPECT_EQ(page->dialogKind(), QStringLiteral("update"));
    page->answerConfirmation(true);
    waitIdle(*page);
    const auto stored = runTask(stores.store.load());
    ASSERT_EQ(stored.profiles().size(), 2u);
    EXPECT_EQ(stored.profiles()[1].name(), "Ofis");
    EXPECT_EQ(stored.profiles()[1].id(), profileId(2));
    EXPECT_EQ(stored.profiles()[1].mouse(), currentSettings().mouse());
    EXPECT_EQ(stored.profiles()[0], plainProfile(profileId(1), "Oyun"));
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0][0].toString(), QStringLiteral("Profil güncellendi. Uygulamak için listeden seçin."));
    EXPECT_EQ(notices[0][1].toInt(), 4000);
}

TEST_F(ProfilesPageTest, LeavingIsRefusedDuringAHeldSaveAndActionsWait)
{
    stores.seed({plainProfile(profileId(1), "Oyun")});
    auto page = open();
    EXPECT_TRUE(page->requestClose());
    stores.encrypted.holdNext(StoreOp::write);
    page->choose(q(profileId(1)), "delete");
    page->answerConfirmation(true);
    ASSERT_TRUE(pumpUntil([&] { return stores.encrypted.heldCount() == 1; }));
    EXPECT_TRUE(page->busy());
    EXPECT_FALSE(page->requestClose());
    page->choose(q(profileId(1)), "rename");
    EXPECT_EQ(page->nameDialog(), nullptr) << "no action starts while a save runs";
    page->create();
    EXPECT_FALSE(page->dialogOpen());
    stores.encrypted.releaseHeld();
    waitIdle(*page);
    EXPECT_TRUE(page->requestClose());
    EXPECT_EQ(page->profileCount(), 0);
}

TEST_F(ProfilesPageTest, ASaveEndingAfterTheScreenClosedChangesNothingOnIt)
{
    stores.seed({plainProfile(profileId(1), "Oyun")});
    auto page = open();
    stores.encrypted.holdNext(StoreOp::write);
    page->choose(q(profileId(1)), "delete");
    page->answerConfirmation(true);
    ASSERT_TRUE(pumpUntil([&] { return stores.encrypted.heldCount() == 1; }));
    page.reset();
    stores.encrypted.releaseHeld();
    EXPECT_TRUE(pumpUntil([&] { return stores.storedNames().empty(); })) << "the write itself still lands";
}

TEST_F(ProfilesPageTest, DetailsCompareWithTheSettingsInForce)
{
    stores.seed({plainProfile(profileId(1), "Oyun")});
    auto page = open();
    QSignalSpy details(page.get(), &ControlProfilesPageModel::detailsRequested);
    page->choose(q(profileId(1)), "details");
    ASSERT_EQ(details.size(), 1);
    auto* summary = details[0][0].value<ui::ControlProfileSummaryModel*>();
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->profileName(), QStringLiteral("Oyun"));
    EXPECT_EQ(summary->rows()[0].toMap().value("current").toString(), QStringLiteral("1,50×"));
}

TEST_F(ProfilesPageTest, EditorSavesIntoTheCollectionItOpenedWith)
{
    stores.seed({plainProfile(profileId(1), "Oyun"), plainProfile(profileId(2), "Ofis")});
    auto page = open();
    page->choose(q(profileId(1)), "edit");
    auto* editor = page->editor();
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(page->dialogOpen());
    EXPECT_EQ(editor->source(), QStringLiteral("Bu hesaptaki kayıtlı profil"));
    QSignalSpy closed(editor, &ui::ControlProfileEditorModel::closeRequested);
    editor->setLayout(static_cast<int>(TextKeyboardLayout::englishQ));
    editor->save();
    ASSERT_TRUE(pumpUntil([&] { return closed.size() == 1; }));
    ASSERT_TRUE(editor->result());
    EXPECT_EQ(editor->result()->layout(), TextKeyboardLayout::englishQ);
    EXPECT_EQ(page->collection()->profiles()[0].layout(), TextKeyboardLayout::englishQ);
    EXPECT_EQ(page->collection()->revision(), 2);
    page->editorClosed();
    EXPECT_FALSE(page->dialogOpen());
    EXPECT_EQ(page->editor(), nullptr);
}

TEST_F(ProfilesPageTest, EditorConflictKeepsTheDraftAndTheCopyClosesWithTheCopy)
{
    stores.seed({plainProfile(profileId(1), "Oyun"), plainProfile(profileId(2), "Oyun kopya")});
    auto page = open();
    page->choose(q(profileId(1)), "edit");
    auto* editor = page->editor();
    ASSERT_NE(editor, nullptr);
    QSignalSpy closed(editor, &ui::ControlProfileEditorModel::closeRequested);
    stores.seed({plainProfile(profileId(1), "Oyun"), plainProfile(profileId(2), "Oyun kopya"),
                 plainProfile(profileId(3), "Masa")}); // another writer while the editor is open

    editor->setReverseScroll(true);
    editor->save();
    ASSERT_TRUE(pumpUntil([&] { return !editor->saving(); }));
    EXPECT_TRUE(editor->conflict());
    EXPECT_TRUE(editor->message().startsWith(QStringLiteral("Profil listesi başka bir işlemde değişti.")));
    EXPECT_TRUE(editor->reverseScroll()) << "the draft is kept";
    EXPECT_EQ(closed.size(), 0);
    EXPECT_EQ(page->collection()->revision(), 1) << "the screen's list stays as it was";

    editor->save(true);
    ASSERT_TRUE(pumpUntil([&] { return closed.size() == 1; }));
    ASSERT_TRUE(editor->result());
    EXPECT_EQ(editor->result()->name(), "Oyun kopya 2");
    EXPECT_NE(editor->result()->id(), profileId(1));
    EXPECT_TRUE(editor->result()->mouse().reverseScroll());
    EXPECT_EQ(stores.storedNames(), (std::vector<std::string>{"Oyun", "Oyun kopya", "Masa", "Oyun kopya 2"}));
    EXPECT_EQ(page->collection()->revision(), 3);
}

TEST_F(ProfilesPageTest, CopyOfALongNameKeepsItsFirstTwentySixCharacters)
{
    const std::string longName(32, 'n');
    stores.seed({plainProfile(profileId(1), longName)});
    auto page = open();
    page->choose(q(profileId(1)), "edit");
    auto* editor = page->editor();
    ASSERT_NE(editor, nullptr);
    stores.seed({plainProfile(profileId(1), longName)});
    editor->setReverseScroll(true);
    editor->save();
    ASSERT_TRUE(pumpUntil([&] { return editor->conflict() && !editor->saving(); }));
    editor->save(true);
    ASSERT_TRUE(pumpUntil([&] { return editor->result().has_value(); }));
    EXPECT_EQ(editor->result()->name(), std::string(26, 'n') + " kopya");
}

} // namespace
} // namespace quenlo
