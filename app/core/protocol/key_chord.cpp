#include "core/protocol/key_chord.h"

#include "core/errors.h"

#include <algorithm>

namespace quenlo {

namespace {

constexpr std::array<std::string_view, 68> kKeyNames = {
    "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S",
    "T", "U", "V", "W", "X", "Y", "Z",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
    "Control", "Alt", "AltGr", "Shift", "Meta",
    "Enter", "Backspace", "Tab", "Escape", "Delete", "Insert", "Home", "End", "PageUp", "PageDown",
    "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Space",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"};

constexpr std::array<std::string_view, 5> kModifierKeys = {"Control", "Alt", "AltGr", "Shift", "Meta"};

constexpr const char* kInvalidChord = "invalid_key_chord";
constexpr const char* kReservedChord = "reserved_key_chord";

template <typename Range>
bool contains(const Range& names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> normalise(const std::vector<std::string_view>& input)
{
    // 1. Count: look at no more than five names, so five copies of one name still fail on count.
    const std::size_t taken = std::min<std::size_t>(input.size(), KeyChord::kMaxKeys + 1);
    if (taken < 1 || taken > KeyChord::kMaxKeys)
        throw FormatError(kInvalidChord);
    const std::vector<std::string_view> names(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(taken));
    // 2. Duplicates.
    for (std::size_t i = 0; i < names.size(); ++i)
        for (std::size_t j = i + 1; j < names.size(); ++j)
            if (names[i] == names[j])
                throw FormatError(kInvalidChord);
    // 3. Vocabulary.
    for (auto name : names)
        if (!isKeyName(name))
            throw FormatError(kInvalidChord);
    // 4. At most one main key.
    std::string_view mainKey;
    for (auto name : names) {
        if (isModifierKey(name))
            continue;
        if (!mainKey.empty())
            throw FormatError(kInvalidChord);
        mainKey = name;
    }
    // 5. AltGr is Control+Alt on the keyboards that have it; combining them is meaningless.
    const bool altGr = contains(names, "AltGr");
    if (altGr && (contains(names, "Alt") || contains(names, "Control")))
        throw FormatError(kInvalidChord);
    // 6, 7. Combinations the system keeps for itself (lock screen, secure attention).
    if (contains(names, "Meta") && contains(names, "L"))
        throw FormatError(kReservedChord);
    if (contains(names, "Delete") && (altGr || (contains(names, "Control") && contains(names, "Alt"))))
        throw FormatError(kReservedChord);
    // 8. Canonical order.
    std::vector<std::string> keys;
    keys.reserve(names.size());
    for (auto modifier : kModifierKeys)
        if (contains(names, modifier))
            keys.emplace_back(modifier);
    if (!mainKey.empty())
        keys.emplace_back(mainKey);
    return keys;
}

} // namespace

const std::array<std::string_view, 68>& keyNames()
{
    return kKeyNames;
}

const std::array<std::string_view, 5>& modifierKeys()
{
    return kModifierKeys;
}

bool isKeyName(std::string_view name)
{
    return contains(kKeyNames, name);
}

bool isModifierKey(std::string_view name)
{
    return contains(kModifierKeys, name);
}

KeyChord::KeyChord(const std::vector<std::string>& names)
    : keys_(normalise(std::vector<std::string_view>(names.begin(), names.end())))
{
}

KeyChord::KeyChord(std::initializer_list<std::string_view> names) : keys_(normalise(std::vector<std::string_view>(names)))
{
}

KeyChord KeyChord::fromJson(const Json& value)
{
    if (!value.is_array() || value.empty() || value.size() > kMaxKeys)
        throw FormatError(kInvalidChord);
    std::vector<std::string> names;
    names.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string())
            throw FormatError(kInvalidChord);
        names.push_back(element.get<std::string>());
    }
    return KeyChord(names);
}

Json KeyChord::toJson() const
{
    Json out = Json::array();
    for (const auto& key : keys_)
        out.push_back(key);
    return out;
}

std::string KeyChord::toString() const
{
    std::string out;
    for (const auto& key : keys_) {
        if (!out.empty())
            out += '+';
        out += key;
    }
    return out;
}

bool HeldKeyChords::isValidSourceId(std::string_view sourceId)
{
    if (sourceId.empty() || sourceId.size() > kMaxSourceIdLength)
        return false;
    return std::all_of(sourceId.begin(), sourceId.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-';
    });
}

bool HeldKeyChords::isHeld(std::string_view sourceId) const
{
    return std::any_of(chords_.begin(), chords_.end(), [&](const auto& entry) { return entry.first == sourceId; });
}

std::vector<KeyTransition> HeldKeyChords::change(std::string_view sourceId, const KeyChord& chord, bool down)
{
    if (!isValidSourceId(sourceId))
        throw FormatError("invalid_chord_source");
    auto held = std::find_if(chords_.begin(), chords_.end(), [&](const auto& entry) { return entry.first == sourceId; });
    if (held != chords_.end() && !(held->second == chord))
        throw FormatError("held_chord_changed");
    const bool isHeldNow = held != chords_.end();
    if (down == isHeldNow)
        return {};
    if (down && chords_.size() >= kCapacity)
        throw FormatError("chord_capacity");

    std::vector<KeyTransition> transitions;
    if (down) {
        chords_.emplace_back(std::string(sourceId), chord);
        for (const auto& key : chord.keys()) {
            auto count = std::find_if(counts_.begin(), counts_.end(), [&](const auto& c) { return c.first == key; });
            if (count == counts_.end()) {
                counts_.emplace_back(key, 1);
                transitions.push_back({key, true});
            } else {
                ++count->second;
            }
        }
    } else {
        chords_.erase(held);
        const auto& keys = chord.keys();
        for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
            auto count = std::find_if(counts_.begin(), counts_.end(), [&](const auto& c) { return c.first == *key; });
            if (count == counts_.end())
                continue; // cannot happen while the invariant holds
            if (--count->second == 0) {
                counts_.erase(count);
                transitions.push_back({*key, false});
            }
        }
    }
    return transitions;
}

std::vector<std::string> HeldKeyChords::heldKeys() const
{
    std::vector<std::string> keys;
    keys.reserve(counts_.size());
    for (const auto& [key, count] : counts_)
        keys.push_back(key);
    return keys;
}

std::vector<KeyTransition> HeldKeyChords::releaseAll()
{
    std::vector<KeyTransition> transitions;
    for (auto it = counts_.rbegin(); it != counts_.rend(); ++it)
        if (!isModifierKey(it->first))
            transitions.push_back({it->first, false});
    for (auto modifier = kModifierKeys.rbegin(); modifier != kModifierKeys.rend(); ++modifier)
        if (std::any_of(counts_.begin(), counts_.end(), [&](const auto& c) { return c.first == *modifier; }))
            transitions.push_back({std::string(*modifier), false});
    chords_.clear();
    counts_.clear();
    return transitions;
}

} // namespace quenlo
