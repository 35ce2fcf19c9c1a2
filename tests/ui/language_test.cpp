// The language record, the resolution of the system's preferred languages, the English table
// and its lookup, and the language change rules of the app root (without a window).
#include "core/settings/app_language.h"
#include "core/settings/english_table.h"
#include "core/errors.h"
#include "core/storage/storage_keys.h"
#include "fakes/fake_encrypted_store.h"
#include "support/run_task.h"
#include "ui/shell/app_language_controller.h"
#include "ui/shell/system_language_source.h"

#include <QCoreApplication>
#include <QEvent>

#include <gtest/gtest.h>

#include <algorithm>

namespace quenlo {
namespace {

using test::FakeEncryptedStore;
using test::runTask;
using test::StoreFailure;
using test::StoreOp;

struct LanguageStoreTest : ::testing::Test {
    FakeEncryptedStore store;
    SecureSessionVault vault{store};
    std::string scope = accountScopeString("web-api-key");
    AppLanguageStore languages{vault, scope};
};

TEST_F(LanguageStoreTest, SavesTheExactRecordAndReadsItBack)
{
    EXPECT_EQ(languages.key(), scope + ".appLanguage");
    EXPECT_EQ(runTask(languages.load()), AppLanguage::turkish) << "nothing stored";
    const std::pair<AppLanguage, std::string> records[] = {
        {AppLanguage::english, R"({"v":1,"language":"english"})"},
        {AppLanguage::system, R"({"v":1,"language":"system"})"},
        {AppLanguage::turkish, R"({"v":1,"language":"turkish"})"},
    };
    for (const auto& [language, text] : records) {
        runTask(languages.save(language));
        EXPECT_EQ(store.value(languages.key()), text);
        EXPECT_EQ(runTask(languages.load()), language);
    }
}

TEST_F(LanguageStoreTest, RecordTable)
{
    const std::string english = R"({"v":1,"language":"english"})";
    // Padding inside the object keeps it valid JSON: exactly 128 characters pass, 129 do not.
    const std::string at128 = english.substr(0, english.size() - 1) + std::string(128 - english.size(), ' ') + "}";
    const std::string at129 = english.substr(0, english.size() - 1) + std::string(129 - english.size(), ' ') + "}";
    ASSERT_EQ(at128.size(), 128u);
    struct Case {
        std::string text;
        std::optional<AppLanguage> loads; // nothing: fails with `code`
        std::string code;
    } cases[] = {
        {english, AppLanguage::english, ""},
        {R"({"language":"system","v":1})", AppLanguage::system, ""},
        {at128, AppLanguage::english, ""},
        {at129, std::nullopt, "invalid_language"},
        {R"({"v":2,"language":"english"})", std::nullopt, "invalid_language"},
        {R"({"v":1.0,"language":"english"})", std::nullopt, "invalid_language"},
        {R"({"v":"1","language":"english"})", std::nullopt, "invalid_language"},
        {R"({"v":1,"language":"English"})", std::nullopt, "invalid_language"},
        {R"({"v":1,"language":"english","x":0})", std::nullopt, "invalid_language"},
        {R"({"v":1})", std::nullopt, "invalid_language"},
        {R"({"v":1,"language":2})", std::nullopt, "invalid_language"},
        {R"(["v",1,"language","english"])", std::nullopt, "invalid_language"},
        {R"("english")", std::nullopt, "invalid_language"},
        {"english", std::nullopt, "invalid_json"},
        {R"({"v":1,"language":"english","language":"turkish"})", std::nullopt, "invalid_json"},
    };
    for (const auto& c : cases) {
        store.set(languages.key(), c.text);
        try {
            const AppLanguage loaded = runTask(languages.load());
            EXPECT_TRUE(c.loads) << "accepted " << c.text;
            if (c.loads) {
                EXPECT_EQ(loaded, *c.loads) << c.text;
            }
        } catch (const FormatError& e) {
            EXPECT_FALSE(c.loads) << "refused " << c.text;
            EXPECT_EQ(e.code(), c.code) << c.text;
        }
    }
}

TEST_F(LanguageStoreTest, StoreFailuresReachTheCaller)
{
    store.fail({StoreOp::read, languages.key(), 1, "secure_store_key_unavailable"});
    try {
        runTask(languages.load());
        ADD_FAILURE() << "load succeeded";
    } catch (const StateError& e) {
        EXPECT_EQ(e.code(), "secure_store_key_unavailable");
    }
    store.fail({StoreOp::write, languages.key(), 1, "secure_store_io_failed"});
    try {
        runTask(languages.save(AppLanguage::english));
        ADD_FAILURE() << "save succeeded";
    } catch (const StateError& e) {
        EXPECT_EQ(e.code(), "secure_store_io_failed");
    }
    EXPECT_FALSE(store.value(languages.key()));
}

TEST(SystemLanguage, PreferredLanguageLists)
{
    struct Case {
        std::vector<std::string> preferred;
        AppLanguage resolved;
    } cases[] = {
        {{"de"}, AppLanguage::turkish},
        {{"de-DE", "en-US"}, AppLanguage::english},
        {{"de", "en-US"}, AppLanguage::english},
        {{"C"}, AppLanguage::turkish},
        {{}, AppLanguage::turkish},
        {{"en-GB"}, AppLanguage::english},
        {{"en_US.UTF-8"}, AppLanguage::english},
        {{"tr-TR", "en-US"}, AppLanguage::turkish},
        {{"de", "tr", "en"}, AppLanguage::turkish},
        {{"fr-FR", "EN"}, AppLanguage::english},
        {{"iw-IL", "en"}, AppLanguage::english}, // a withdrawn code is still not Turkish
        {{"tru", "trv"}, AppLanguage::turkish},  // codes that only start with "tr" / "en" do not count
        {{"eng", "enm"}, AppLanguage::turkish},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& p : c.preferred)
            shown += p + ",";
        EXPECT_EQ(resolveSystemLanguage(c.preferred), c.resolved) << shown;
        EXPECT_EQ(languageIsEnglish(AppLanguage::system, c.preferred), c.resolved == AppLanguage::english) << shown;
        EXPECT_FALSE(languageIsEnglish(AppLanguage::turkish, c.preferred));
        EXPECT_TRUE(languageIsEnglish(AppLanguage::english, c.preferred));
    }
    EXPECT_EQ(localeLanguageCode("iw-IL"), "he");
    EXPECT_EQ(localeLanguageCode("in"), "id");
    EXPECT_EQ(localeLanguageCode("tr_TR.UTF-8"), "tr");
}

QString q(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

TEST(EnglishTable, LookupCases)
{
    struct Case {
        const char* turkish;
        const char* english; // what English mode shows
    } cases[] = {
        {"Masada kalibre et", "Calibrate on desk"},
        {"Dil", "Language"},
        {"Sistem dili", "System language"},
        {"Türkçe", "Türkçe"},
        {"English", "English"},
        {"Kayıtlı oturum kontrol ediliyor…", "Checking saved session…"},
        {"Dil kaydedilemedi. Önceki dil korunuyor.", "Could not save the language. The previous language is retained."},
        {"Görüntü kalitesi", "Image quality"},
        {"Kontrole izin ver", "Allow control"},
        {"Kontrol etkin", "Controls enabled"},
        // Exact match only: case, spaces, the ellipsis character.
        {"dil", "dil"},
        {"Dil ", "Dil "},
        {"Kayıtlı oturum kontrol ediliyor...", "Kayıtlı oturum kontrol ediliyor..."},
        {"Bu bilgisayar: Ofis", "Bu bilgisayar: Ofis"},
        // A text built with a detail is not a key.
        {"Ekran paylaşımı başlatılamadı (E42). Ekranı yeniden seçin; devam ederse bu hata kodunu bildirin.",
         "Ekran paylaşımı başlatılamadı (E42). Ekranı yeniden seçin; devam ederse bu hata kodunu bildirin."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(translateAppText(true, q(c.turkish)), q(c.english)) << c.turkish;
        EXPECT_EQ(translateAppText(false, q(c.turkish)), q(c.turkish)) << c.turkish;
    }
}

TEST(EnglishTable, FirstEntryOfAKeyWins)
{
    // The key is listed twice; the earlier group's wording is the one in effect.
    std::vector<std::pair<std::string_view, std::string_view>> found;
    for (const auto& group : englishTableGroups())
        for (const auto& entry : group.entries)
            if (entry.turkish == "Masada kalibre et")
                found.emplace_back(group.name, entry.english);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].second, "Calibrate on desk");
    EXPECT_EQ(found[1].second, "Calibrate on the desk");
    EXPECT_EQ(englishEntry(q("Masada kalibre et")), q("Calibrate on desk"));
}

TEST(EnglishTable, EveryEnglishTextKeepsItsPlaceholders)
{
    for (const auto& group : englishTableGroups())
        for (const auto& entry : group.entries) {
            const QString turkish = QString::fromUtf8(entry.turkish.data(), qsizetype(entry.turkish.size()));
            const QString english = QString::fromUtf8(entry.english.data(), qsizetype(entry.english.size()));
            EXPECT_FALSE(turkish.isEmpty());
            EXPECT_FALSE(english.isEmpty()) << entry.turkish;
            QStringList keyNames = placeholderNames(turkish), englishNames = placeholderNames(english);
            keyNames.sort();
            englishNames.sort();
            EXPECT_EQ(keyNames, englishNames) << group.name << ": " << entry.turkish;
            // Stray braces would be shown to the user as they are.
            EXPECT_EQ(english.count(u'{'), english.count(u'}')) << entry.turkish;
        }
}

TEST(EnglishTable, TextsShownAsWrittenHaveNoEntry)
{
    // Texts the screens show in Turkish in both languages (they must never gain an entry).
    const char* asWritten[] = {
        "Profilleri bu bilgisayarda düzenleyin. Telefonda bulut eşitlemesini yapıp profili ayrıca uygulayın. "
        "Burada kaydetmek telefondaki etkin kontrolü değiştirmez.",
        "Analog ölü bölge",
        "Mouse",
        "Keyboard",
        "Gamepad",
        "English Q",
        "Yeni kontrol profili",
        "Profil adını değiştir",
        "Bu hesaptaki kayıtlı profil",
        "Bir profil adı girin.",
        "Geçerli bir ad girin (en fazla 32 karakter).",
        "Bu adla bir profil zaten var.",
        "Ses önizlemesi başlatıldı.",
        "Ses önizlemesi çalınamadı. Seçiminizi yine kaydedebilirsiniz.",
        "Profil listesi başka bir işlemde değişti. Taslağınız korunuyor; kopya kaydedebilir veya çıkıp güncel "
        "profili yeniden açabilirsiniz.",
        "Bu bilgisayarda açık onayla hatırlanan telefonlar. Eşleştirme ve kontrol onayları ayrıca gereklidir.",
        "Henüz hatırlanan telefon yok.",
        "Telefonun güvenini kaldır?",
        "Bu telefona ait aktif bağlantılar da kapatılır. Yeniden hatırlamak için tekrar eşleştirip onay vermeniz "
        "gerekir.",
        // The trusted phones page's status lines and mode words.
        "Güven kaldırıldı",
        "Süresi doldu",
        "Telefon hatırlandı",
        "Fare",
        "Klavye",
        "Telefon kontrolüne izin ver",
        "Telefon kontrolünü duraklat",
        "Windows girişi engelledi. Kontrol durduruldu.",
        "Oturum sona erdi. Yeniden giriş gerekebilir.",
        "Kod kullanıldı veya süresi doldu.",
        "SHA-256",
        // The workspace screen.
        "Hazırlanıyor…",
        "Bağlı • kontrol durduruldu",
        "Kontrol etkin • ",
        "Farklı hesaplı misafirler için çevrimiçi oturum gerekir.",
        "Her misafir bilgisayarda ayrıca onaylanır. Yalnız gamepad kullanabilir; fare ve klavye yetkisi verilmez.",
        "Bilgisayar IP adresi: ",
        "Eşleştirme kodu: ",
        "Gamepad bileşeni hazır değil. Quenlo kurulumundaki gamepad desteğini tamamlayın. Fare ve klavye bağlantısı "
        "açık kalır.",
        "Çevrimdışı hesap kaydı açılamadı.",
        // The Settings page: the linked-method chip and the audio credits' body.
        "Google",
        "Kullanılan ses dosyaları",
        "Sesler yalnızca telefonda, ses açık seçildiğinde oynatılır; sistemin sessiz ayarı korunur.",
        // Cloud sync and account statistics.
        "Eşitlemeye hazır",
        "Bu cihaz ve bulut aynı",
        "Bu cihazdaki kayıt buluta kaydedildi",
        "Buluttaki kayıt bu cihaza alındı",
        "Farklı kopyalar var. Seçiminiz bekleniyor",
        "Takma ad yok",
        "Uygulama açıkken profil ve kayıtlı kontrol profillerini eşitler. İnternet yoksa yerel değişiklikler sonraki "
        "denemede aktarılır.",
        "Profil eşitleme tercihi okunamadı; kapalı tutuluyor.",
        "Buluttaki kayıt bu cihazdaki kopyayla değiştirilecek.",
        "Bu cihazdaki kayıt buluttaki kopyayla değiştirilecek.",
        "Bağlantı kurulamadı. Bu cihazdaki kayıtlar korunuyor; yeniden deneyin.",
        "Oturum doğrulanamadı. Yeniden giriş yapıp deneyin.",
        "Bulut erişimine izin verilmedi. Hesap silme başlatıldıysa Ayarlar’dan silmeyi tamamlayın.",
        "Bulut kullanım sınırına ulaşıldı. Daha sonra yeniden deneyin.",
        "Kayıt siz işlem yaparken değişti. Eşitle’ye basıp güncel kopyaları yeniden karşılaştırın.",
        "Bulut veya yerel kayıt okunamadı. Güvenlik için üzerine yazılmadı.",
        "Eşitleme durduruldu.",
        "Yerel kayıt tamamlanamadı. Eşitlemeyi yeniden deneyin.",
        "Son alınan hesap toplamları",
        "İnternete ulaşılamadı. Yerel sayımlarınız korunuyor.",
        "Oturum doğrulanamadı. Yeniden giriş yapın.",
        "Erişim izni yok. Hesap silme başlatıldıysa Ayarlar’dan tamamlayın.",
        "Kayıt değişmiş veya bu cihazda daha eski bir sayım var. Özeti yenileyin; gerekiyorsa hesap sayımlarını "
        "sıfırlayın.",
        "İstatistik kaydı okunamadı; üzerine yazılmadı.",
        "İşlem durduruldu.",
        "İşlem tamamlanamadı. Sayımları kontrol edip yeniden deneyin.",
        // The Settings page: the linked-method chip and the audio credits' body.
        "Google",
        "Kullanılan ses dosyaları",
        "Sesler yalnızca telefonda, ses açık seçildiğinde oynatılır; sistemin sessiz ayarı korunur.",
        // The phone settings manager and the profile editor.
        "Telefonda Ayarlar / Bulut eşitleme / Telefon ayarlarını yönet bölümünü açıp eşitleyin. Burada hedef "
        "telefonu seçin. Yerel kayıt ve hesaba gönderim durumu ayrı gösterilir.",
        "Telefon listesini yenile",
        "Yerel kaydı yenile",
        "Ağ bağlantısı kurulamadı. Yerel taslaklar korunuyor.",
        "Hesabı yeniden doğrulamak için çevrimiçi oturum açın.",
        "Hesap bu işleme izin vermiyor. Yeniden giriş yapın.",
        "Eşitleme sınırına ulaşıldı. Bir süre sonra yeniden deneyin.",
        "Hedef ayarlar değişti. Listeyi yenileyip taslağı inceleyin.",
        "Ayar kaydı okunamadı. Etkin ayarlar değiştirilmedi.",
        "İşlem kapatıldı.",
        "Yerel kayıt okunamadı veya kaydedilemedi. Yeniden deneyin.",
        "Bu öneri telefonda uygulanmış.",
        "Bu öneri telefonda reddedilmiş.",
        "Öneri hesaba gönderildi. Telefonda eşitleyip inceleyerek uygulayın.",
        "Bozuk yerel kayıt sıfırlandı. Listeyi yeniden eşitleyebilirsiniz.",
        "Yerel kayıt geçerli; korunuyor.",
        "Yerel taslak açıldı. Son eşitlenen ayarlarla karşılaştırıp yeniden kaydedebilirsiniz.",
        "Fotoğraf hazırlanıyor…",
        // Screen sharing: the share card's stop button and a screen's row in the picker.
        "Durdur",
        "Paylaş",
    };
    for (const char* text : asWritten)
        EXPECT_FALSE(englishEntry(q(text))) << text;
}

TEST(EnglishTable, FillingPlaceholders)
{
    const QString date = q("Son doğrulamanın geçerliliği: {value1}.{value2}.{value3}");
    const QVariantMap day{{"value1", "07"}, {"value2", "03"}, {"value3", "2027"}};
    EXPECT_EQ(fillPlaceholders(translateAppText(false, date), day), q("Son doğrulamanın geçerliliği: 07.03.2027"));
    EXPECT_EQ(fillPlaceholders(translateAppText(true, date), day), q("Last verification valid until: 2027-03-07"));

    const QString host = q("Bu bilgisayar: {name}");
    EXPECT_EQ(fillPlaceholders(translateAppText(false, host), {}), host);
    EXPECT_EQ(fillPlaceholders(translateAppText(true, host), {}), q("This computer: {name}"));

    struct Case {
        const char* text;
        QVariantMap values;
        const char* shown;
    } cases[] = {
        // Inserted values are never searched again.
        {"{value1} bayt", {{"value1", "{value1}"}}, "{value1} bayt"},
        {"{value1}{value2}", {{"value1", "{value2}"}, {"value2", "x"}}, "{value2}x"},
        // Names the values do not hold stay, braces included; so do texts that are not names.
        {"{name} ve {code}", {{"name", "A"}}, "A ve {code}"},
        {"{1x} {} {a-b} {a_1}", {{"a_1", "ok"}, {"1x", "no"}}, "{1x} {} {a-b} ok"},
        {"{{name}}", {{"name", "N"}}, "{N}"},
        {"<b>{name}</b> & {name}", {{"name", "<i>&amp;"}}, "<b><i>&amp;</b> & <i>&amp;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fillPlaceholders(q(c.text), c.values), q(c.shown)) << c.text;
}

// The app root's language state and change rules, against the fake store.
struct LanguageControllerTest : LanguageStoreTest {
    QStringList preferred{"de-DE", "en-US"};
    ui::SystemLanguageSource source{[this] { return preferred; }};
    ui::AppLanguageController controller{languages, &source};
    std::vector<bool> trayCalls;

    void SetUp() override
    {
        controller.setTrayLanguageHook([this](bool english) { trayCalls.push_back(english); });
    }
    void changeSystemLanguages(QStringList now)
    {
        preferred = std::move(now);
        QEvent change(QEvent::LocaleChange);
        QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
    }
};

QCoro::Task<void> changeAndMark(ui::AppLanguageController& controller, AppLanguage language, bool* done)
{
    auto changeLanguageTask = controller.changeLanguage(language);
    co_await std::move(changeLanguageTask);
    *done = true;
}

TEST_F(LanguageControllerTest, ChangeWhileLoadingIsRefusedAndSavesNothing)
{
    EXPECT_TRUE(controller.loading());
    try {
        runTask(controller.changeLanguage(AppLanguage::english));
        ADD_FAILURE() << "change accepted while loading";
    } catch (const StateError& e) {
        EXPECT_EQ(e.code(), "language_loading");
    }
    EXPECT_EQ(store.count(StoreOp::write, languages.key()), 0u);
    EXPECT_EQ(controller.language(), AppLanguage::turkish);
    EXPECT_TRUE(trayCalls.empty());
}

TEST_F(LanguageControllerTest, LoadingTakesTheStoredChoiceAndIgnoresABrokenOne)
{
    store.set(languages.key(), R"({"v":1,"language":"english"})");
    runTask(controller.loadStored());
    EXPECT_EQ(controller.language(), AppLanguage::english);
    EXPECT_TRUE(controller.loading()) << "the app root ends loading once the theme is read too";
    controller.finishLoading();
    EXPECT_FALSE(controller.loading());

    ui::AppLanguageController second(languages, &source);
    store.set(languages.key(), R"({"v":1,"language":"English"})");
    runTask(second.loadStored());
    EXPECT_EQ(second.language(), AppLanguage::turkish);
    store.fail({StoreOp::read, languages.key(), 1, "secure_store_io_failed"});
    runTask(second.loadStored());
    EXPECT_EQ(second.language(), AppLanguage::turkish);
}

TEST_F(LanguageControllerTest, SavesBeforeSwitchingThenTellsTheTray)
{
    controller.finishLoading();
    int switches = 0;
    QObject::connect(&controller, &ui::AppLanguageController::isEnglishChanged, [&] { ++switches; });
    store.holdNext(StoreOp::write, languages.key());
    bool done = false;
    auto change = changeAndMark(controller, AppLanguage::english, &done);
    ASSERT_TRUE(test::pumpUntil([&] { return store.heldCount() == 1; }));
    EXPECT_EQ(controller.language(), AppLanguage::turkish) << "switched before the record was saved";
    EXPECT_TRUE(trayCalls.empty());
    store.releaseHeld();
    ASSERT_TRUE(test::pumpUntil([&] { return done; }));
    EXPECT_EQ(controller.language(), AppLanguage::english);
    EXPECT_EQ(store.value(languages.key()), R"({"v":1,"language":"english"})");
    EXPECT_EQ(switches, 1);
    EXPECT_EQ(trayCalls, std::vector<bool>{true});

    // The language in use is saved again when chosen again.
    runTask(controller.changeLanguage(AppLanguage::english));
    EXPECT_EQ(store.count(StoreOp::write, languages.key()), 2u);
    EXPECT_EQ(switches, 1);
}

TEST_F(LanguageControllerTest, AFailedSaveKeepsTheLanguage)
{
    controller.finishLoading();
    store.fail({StoreOp::write, languages.key(), 1, "secure_store_io_failed"});
    try {
        runTask(controller.changeLanguage(AppLanguage::english));
        ADD_FAILURE() << "failed save reported as success";
    } catch (const StateError& e) {
        EXPECT_EQ(e.code(), "secure_store_io_failed");
    }
    EXPECT_EQ(controller.language(), AppLanguage::turkish);
    EXPECT_FALSE(controller.isEnglish());
    EXPECT_TRUE(trayCalls.empty());
}

TEST_F(LanguageControllerTest, SystemLanguageFollowsTheSystemsLocaleChanges)
{
    controller.finishLoading();
    runTask(controller.changeLanguage(AppLanguage::system));
    EXPECT_TRUE(controller.isEnglish()) << "de-DE, en-US resolves to English";
    EXPECT_EQ(trayCalls, std::vector<bool>{true});

    changeSystemLanguages({"de"});
    EXPECT_FALSE(controller.isEnglish()) << "de alone resolves to Turkish";
    EXPECT_EQ(trayCalls, (std::vector<bool>{true, false}));
    changeSystemLanguages({"C"});
    EXPECT_FALSE(controller.isEnglish());
    changeSystemLanguages({"en-US"});
    EXPECT_TRUE(controller.isEnglish());

    // A fixed language ignores the system.
    runTask(controller.changeLanguage(AppLanguage::turkish));
    const auto calls = trayCalls.size();
    changeSystemLanguages({"en"});
    EXPECT_FALSE(controller.isEnglish());
    EXPECT_EQ(trayCalls.size(), calls);
}

} // namespace
} // namespace quenlo
