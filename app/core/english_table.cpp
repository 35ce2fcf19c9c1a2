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
