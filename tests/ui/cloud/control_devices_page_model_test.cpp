// The phone settings manager's view model over the real device sync on the fake document
// database, the real device cache on the fake encrypted store and a real page navigator: cache
// first, refresh, the editor's save that queues then delivers, delivery outcomes, the failure
// sentences, the reset of the local cache, and actions that outlive the page.
#include "cloud/cloud_test_support.h"
#include "cloud/control_device_sync.h"
#include "core/settings/control_profiles_store.h"
#include "core/profiles/profile_test_support.h"
#include "core/storage/session_vault.h"
#include "core/storage/storage_keys.h"
#include "fakes/fake_encrypted_store.h"
#include "ui/profiles/control_devices_page_model.h"
#include "ui/profiles/control_profile_editor_model.h"
#include "ui/common/page_navigator.h"

#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace quenlo::test {
namespace {

using cloud::ControlDeviceCacheData;
using cloud::ControlDeviceCacheStore;
using cloud::ControlDeviceRecord;
using cloud::ControlDeviceResolution;
using cloud::ControlDeviceSync;
using cloud::PendingControlDeviceEdit;
using ui::ControlDevicesPageModel;
using ui::ControlProfileEditorModel;
using ui::PageNavigator;
using Kind = FakeDocumentService::RequestKind;
using devsvc::HttpReply;
using devsvc::HttpRequest;

const std::string kScope = accountScopeString("test-web-api-key");
const ControlProfile kPhoneProfile = sampleProfile(hexId('1'), "Telefon");

const QString kQueued = QStringLiteral("Bu bilgisayara kaydedildi; eşitleme bekliyor.");
const QString kNetwork = QStringLiteral("Ağ bağlantısı kurulamadı. Yerel taslaklar korunuyor.");
const QString kLocalFailure = QStringLiteral("Yerel kayıt okunamadı veya kaydedilemedi. Yeniden deneyin.");
const QString kEditorGeneralFailure = QStringLiteral("Profil kaydedilemedi. Taslağınız korunuyor; yeniden deneyin.");
const QString kEditorConflict = QStringLiteral(
    "Profil listesi başka bir işlemde değişti. Taslağınız korunuyor; kopya kaydedebilir veya çıkıp güncel profili "
    "yeniden açabilirsiniz.");

bool waitFor(const std::function<bool()>& condition, int ms = 10000)
{
    return QTest::qWaitFor(condition, ms);
}

// Keeps a pushed page's task alive and records its end.
QCoro::Task<void> showPage(PageNavigator& navigator, QString component, QObject* model, bool& left)
{
    auto pushing = navigator.push(std::move(component), model);
    co_await std::move(pushing);
    left = true;
}

class ControlDevicesPageTest : public CloudFixture {
protected:
    FakeEncryptedStore encrypted;
    SecureSessionVault vault{encrypted};
    ControlDeviceCacheStore cache{encrypted, kScope, "uid-ada"};
    std::shared_ptr<ControlProfilesStore> profiles = std::make_shared<ControlProfilesStore>(vault, "test", "uid-ada");
    std::shared_ptr<ControlDeviceSync> sync;
    PageNavigator navigator;
    std::unique_ptr<ControlDevicesPageModel> page;
    bool pageLeft = false;

    const std::string phoneA = hex64(0xa1);
    const std::string phoneB = hex64(0xb2);

    // Opens the page as the workspace does and waits for the cache to be read.
    void open(bool online, QString hostName = QStringLiteral("Ofis PC"))
    {
        sync = std::make_shared<ControlDeviceSync>(makeStoreShared());
        page = std::make_unique<ControlDevicesPageModel>(sync, cache, online, std::move(hostName), nullptr, profiles,
                                                         &navigator);
        auto showing = showPage(navigator, QStringLiteral("ControlDevicesPage"), page.get(), pageLeft);
        (void)showing;
        ASSERT_TRUE(waitFor([&] { return !page->busy(); }));
    }
    void idle() { ASSERT_TRUE(waitFor([&] { return !page->busy(); })); }

    void phoneWrites(const std::string& device, const ControlDeviceRecord& record)
    {
        docs.put(path("deviceSettings/" + device), FakeDocumentService::fields(record.encode()));
    }
    ControlDeviceRecord cloudRecord(const std::string& device)
    {
        const auto* doc = docs.document(path("deviceSettings/" + device));
        return ControlDeviceRecord::decode(doc->fields["payload"]["stringValue"].get<std::string>());
    }
    ControlDeviceCacheData stored() { return runTask(cache.load()); }

    // Opens the editor on the phone; it is then the navigator's top page.
    ControlProfileEditorModel* editPhone(const std::string& device)
    {
        page->edit(QString::fromStdString(device));
        ControlProfileEditorModel* editor = page->editor();
        if (!editor || !navigator.isTopmost(editor))
            return nullptr;
        return editor;
    }
    // The editor's save with a changed layout; waits for it to settle.
    void saveIn(ControlProfileEditorModel* editor)
    {
        editor->setLayout(static_cast<int>(TextKeyboardLayout::englishQ));
        QPointer<ControlProfileEditorModel> watched(editor);
        editor->save(false);
        // A save that closes the editor lets it go.
        ASSERT_TRUE(waitFor([&] { return !watched || !watched->saving(); }));
    }
};

TEST_F(ControlDevicesPageTest, OfflineTheEditorOnlyQueuesAndDeliveringSaysTheNetworkIsMissing)
{
    runTask(cache.remember({{phoneA, ControlDeviceRecord("Ada'nın telefonu", kPhoneProfile)}}));
    open(false);
    EXPECT_FALSE(page->online());
    ASSERT_EQ(page->devices().size(), 1);
    const QVariantMap card = page->devices()[0].toMap();
    EXPECT_EQ(card["name"].toString(), QStringLiteral("Ada'nın telefonu"));
    EXPECT_EQ(card["shortId"].toString(), QString::fromStdString(phoneA.substr(0, 8)));
    EXPECT_FALSE(card["hasDraft"].toBool());

    page->refresh();
    idle();
    EXPECT_EQ(page->notice(), QStringLiteral("Yerel kayıt yenilendi. Gönderimler çevrimiçi oturumda yapılır."));

    ControlProfileEditorModel* editor = editPhone(phoneA);
    ASSERT_TRUE(editor);
    // The subtitle names the phone by its name and the first 8 characters of its id.
    EXPECT_EQ(editor->source(), QStringLiteral("Ada'nın telefonu • ") + QString::fromStdString(phoneA.substr(0, 8)));
    EXPECT_FALSE(editor->hasNotice());
    saveIn(editor);
    ASSERT_TRUE(waitFor([&] { return !page->editing(); }));
    EXPECT_TRUE(pageLeft == false && navigator.isTopmost(page.get()));
    EXPECT_EQ(page->notice(), kQueued);
    EXPECT_TRUE(docs.requestsOf(Kind::commit).empty());
    const ControlDeviceCacheData queued = stored();
    ASSERT_TRUE(queued.pending.contains(phoneA));
    EXPECT_EQ(queued.pending.at(phoneA).source(), "Ofis PC");
    EXPECT_EQ(queued.pending.at(phoneA).base(), ControlDeviceRecord("Ada'nın telefonu", kPhoneProfile).digest());
    EXPECT_TRUE(page->devices()[0].toMap()["hasDraft"].toBool());

    // Opening the editor again starts from the draft, with the local-draft note.
    editor = editPhone(phoneA);
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->layout(), static_cast<int>(TextKeyboardLayout::englishQ));
    EXPECT_TRUE(editor->hasNotice());
    editor->leave();
    ASSERT_TRUE(waitFor([&] { return !page->editing(); }));

    page->deliver(QString::fromStdString(phoneA));
    idle();
    EXPECT_EQ(page->message(), kNetwork);
    EXPECT_FALSE(page->unreadable());
    EXPECT_EQ(stored(), queued);
}

TEST_F(ControlDevicesPageTest, OnlineTheEditorsSaveQueuesThenDeliversTheOffer)
{
    const ControlDeviceRecord phone("Telefon", kPhoneProfile);
    phoneWrites(phoneA, phone);
    open(true);
    EXPECT_TRUE(page->devices().isEmpty()); // no cloud access before a refresh
    EXPECT_TRUE(docs.requestsOf(Kind::list).empty());
    page->refresh();
    idle();
    EXPECT_EQ(page->notice(), QStringLiteral("Telefon listesi yenilendi. Gösterilenler son eşitlenen ayarlardır."));
    ASSERT_EQ(page->devices().size(), 1);
    EXPECT_EQ(stored().records.at(phoneA), phone);

    ControlProfileEditorModel* editor = editPhone(phoneA);
    ASSERT_TRUE(editor);
    saveIn(editor);
    ASSERT_TRUE(waitFor([&] { return !page->editing(); }));
    EXPECT_EQ(page->notice(), QStringLiteral("Öneri hesaba gönderildi. Telefonda eşitleyip inceleyerek uygulayın."));
    const ControlDeviceRecord inCloud = cloudRecord(phoneA);
    ASSERT_TRUE(inCloud.offer().has_value());
    EXPECT_EQ(inCloud.offer()->source, "Ofis PC");
    EXPECT_EQ(inCloud.offer()->profile.layout(), TextKeyboardLayout::englishQ);
    EXPECT_EQ(inCloud.current(), kPhoneProfile); // the phone's own settings untouched
    const ControlDeviceCacheData after = stored();
    EXPECT_TRUE(after.pending.empty());
    EXPECT_EQ(after.records.at(phoneA), inCloud);
    EXPECT_TRUE(page->devices()[0].toMap()["hasOffer"].toBool());
    EXPECT_EQ(page->devices()[0].toMap()["offerSource"].toString(), QStringLiteral("Ofis PC"));
}

TEST_F(ControlDevicesPageTest, CloudFailuresOfTheEditorsDelivery)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool editorStaysOpen;
        QString editorMessage;
        QString notice;
    };
    const Case cases[] = {
        // The phone changed its settings after the listing: the editor says so and stays open.
        {"conflict",
         [this] {
             phoneWrites(phoneA, ControlDeviceRecord("Telefon", sampleProfile(hexId('9'), "Yeni")));
         },
         true, kEditorConflict, kQueued},
        // Any other cloud failure: the save succeeds, the notice carries the failure after one space.
        {"quota",
         [this] {
             docs.failNext(Kind::commit, FakeDocumentService::errorReply(429, "RESOURCE_EXHAUSTED"));
         },
         false, QString(), kQueued + QStringLiteral(" Eşitleme sınırına ulaşıldı. Bir süre sonra yeniden deneyin.")},
        {"denied",
         [this] {
             docs.failNext(Kind::commit, FakeDocumentService::errorReply(403, "PERMISSION_DENIED"));
         },
         false, QString(), kQueued + QStringLiteral(" Hesap bu işleme izin vermiyor. Yeniden giriş yapın.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        docs.clearOverrides();
        phoneWrites(phoneA, ControlDeviceRecord("Telefon", kPhoneProfile));
        runTask(encrypted.remove(cache.key()));
        open(true);
        page->refresh();
        idle();
        ControlProfileEditorModel* editor = editPhone(phoneA);
        ASSERT_TRUE(editor);
        c.arrange();
        saveIn(editor);
        if (c.editorStaysOpen) {
            EXPECT_TRUE(navigator.isTopmost(editor));
            EXPECT_TRUE(editor->conflict());
            EXPECT_EQ(editor->message(), c.editorMessage);
            editor->leave();
            editor->answerDiscard(true);
        }
        ASSERT_TRUE(waitFor([&] { return !page->editing(); }));
        EXPECT_EQ(page->notice(), c.notice);
        EXPECT_TRUE(page->message().isEmpty());
        // The draft stays queued for a later delivery.
        EXPECT_TRUE(stored().pending.contains(phoneA));
        navigator.close(page.get());
        page.reset();
    }
}

TEST_F(ControlDevicesPageTest, DeliveryOutcomesFromTheList)
{
    const ControlDeviceRecord phone("Telefon", kPhoneProfile);
    const ControlProfile edited = sampleProfile(hexId('2'), "Masaüstü");
    const PendingControlDeviceEdit draft(phone.digest(), edited, "Ofis PC");
    struct Case {
        const char* name;
        std::optional<ControlDeviceResolution> answer; // the phone's answer already in its document
        bool newerDraftMeanwhile;
        QString notice;
        bool draftLeft;
    };
    const Case cases[] = {
        {"applied", ControlDeviceResolution{draft.offerId(), true}, false,
         QStringLiteral("Bu öneri telefonda uygulanmış."), false},
        {"rejected", ControlDeviceResolution{draft.offerId(), false}, false,
         QStringLiteral("Bu öneri telefonda reddedilmiş."), false},
        {"an earlier offer's answer", ControlDeviceResolution{std::string(32, 'c'), true}, false,
         QStringLiteral("Öneri hesaba gönderildi. Telefonda eşitleyip inceleyerek uygulayın."), false},
        // A newer draft queued while the delivery runs stays; only the delivered one completes.
        {"newer draft", std::nullopt, true,
         QStringLiteral("Önceki öneri eşitlendi; daha yeni yerel taslak hâlâ bekliyor."), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        docs.clearOverrides();
        runTask(encrypted.remove(cache.key()));
        phoneWrites(phoneA, phone);
        runTask(cache.remember({{phoneA, phone}}));
        runTask(cache.queue(phoneA, phone, edited, "Ofis PC"));
        if (c.answer) {
            const ControlProfile now = c.answer->applied ? edited : kPhoneProfile;
            // Answered as the phone does: the base of the draft stays the record it was made on,
            // so the phone's document is what the draft's offer turned into.
            docs.put(path("deviceSettings/" + phoneA),
                     FakeDocumentService::fields(ControlDeviceRecord("Telefon", now, std::nullopt, c.answer).encode()));
        }
        std::optional<QCoro::Task<ControlDeviceCacheData>> newer;
        if (c.newerDraftMeanwhile) {
            docs.setOverride(Kind::commit, [&](const HttpRequest&) -> std::optional<HttpReply> {
                if (!newer)
                    newer.emplace(cache.queue(phoneA, phone, sampleProfile(hexId('3'), "Daha yeni"), "Ofis PC"));
                return std::nullopt;
            });
        }
        open(true);
        const std::size_t commitsBefore = docs.requestsOf(Kind::commit).size();
        page->deliver(QString::fromStdString(phoneA));
        idle();
        if (c.answer && c.answer->id != draft.offerId()) {
            // The phone answered another offer and moved on: the draft's base no longer holds.
            EXPECT_EQ(page->message(), QStringLiteral("Hedef ayarlar değişti. Listeyi yenileyip taslağı inceleyin."));
        } else {
            EXPECT_TRUE(page->message().isEmpty()) << page->message().toStdString();
            EXPECT_EQ(page->notice(), c.notice);
            EXPECT_EQ(stored().pending.contains(phoneA), c.draftLeft);
            EXPECT_EQ(stored().records.at(phoneA), cloudRecord(phoneA));
            // An answered offer is not written again.
            if (c.answer) {
                EXPECT_EQ(docs.requestsOf(Kind::commit).size(), commitsBefore);
            }
        }
        if (c.newerDraftMeanwhile) {
            EXPECT_EQ(stored().pending.at(phoneA).profile().name(), "Daha yeni");
        }
        docs.clearOverrides();
        navigator.close(page.get());
        page.reset();
    }
}

TEST_F(ControlDevicesPageTest, ASaveTheCacheRefusesFailsInTheEditorAndKeepsTheOtherDrafts)
{
    struct Case {
        const char* name;
        int otherDrafts;
        QString hostName;
    };
    const Case cases[] = {
        {"a 21st phone", 20, QStringLiteral("Ofis PC")},
        {"host name of spaces", 1, QStringLiteral("   ")},
        {"host name of 65 units", 1, QString(65, u'a')},
        {"host name with a tab", 1, QStringLiteral("Ofis\tPC")},
        {"host name with DEL", 1, QStringLiteral("Ofis\x7fPC")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runTask(encrypted.remove(cache.key()));
        std::map<std::string, ControlDeviceRecord> records{{phoneA, ControlDeviceRecord("Hedef", kPhoneProfile)}};
        for (int i = 0; i < c.otherDrafts; ++i)
            records.emplace(hex64(0x100 + i), ControlDeviceRecord("Telefon " + std::to_string(i), kPhoneProfile));
        runTask(cache.remember(records));
        for (int i = 0; i < c.otherDrafts; ++i)
            runTask(cache.queue(hex64(0x100 + i), records.at(hex64(0x100 + i)), kPhoneProfile, "Ofis PC"));
        const ControlDeviceCacheData before = stored();
        open(false, c.hostName);
        ControlProfileEditorModel* editor = editPhone(phoneA);
        ASSERT_TRUE(editor);
        saveIn(editor);
        EXPECT_TRUE(navigator.isTopmost(editor));
        EXPECT_EQ(editor->message(), kEditorGeneralFailure);
        EXPECT_EQ(stored(), before);
        editor->leave();
        editor->answerDiscard(true);
        ASSERT_TRUE(waitFor([&] { return !page->editing(); }));
        navigator.close(page.get());
        page.reset();
    }
    // A 64-unit name with blanks around it is a valid label: it is trimmed.
    runTask(encrypted.remove(cache.key()));
    runTask(cache.remember({{phoneA, ControlDeviceRecord("Hedef", kPhoneProfile)}}));
    open(false, QStringLiteral(" ") + QString(62, u'b') + QStringLiteral(" "));
    ControlProfileEditorModel* editor = editPhone(phoneA);
    ASSERT_TRUE(editor);
    saveIn(editor);
    ASSERT_TRUE(waitFor([&] { return !page->editing(); }));
    EXPECT_EQ(stored().pending.at(phoneA).source(), " " + std::string(62, 'b') + " ");
}

TEST_F(ControlDevicesPageTest, ListingFailuresAndTheResetOfTheLocalCache)
{
    // 129 phones: the cloud listing refuses them; not a local failure, so no reset is offered.
    for (int i = 0; i < 129; ++i)
        phoneWrites(hex64(0x200 + i), ControlDeviceRecord("Telefon", kPhoneProfile));
    open(true);
    page->refresh();
    idle();
    EXPECT_EQ(page->message(), QStringLiteral("Ayar kaydı okunamadı. Etkin ayarlar değiştirilmedi."));
    EXPECT_FALSE(page->unreadable());

    // 128 listed phones plus a drafted phone the listing no longer holds break the cache's limit:
    // a real local format failure, with the reset offered; the reset leaves a readable cache alone.
    docs.erase(path("deviceSettings/" + hex64(0x200)));
    const ControlDeviceRecord gone("Eski telefon", kPhoneProfile);
    runTask(cache.remember({{phoneB, gone}}));
    runTask(cache.queue(phoneB, gone, kPhoneProfile, "Ofis PC"));
    const ControlDeviceCacheData before = stored();
    page->refresh();
    idle();
    EXPECT_EQ(page->message(), kLocalFailure);
    EXPECT_TRUE(page->unreadable());
    page->resetCache();
    EXPECT_EQ(page->dialogKind(), QStringLiteral("reset"));
    page->answerConfirmation(true);
    idle();
    EXPECT_EQ(page->notice(), QStringLiteral("Yerel kayıt geçerli; korunuyor."));
    EXPECT_FALSE(page->unreadable());
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(page->cacheData(), before);

    // A stored cache that does not decode: the page opens with the failure, "Vazgeç" changes
    // nothing, the reset replaces it by the empty cache.
    navigator.close(page.get());
    page.reset();
    encrypted.set(cache.key(), "{\"v\":1,");
    open(true);
    EXPECT_EQ(page->message(), kLocalFailure);
    EXPECT_TRUE(page->unreadable());
    page->resetCache();
    page->answerConfirmation(false);
    EXPECT_FALSE(page->busy());
    EXPECT_EQ(encrypted.value(cache.key()), std::optional<std::string>("{\"v\":1,"));
    page->resetCache();
    page->answerConfirmation(true);
    idle();
    EXPECT_EQ(page->notice(), QStringLiteral("Bozuk yerel kayıt sıfırlandı. Listeyi yeniden eşitleyebilirsiniz."));
    EXPECT_FALSE(page->unreadable());
    EXPECT_TRUE(page->devices().isEmpty());
}

TEST_F(ControlDevicesPageTest, DiscardAsksAndLeavesTheDeliveredOfferAlone)
{
    const ControlDeviceRecord phone("Telefon", kPhoneProfile);
    runTask(cache.remember({{phoneA, phone}}));
    runTask(cache.queue(phoneA, phone, sampleProfile(hexId('2'), "Taslak"), "Ofis PC"));
    open(false);
    page->discard(QString::fromStdString(phoneA));
    EXPECT_EQ(page->dialogKind(), QStringLiteral("discard"));
    page->answerConfirmation(false);
    EXPECT_TRUE(stored().pending.contains(phoneA));
    page->discard(QString::fromStdString(phoneA));
    page->answerConfirmation(true);
    idle();
    EXPECT_EQ(page->notice(), QStringLiteral("Yerel taslak bırakıldı."));
    EXPECT_FALSE(stored().pending.contains(phoneA));
    EXPECT_EQ(stored().records.at(phoneA), phone);
}

TEST_F(ControlDevicesPageTest, AnActionThatOutlivesThePageWritesNothingMore)
{
    phoneWrites(phoneA, ControlDeviceRecord("Telefon", kPhoneProfile));
    open(true);
    // The listing's reply is held back until the page has left.
    bool replied = false;
    docs.setOverride(Kind::list, [&](const HttpRequest&) -> std::optional<HttpReply> {
        replied = true;
        return std::nullopt;
    });
    page->refresh();
    EXPECT_TRUE(page->busy());
    EXPECT_FALSE(page->requestClose()); // busy: back is refused
    EXPECT_TRUE(navigator.contains(page.get()));
    navigator.close(page.get());
    ASSERT_TRUE(waitFor([&] { return !page->busy() || replied; }));
    ASSERT_TRUE(waitFor([&] { return !page->busy(); }));
    EXPECT_EQ(page->message(), QStringLiteral("İşlem kapatıldı."));
    EXPECT_FALSE(encrypted.value(cache.key()).has_value()); // nothing remembered
    // Leaving closes the sync the page was given.
    page->detach();
    EXPECT_TRUE(sync->isClosed());
}

} // namespace
} // namespace quenlo::test
