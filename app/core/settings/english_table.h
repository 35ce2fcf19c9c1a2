#pragma once
// The English table: Turkish text -> English text, built into the program.
//
// Screens write their texts in Turkish; when the application speaks English, a text that has an
// entry here is shown in English, any other text stays Turkish. The table is a list of groups
// consulted in order; the first entry of a key wins (a later one never takes effect), and keys
// match exactly: case, spaces, punctuation, "…" and "’" included. Nothing is added at run time.
//
// Adding texts: put the entry in the group of the screen that shows it (english_table.cpp). An
// English text keeps every {placeholder} of its key (the order may change). Texts that a screen
// shows as written in both languages get no entry.
#include <QHash>
#include <QString>
#include <QVariantMap>

#include <optional>
#include <span>
#include <string_view>

namespace quenlo {

struct EnglishEntry {
    std::string_view turkish; // UTF-8
    std::string_view english; // UTF-8
};

struct EnglishGroup {
    std::string_view name;
    std::span<const EnglishEntry> entries;
};

// Every group, in the order they are consulted.
std::span<const EnglishGroup> englishTableGroups();

// The English text of a Turkish key (the first entry found), or nothing.
std::optional<QString> englishEntry(const QString& turkish);

// appText's lookup: the English entry when english is set and the table holds the text,
// otherwise the text unchanged. Placeholders are not filled in here.
QString translateAppText(bool english, const QString& turkish);

// Replaces each {name} (name: a letter, then letters, digits or '_') left to right by
// values[name]; a name values does not hold stays as written, braces included. Inserted values
// are taken as they are: never translated, never searched for placeholders again.
QString fillPlaceholders(const QString& text, const QVariantMap& values);

// The placeholder names of a text in order of appearance (repeats kept).
QStringList placeholderNames(const QString& text);

} // namespace quenlo
