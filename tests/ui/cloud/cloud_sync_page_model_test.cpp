// The cloud sync screen's model over the fake document database: two computers of one account
// meeting a conflict and settling it, a deleted cloud copy, the confirmation, the erased account,
// a choice overtaken by another device, the switch and the two entries, and leaving the screen.
#include "cloud_pages_fixture.h"
#include "ui/profiles/control_texts.h"

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using cloud::LocalProfile;
using ui::CloudSyncPageModel;
using ui::CloudSyncSection;

const QString kConflictStatus = QStringLiteral("Farklı kopyalar var. Seçiminiz bekleniyor");
const QString kDenied =
    QStringLiteral("Bulut erişimine izin verilmedi. Hesap silme başlatıldıysa Ayarlar’dan silmeyi tamamlayın.");
const QString kChangedMeanwhile =
    QStringLiteral("Kayıt siz işlem yaparken değişti. Eşitle’ye basıp güncel kopyaları yeniden karşılaştırın.");
const QString kAutoFailed = QStringLiteral("Otomatik eşitleme tercihi kaydedilemedi. Önceki tercih korunuyor.");
const QString kNavigationFailed = QStringLiteral("İstatistik ekranı açılamadı. Yeniden deneyin.");

const QByteArray kPhotoA("\xFF\xD8photo-a\xFF\xD9", 11);

QStringList namesOf(const QVariantMap& preview)
{
    QStringList names;
    for (const QVariant& row : preview.value("profiles").toList())
        names << row.toMap().value("name").toString();
    return names;
}

class CloudSyncPageTest : public CloudPagesFixture {
protected:
    WorkspaceOps opsA, opsB;

    void run(CloudSyncPageModel& page, const QString& section)
    {
        page.synchronize(section);
        ASSERT_TRUE(page.busy());
        settle(page);
    }

    // Both computers agree on "Ada", then each changes the profile: a's edit reaches the cloud
    // first, so b's page shows a conflict.
    void profileConflict(Computer& a, Computer& b, CloudSyncPageModel& pageA, CloudSyncPageModel& pageB)
    {
        a.setProfile(LocalProfile("Ada", std::nullopt));
        run(pageA, "profile");
        run(pageB, "profile");
        ASSERT_EQ(b.profile().nickname(), "Ada");
        a.setProfile(LocalProfile("From A", kPhotoA));
        run(pageA, "profile");
        b.setProfile(LocalProfile("From B", std::nullopt));
        run(pageB, "profile");
        ASSERT_EQ(pageB.profile()->status(), kConflictStatus);
    }
};

TEST_F(CloudSyncPageTest, ConstructionRefusesAnotherAccountOrAnotherStore)
{
    Computer a(*this);
    const std::string otherUid = accounts.addAccount("grace@example.com", "another long password");
    auto otherStore = std::make_shared<cloud::FirestoreStore>(docs.settings(), provider(), otherUid, clock);
    struct Case {
        const char* name;
        std::shared_ptr<cloud::FirestoreStore> store;
        std::shared_ptr<cloud::CloudProfileSync> sync;
    } cases[] = {
        {"a store of another account", otherStore,
         std::make_shared<cloud::CloudProfileSync>(otherStore, a.vault, kCloudScope, otherUid)},
        {"a sync on another store of the same account", a.store,
         std::make_shared<cloud::CloudProfileSync>(makeStoreShared(), a.vault, kCloudScope, uid)},
        {"no sync", a.store, nullptr},
    };
    for (const Case& c : cases) {
        ui::CloudSyncPageInputs inputs;
        inputs.store = c.store;
        inputs.uid = uid;
        inputs.sync = c.sync;
        try {
            CloudSyncPageModel page(inputs, nullptr);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const cloud::CloudFailure& failure) {
            EXPECT_EQ(failure.failureCode(), cloud::CloudFailureCode::authentication) << c.name;
        }
    }
}

TEST_F(CloudSyncPageTest, TwoComputersSettleAConflictAndTheOtherSideDownloads)
{
    Computer a(*this), b(*this);
    auto pageA = a.page(opsA);
    auto pageB = b.page(opsB);
    EXPECT_EQ(pageB->profile()->status(), QStringLiteral("Eşitlemeye hazır")) << "nothing runs by itself";
    EXPECT_EQ(allRequests(), 0u);

    profileConflict(a, b, *pageA, *pageB);
    CloudSyncSection* section = pageB->profile();
    EXPECT_TRUE(section->conflict());
    EXPECT_FALSE(section->cloudMissing());
    EXPECT_EQ(section->local().value("nickname").toString(), QStringLiteral("From B"));
    EXPECT_TRUE(section->local().value("photo").toByteArray().isEmpty());
    EXPECT_EQ(section->cloud().value("nickname").toString(), QStringLiteral("From A"));
    EXPECT_EQ(section->cloud().value("photo").toByteArray(), kPhotoA);
    EXPECT_EQ(pageB->controls()->status(), QStringLiteral("Eşitlemeye hazır")) << "the other section is untouched";

    // The control profiles meet the same way; the comparison lists each side's profiles with
    // their layouts and unmarked summaries.
    a.setControls({sampleProfile(hexId('a'), "Oyun"), sampleProfile(hexId('b'), "Ofis")});
    run(*pageA, "controls");
    b.setControls({sampleProfile(hexId('c'), "Sunum")});
    run(*pageB, "controls");
    CloudSyncSection* controls = pageB->controls();
    ASSERT_TRUE(controls->conflict());
    EXPECT_EQ(namesOf(controls->local()), QStringList{"Sunum"});
    EXPECT_EQ(namesOf(controls->cloud()), (QStringList{"Oyun", "Ofis"}));
    const QVariantMap first = controls->cloud().value("profiles").toList().at(0).toMap();
    EXPECT_EQ(first.value("layout").toString(), ui::layoutLabel(TextKeyboardLayout::turkishQ));
    auto* summary = qobject_cast<ui::ControlProfileSummaryModel*>(first.value("summary").value<QObject*>());
    ASSERT_NE(summary, nullptr);
    ASSERT_EQ(summary->rows().size(), 10);
    for (const QVariant& row : summary->rows())
        EXPECT_EQ(row.toMap().value("current").toString(), QString()) << "compared with itself";

    // "Bu cihazı kullan": asked first, then b's profile goes up.
    pageB->choose("profile", true);
    EXPECT_EQ(pageB->dialog(), QStringLiteral("local"));
    EXPECT_EQ(pageB->dialogText(), QStringLiteral("Buluttaki kayıt bu cihazdaki kopyayla değiştirilecek."));
    pageB->answerDialog(true);
    EXPECT_TRUE(pageB->busy());
    settle(*pageB);
    EXPECT_EQ(pageB->message(), QString());
    EXPECT_EQ(section->status(), QStringLiteral("Bu cihazdaki kayıt buluta kaydedildi"));
    EXPECT_FALSE(section->conflict()) << "the new result replaces the comparison";
    EXPECT_EQ(cloudPayload("profile/main"), b.profile().encode());
    EXPECT_TRUE(controls->conflict()) << "the controls section still waits for its own choice";

    // "Bulutu kullan" for the controls: b takes a's two profiles, applies nothing.
    pageB->choose("controls", false);
    EXPECT_EQ(pageB->dialogText(), QStringLiteral("Bu cihazdaki kayıt buluttaki kopyayla değiştirilecek."));
    pageB->answerDialog(true);
    settle(*pageB);
    EXPECT_EQ(controls->status(), QStringLiteral("Buluttaki kayıt bu cihaza alındı"));
    EXPECT_EQ(b.controls().profiles(), a.controls().profiles());

    // The other computer downloads b's profile on its next run.
    run(*pageA, "profile");
    EXPECT_EQ(pageA->profile()->status(), QStringLiteral("Buluttaki kayıt bu cihaza alındı"));
    EXPECT_EQ(a.profile(), b.profile());
    run(*pageA, "profile");
    EXPECT_EQ(pageA->profile()->status(), QStringLiteral("Bu cihaz ve bulut aynı"));
}

TEST_F(CloudSyncPageTest, ADeletedCloudCopyLeavesOnlyThisDevice)
{
    Computer a(*this);
    auto page = a.page(opsA);
    a.setProfile(LocalProfile("Ada", std::nullopt));
    run(*page, "profile");
    docs.erase(path("profile/main"));
    run(*page, "profile");
    CloudSyncSection* section = page->profile();
    ASSERT_TRUE(section->conflict());
    EXPECT_TRUE(section->cloudMissing());
    EXPECT_TRUE(section->cloud().isEmpty());
    EXPECT_EQ(section->local().value("nickname").toString(), QStringLiteral("Ada"));

    page->choose("profile", false);
    EXPECT_EQ(page->dialog(), QString()) << "nothing to take from the cloud";
    page->choose("profile", true);
    ASSERT_EQ(page->dialog(), QStringLiteral("local"));
    page->answerDialog(true);
    settle(*page);
    EXPECT_EQ(section->status(), QStringLiteral("Bu cihazdaki kayıt buluta kaydedildi"));
    EXPECT_EQ(cloudPayload("profile/main"), a.profile().encode());
}

TEST_F(CloudSyncPageTest, ARefusedConfirmationReadsNothingAndKeepsTheComparison)
{
    Computer a(*this), b(*this);
    auto pageA = a.page(opsA);
    auto pageB = b.page(opsB);
    profileConflict(a, b, *pageA, *pageB);
    const std::size_t before = allRequests();
    for (bool useLocal : {true, false}) {
        pageB->choose("profile", useLocal);
        ASSERT_NE(pageB->dialog(), QString());
        // A second press while the dialog is open changes nothing.
        pageB->choose("profile", !useLocal);
        EXPECT_EQ(pageB->dialog(), useLocal ? QStringLiteral("local") : QStringLiteral("cloud"));
        pageB->answerDialog(false);
        EXPECT_EQ(pageB->dialog(), QString());
        EXPECT_FALSE(pageB->busy());
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(allRequests(), before) << "not even the state document is read";
    EXPECT_TRUE(pageB->profile()->conflict());
    EXPECT_EQ(b.profile().nickname(), "From B");
}

TEST_F(CloudSyncPageTest, TheErasureEpochStopsRunsAndChoicesBeforeTheMirror)
{
    Computer a(*this), b(*this);
    auto pageA = a.page(opsA);
    auto pageB = b.page(opsB);
    profileConflict(a, b, *pageA, *pageB);
    markErased();
    const std::size_t profileReads = getsOf("profile/main");

    pageB->choose("profile", true);
    pageB->answerDialog(true);
    settle(*pageB);
    EXPECT_EQ(pageB->message(), kDenied);
    EXPECT_TRUE(pageB->profile()->conflict()) << "the comparison stays";

    run(*pageB, "controls");
    EXPECT_EQ(pageB->message(), kDenied);
    EXPECT_EQ(pageB->controls()->status(), QStringLiteral("Eşitlemeye hazır"));
    EXPECT_EQ(getsOf("profile/main"), profileReads);
    EXPECT_EQ(getsOf("controlProfiles/main"), 0u);
    EXPECT_EQ(cloudPayload("profile/main"), LocalProfile("From A", kPhotoA).encode());
}

TEST_F(CloudSyncPageTest, AChoiceOvertakenByAnotherDeviceFailsAndKeepsTheOldComparison)
{
    Computer a(*this), b(*this);
    auto pageA = a.page(opsA);
    auto pageB = b.page(opsB);
    profileConflict(a, b, *pageA, *pageB);
    // a edits again after b's comparison was shown.
    a.setProfile(LocalProfile("From A again", std::nullopt));
    run(*pageA, "profile");

    pageB->choose("profile", true);
    pageB->answerDialog(true);
    settle(*pageB);
    EXPECT_EQ(pageB->message(), kChangedMeanwhile);
    EXPECT_EQ(pageB->profile()->cloud().value("nickname").toString(), QStringLiteral("From A"))
        << "the old comparison stays until the next sync";
    EXPECT_EQ(cloudPayload("profile/main"), a.profile().encode());

    // Pressing sync again clears the message and compares the current copies.
    run(*pageB, "profile");
    EXPECT_EQ(pageB->message(), QString());
    EXPECT_EQ(pageB->profile()->cloud().value("nickname").toString(), QStringLiteral("From A again"));
}

TEST_F(CloudSyncPageTest, TheSwitchKeepsItsValueOnFailureAndNeverClearsAMessage)
{
    Computer a(*this);
    markErased();
    auto page = a.page(opsA, nullptr, false, QStringLiteral("Profil eşitleme tercihi okunamadı; kapalı tutuluyor."));
    EXPECT_EQ(page->automaticSubtitle(), QStringLiteral("Profil eşitleme tercihi okunamadı; kapalı tutuluyor."));
    run(*page, "profile");
    ASSERT_EQ(page->message(), kDenied);

    // Storing succeeds: the switch follows, the earlier message stays.
    page->changeAutomatic(true);
    settle(*page);
    EXPECT_TRUE(page->automatic());
    EXPECT_EQ(page->message(), kDenied);

    // Storing fails: the switch keeps its value.
    opsA.failAuto = true;
    page->changeAutomatic(false);
    settle(*page);
    EXPECT_TRUE(page->automatic());
    EXPECT_EQ(page->message(), kAutoFailed);
    EXPECT_EQ(opsA.autoCalls, (std::vector<bool>{true, false}));

    Computer b(*this);
    auto plain = b.page(opsB);
    EXPECT_EQ(plain->automaticSubtitle(),
              QStringLiteral("Uygulama açıkken profil ve kayıtlı kontrol profillerini eşitler. İnternet yoksa yerel "
                             "değişiklikler sonraki denemede aktarılır."));
}

TEST_F(CloudSyncPageTest, AnEntryHoldsThePageBusyUntilItsPageCloses)
{
    Computer a(*this);
    auto page = a.page(opsA);
    opsA.hold = SharedResult<void>();
    page->openUsage();
    EXPECT_TRUE(page->busy());
    // Every other action is ignored meanwhile.
    page->synchronize("profile");
    page->openControlDevices();
    page->changeAutomatic(true);
    QCoreApplication::processEvents();
    EXPECT_EQ(allRequests(), 0u);
    EXPECT_EQ(opsA.devicesCalls, 0);
    EXPECT_TRUE(opsA.autoCalls.empty());
    opsA.hold->resolve();
    settle(*page);
    EXPECT_EQ(opsA.usageCalls, 1);
    EXPECT_EQ(page->message(), QString());

    // A failing entry shows the one text both entries share.
    opsA.hold.reset();
    opsA.failNavigation = true;
    page->openControlDevices();
    settle(*page);
    EXPECT_EQ(opsA.devicesCalls, 1);
    EXPECT_EQ(page->message(), kNavigationFailed);
}

TEST_F(CloudSyncPageTest, LeavingClosesTheSyncAndDropsTheRunInFlight)
{
    auto gate = std::make_shared<ProviderGate>();
    Computer a(*this, gate);
    auto page = a.page(opsA, &navigator);
    auto pushed = keepResult(navigator.push(QStringLiteral("CloudSyncPage"), page.get()), pageResult);
    ASSERT_TRUE(navigator.isTopmost(page.get()));

    page->synchronize("profile");
    ASSERT_TRUE(pumpUntil([&] { return gate->waiting == 1; }));
    EXPECT_TRUE(navigator.back()) << "leaving is allowed while a run waits";
    EXPECT_FALSE(navigator.contains(page.get()));
    ASSERT_TRUE(pumpUntil([&] { return pageResult.has_value(); }));
    EXPECT_FALSE(pageResult->isValid());
    EXPECT_TRUE(a.store->isClosed()) << "closing the sync closes its store";

    gate->open.resolve();
    QCoreApplication::processEvents();
    EXPECT_EQ(page->message(), QString()) << "the run's closed outcome is dropped";
    EXPECT_EQ(page->profile()->status(), QStringLiteral("Eşitlemeye hazır"));
    EXPECT_EQ(cloudCode(a.sync->synchronize()), "closed");
    EXPECT_EQ(allRequests(), 0u);

    // Later presses do nothing.
    page->synchronize("controls");
    page->openUsage();
    EXPECT_EQ(opsA.usageCalls, 0);
}

} // namespace
} // namespace quenlo::test
