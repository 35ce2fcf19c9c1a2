#include "core/english_table.h"

#include <QRegularExpression>

#include <array>

namespace quenlo {

namespace {

// Application shell: language, exit, account page.
constexpr EnglishEntry kApplicationEntries[] = {
    {"Dil", "Language"},
    {"Türkçe", "Türkçe"},
    {"English", "English"},
    {"Sistem dili", "System language"},
    {"Dil kaydedilemedi. Önceki dil korunuyor.", "Could not save the language. The previous language is retained."},
    {"Çıkış temizliği tamamlanamadı. Bağlantılar durduruldu; çıkışı yeniden deneyin.",
     "Exit cleanup could not finish. Connections have been stopped; try exiting again."},
    {"Google ile devam et", "Continue with Google"},
    {"Kayıtlı oturum kontrol ediliyor…", "Checking saved session…"},
    {"Yeniden göndermek için 60 saniye bekleyin.", "Wait 60 seconds before sending again."},
};

// Workspace: host panel, pairing, trust, files, screen sharing.
constexpr EnglishEntry kWorkspaceEntries[] = {
    {"Bu bilgisayar: {name}", "This computer: {name}"},
    {"Son doğrulamanın geçerliliği: {value1}.{value2}.{value3}",
     "Last verification valid until: {value3}-{value2}-{value1}"},
    {"{value1} bayt", "{value1} bytes"},
    {"Ekran paylaşımı başlatılamadı ({code}). Ekranı yeniden seçin; devam ederse bu hata kodunu bildirin.",
     "Screen sharing could not start ({code}). Select the screen again; report this code if the problem continues."},
};

// Control profiles, profile editor, mapping pages.
constexpr EnglishEntry kControlEntries[] = {
    {"Masada kalibre et", "Calibrate on desk"},
    // Profiles screen.
    {"Kontrol profilleri", "Control profiles"},
    {"Mevcut ayarlardan profil oluştur", "Create profile from current settings"},
    {"Profil adı ara", "Search profile name"},
    {"Profil aramasını temizle", "Clear profile search"},
    {"Profil sıralaması", "Profile sort order"},
    {"Kaydedilme sırası", "Order saved"},
    {"Ada göre A–Z", "Name A–Z"},
    {"{value1} / {value2} profil", "{value1} / {value2} profiles"},
    {"Bu aramaya uygun profil yok.", "No profiles match this search."},
    {"Aramayı temizle", "Clear search"},
    {"Yeniden yükle", "Reload"},
    {"Henüz kontrol profili yok.", "No control profiles yet."},
    {"Profil seçenekleri", "Profile options"},
    {"Ayarları düzenle", "Edit settings"},
    {"Ayarları incele", "Review settings"},
    {"Adı değiştir", "Rename"},
    {"Mevcut ayarlarla güncelle", "Update with current settings"},
    {"Profili sil", "Delete profile"},
    {"Profil silmek uygulanmış ayarları geri almaz. En fazla 20 profil kaydedebilirsiniz.",
     "Deleting a profile does not undo settings already applied. You can save up to 20 profiles."},
    {"Profil adı", "Profile name"},
    {"Örn. Oyun veya Ofis", "e.g. Gaming or Office"},
    {"Vazgeç", "Cancel"},
    {"Kaydet", "Save"},
    {"Profiller okunamadı. Mevcut kayıtlar değiştirilmedi.", "Could not read profiles. Existing records were not changed."},
    {"Profiller başka bir işlemde değişti. Yeniden yükleyin.", "Profiles changed in another operation. Reload them."},
    {"Kaydedilemedi. Adın benzersiz olduğunu kontrol edin ve yeniden deneyin.",
     "Could not save. Check that the name is unique and try again."},
    {"Ad boş olamaz, en fazla 32 karakter olmalı ve başka bir profille aynı olmamalı.",
     "Use a unique, non-empty name of up to 32 characters."},
    {"“{value1}” güncellensin mi?", "Update “{value1}”?"},
    {"Bu profilin kayıtlı ayarları, bu ekran açılırken kullanılan fare, klavye, ses ve gamepad ayarlarıyla değiştirilecek. "
     "Profil adı korunur. Ayarlar uygulanmaz ve kontrol etkinleştirilmez.",
     "Replace this profile's saved settings with the mouse, keyboard, audio and gamepad settings in use when this "
     "screen opened. The profile name is retained. Settings are not applied and controls are not enabled."},
    {"Güncelle", "Update"},
    {"Profil güncellendi. Uygulamak için listeden seçin.", "Profile updated. Select it from the list to apply it."},
    {"Profil silinsin mi?", "Delete profile?"},
    {"Sil", "Delete"},
    {"Geri", "Back"},
    // Profile editor.
    {"Profil ayarlarını düzenle", "Edit profile settings"},
    {"Değişiklikleri incele", "Review changes"},
    {"İptal", "Cancel"},
    {"Profili kaydet", "Save profile"},
    {"Kaydediliyor…", "Saving…"},
    {"Kaydetmek etkin kontrol ayarlarını değiştirmez. Telefonda profili ayrıca uygulayın.",
     "Saving does not change active control settings. Apply the profile separately on your phone."},
    {"Taslağı kopya olarak kaydet", "Save draft as a copy"},
    {"Profil kaydedilemedi. Taslağınız korunuyor; yeniden deneyin.",
     "Could not save the profile. Your draft is retained; please try again."},
    {"Değişiklikler kaydedilmedi", "Changes not saved"},
    {"Taslak ayarları bırakıp çıkmak istiyor musunuz?", "Leave without saving the settings draft?"},
    {"Düzenlemeye dön", "Keep editing"},
    {"Kaydetmeden çık", "Leave without saving"},
    {"İmleç hızı", "Pointer speed"},
    {"Kaydırma hızı", "Scroll speed"},
    {"Kaydırma yönünü ters çevir", "Reverse scroll direction"},
    {"Yan düğme 1 (Geri)", "Side button 1 (Back)"},
    {"Yan düğme 2 (İleri)", "Side button 2 (Forward)"},
    {"Varsayılan işlev", "Default action"},
    {"Klavye düzeni", "Keyboard layout"},
    {"Klavye görünümü", "Keyboard appearance"},
    {"Gamepad görünümü", "Gamepad appearance"},
    {"Gamepad tuş atamaları", "Gamepad button mapping"},
    {"Gamepad klavye atamaları", "Gamepad keyboard bindings"},
    {"Fare sesi", "Mouse sound"},
    {"Klavye sesi", "Keyboard sound"},
    {"Fare ses düzeyi", "Mouse sound volume"},
    {"Klavye ses düzeyi", "Keyboard sound volume"},
    {"Sesi dinle", "Preview sound"},
    {"Aksiyon etiketleri", "Action labels"},
    {"Görünüme göre", "Match appearance"},
    {"Numaralı 1–4", "Numbered 1–4"},
    {"Analog hassasiyeti", "Analog sensitivity"},
    {"Sol analog Y yönünü ters çevir", "Invert left analog Y axis"},
    {"Sağ analog Y yönünü ters çevir", "Invert right analog Y axis"},
    {"Analog hassasiyetini ve yönleri sıfırla", "Reset analog sensitivity and directions"},
    {"Yerel dokunuş titreşimi", "Local touch feedback"},
    {"Android sistem ayarları izin verirse tuş ve tetik dokunuşunda kısa titreşim verir. Oyundan gelen titreşim değildir.",
     "Gives a short haptic on button and trigger touch when allowed by Android system settings. This is not feedback "
     "from a game."},
    {"Oyun titreşimi", "Game vibration"},
    {"Destekleyen oyunlardan gelen titreşimi telefona iletir. His, telefonun donanımına göre değişebilir.",
     "Sends feedback from supported games to the phone. The feel may vary with phone hardware."},
    {"Titreşim gücü: {value1}%", "Vibration strength: {value1}%"},
    // Choice labels.
    {"Türkçe Q", "Turkish Q"},
    {"Türkçe F", "Turkish F"},
    {"Koyu", "Dark"},
    {"Açık", "Light"},
    {"Yüksek kontrast", "High contrast"},
    {"Asimetrik", "Asymmetric"},
    {"Çift ton", "Two-tone"},
    {"Klasik", "Classic"},
    {"Sessiz", "Silent"},
    {"Yumuşak", "Soft"},
    {"Keskin", "Crisp"},
    {"Mekanik", "Mechanical"},
    // Chord picker, mapping pages, details.
    {"Bir tuş ve isterseniz yardımcı tuşlar seçin. Ayar sırasında bilgisayara giriş gönderilmez.",
     "Choose a key and optional modifiers. Configuration does not send input to the computer."},
    {"Ana tuş", "Main key"},
    {"Yalnız yardımcı tuşlar", "Modifiers only"},
    {"İşlevi hedef uygulama belirler. Komut veya makro çalıştırılmaz.",
     "The target app determines the action. No command or macro is run."},
    {"Uygula", "Apply"},
    {"En az bir tuş seçin.", "Choose at least one key."},
    {"Bu sistem kombinasyonu atanamaz.", "This system combination cannot be assigned."},
    {"En fazla dört tuş seçin. AltGr, Ctrl veya Alt ile birlikte seçilemez.",
     "Choose up to four keys. AltGr cannot be combined with Ctrl or Alt."},
    {"Ekrandaki düğmenin bilgisayarda hangi gamepad tuşuna karşılık geleceğini seçin. Analoglar ve tetikler değişmez.",
     "Choose which gamepad button each on-screen button sends to the computer. Sticks and triggers are unchanged."},
    {"Devre dışı", "Disabled"},
    {"Varsayılan atamaları kullan", "Use default mappings"},
    {"Atamaları uygula", "Apply mappings"},
    {"Atanan düğme gamepad komutu yerine klavye üretir. Bilgisayar klavyesini aynı anda bir telefon kullanabilir. Oyun "
     "misafirlerinde kullanılamaz.",
     "Assigned buttons produce keyboard input instead of gamepad commands. One phone can control the computer "
     "keyboard at a time. Unavailable to game guests."},
    {"Klavye atamalarını temizle", "Clear keyboard bindings"},
    {"Gamepad düğmesi", "Gamepad button"},
    {"Yön yukarı", "D-pad up"},
    {"Yön aşağı", "D-pad down"},
    {"Yön sol", "D-pad left"},
    {"Yön sağ", "D-pad right"},
    {"Menü düğmesi", "Menu button"},
    {"Görünüm düğmesi", "View button"},
    {"Sol analog basma (L3)", "Left stick press (L3)"},
    {"Sağ analog basma (R3)", "Right stick press (R3)"},
    {"Sol omuz düğmesi", "Left shoulder button"},
    {"Sağ omuz düğmesi", "Right shoulder button"},
    {"A / Çarpı / 1", "A / Cross / 1"},
    {"B / Daire / 2", "B / Circle / 2"},
    {"X / Kare / 3", "X / Square / 3"},
    {"Y / Üçgen / 4", "Y / Triangle / 4"},
    {"Profil ayrıntıları", "Profile details"},
    {"Kayıtlı ayarlar aşağıdadır. Farklı alanlarda mevcut değer de gösterilir. Bu ekran ayarları değiştirmez.",
     "Saved settings are shown below. Current values are also shown where they differ. This screen does not change "
     "settings."},
    {"Mevcut: {value1}", "Current: {value1}"},
    {"Kaydırma yönü", "Scroll direction"},
    {"Ters", "Reversed"},
    {"Normal", "Normal"},
    {"Analog ölü bölgesi", "Stick dead zone"},
    {"Varsayılan", "Default"},
};

// Settings, account, cloud and support screens. Keys already listed in an earlier group keep the
// earlier wording: "Masada kalibre et" reads "Calibrate on desk" everywhere.
constexpr EnglishEntry kSettingsEntries[] = {
    {"Açık tema", "Light theme"},
    {"Tema kaydedilemedi. Önceki tema korunuyor.", "Could not save the theme. The previous theme is retained."},
    {"Masada kalibre et", "Calibrate on the desk"},
};

constexpr std::array kGroups = {
    EnglishGroup{"application", kApplicationEntries},
    EnglishGroup{"workspace", kWorkspaceEntries},
    EnglishGroup{"control", kControlEntries},
    EnglishGroup{"settings", kSettingsEntries},
};

QString fromUtf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

const QHash<QString, QString>& lookupTable()
{
    // Built once; the first entry of a key wins.
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> built;
        for (const auto& group : kGroups)
            for (const auto& entry : group.entries) {
                const QString key = fromUtf8(entry.turkish);
                if (!built.contains(key))
                    built.insert(key, fromUtf8(entry.english));
            }
        return built;
    }();
    return table;
}

const QRegularExpression& placeholderPattern()
{
    static const QRegularExpression pattern(QStringLiteral("\\{([a-zA-Z][a-zA-Z0-9_]*)\\}"));
    return pattern;
}

} // namespace

std::span<const EnglishGroup> englishTableGroups()
{
    return kGroups;
}

std::optional<QString> englishEntry(const QString& turkish)
{
    const auto& table = lookupTable();
    auto it = table.constFind(turkish);
    if (it == table.constEnd())
        return std::nullopt;
    return *it;
}

QString translateAppText(bool english, const QString& turkish)
{
    if (!english)
        return turkish;
    return englishEntry(turkish).value_or(turkish);
}

QString fillPlaceholders(const QString& text, const QVariantMap& values)
{
    QString out;
    qsizetype done = 0;
    auto matches = placeholderPattern().globalMatch(text);
    while (matches.hasNext()) {
        const auto match = matches.next();
        out += QStringView(text).mid(done, match.capturedStart() - done);
        auto value = values.constFind(match.captured(1));
        out += value == values.constEnd() ? match.captured(0) : value->toString();
        done = match.capturedEnd();
    }
    out += QStringView(text).mid(done);
    return out;
}

QStringList placeholderNames(const QString& text)
{
    QStringList names;
    auto matches = placeholderPattern().globalMatch(text);
    while (matches.hasNext())
        names << matches.next().captured(1);
    return names;
}

} // namespace quenlo
