#pragma once
// Key names, key chords and the shortcut chords a control session holds down.
//
// Every key-carrying message (the phone's key command, shortcut chords, remote-input keys) draws
// from one vocabulary of 68 case-sensitive names. A key chord is up to four of them with at most
// one key that is not a modifier; HeldKeyChords turns presses and releases of whole chords into
// single key transitions, counting keys that several held chords share.
#include "core/json.h"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlo {

// The 68 key names in vocabulary order: "A".."Z", "0".."9", the five modifiers, the named keys,
// "F1".."F12".
const std::array<std::string_view, 68>& keyNames();
// The modifiers in their canonical order: "Control", "Alt", "AltGr", "Shift", "Meta".
const std::array<std::string_view, 5>& modifierKeys();
// Exact, case-sensitive membership in keyNames().
bool isKeyName(std::string_view name);
bool isModifierKey(std::string_view name);

// An immutable, normalised chord: the modifiers present in modifierKeys() order, then at most one
// main key. Construction fails with FormatError "invalid_key_chord" or "reserved_key_chord".
class KeyChord {
public:
    static constexpr std::size_t kMaxKeys = 4;

    // Names in any order. The checks run in a fixed order and the first failing one decides the
    // code: count (only the first five names are looked at), duplicates, vocabulary, more than one
    // main key, AltGr with Alt or Control (all "invalid_key_chord"); then Meta with L, Delete with
    // AltGr, Delete with both Control and Alt ("reserved_key_chord").
    explicit KeyChord(const std::vector<std::string>& names);
    KeyChord(std::initializer_list<std::string_view> names);

    // A JSON array of 1 to 4 strings, then the constructor; anything else is "invalid_key_chord".
    static KeyChord fromJson(const Json& value);
    // A JSON array of the names in normalised order.
    Json toJson() const;

    const std::vector<std::string>& keys() const { return keys_; }
    // The names joined with "+", e.g. "Control+Shift+S" (for logs and test output).
    std::string toString() const;

    bool operator==(const KeyChord& other) const = default;

private:
    std::vector<std::string> keys_;
};

// One key step of a shortcut chord.
struct KeyTransition {
    std::string key; // a name of keyNames()
    bool down = false;

    bool operator==(const KeyTransition& other) const = default;
};

// The shortcut chords one control session holds. Single-threaded; belongs to one session.
// Every failed call leaves the state as it was.
class HeldKeyChords {
public:
    static constexpr std::size_t kCapacity = 16;
    static constexpr std::size_t kMaxSourceIdLength = 32;

    HeldKeyChords() = default;

    // Presses (down) or releases the chord held for sourceId and returns the key transitions to
    // inject, in order. Fails with FormatError "invalid_chord_source" (source id not 1 to 32 of
    // a-z 0-9 _ : -), "held_chord_changed" (another chord is held for that source; presses and
    // releases alike), "chord_capacity" (a new press while 16 chords are held). Pressing a held
    // source or releasing one that is not held returns nothing and changes nothing.
    std::vector<KeyTransition> change(std::string_view sourceId, const KeyChord& chord, bool down);

    // The key names some held chord contains, in the order they were first pressed.
    std::vector<std::string> heldKeys() const;
    // Forgets every chord and count. Returns the key-up transitions that would let go of what was
    // held: main keys newest first, then modifiers "Meta", "Shift", "AltGr", "Alt", "Control".
    // Callers that already released every key through the input sink ignore the list.
    std::vector<KeyTransition> releaseAll();

    bool isHeld(std::string_view sourceId) const;
    std::size_t size() const { return chords_.size(); }
    bool empty() const { return chords_.empty(); }

    static bool isValidSourceId(std::string_view sourceId);

private:
    // Insertion-ordered; at most kCapacity chords and their keys, so linear search is cheapest.
    std::vector<std::pair<std::string, KeyChord>> chords_;
    std::vector<std::pair<std::string, int>> counts_;
};

} // namespace quenlo
