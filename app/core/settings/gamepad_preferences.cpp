#include "core/settings/gamepad_preferences.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/storage/session_vault.h"
#include "core/storage/storage_keys.h"
#include "core/text.h"

#include <cmath>

namespace quenlo {

namespace {

constexpr const char* kInvalid = "invalid_gamepad_preferences";
constexpr const char* kInvalidMapping = "invalid_gamepad_mapping";
constexpr const char* kInvalidShortcuts = "invalid_gamepad_shortcuts";

// Number of keys of a version-n text (index n).
constexpr std::size_t kKeysOfVersion[] = {0, 3, 4, 7, 8, 10, 11, 12};

bool inClosedRange(double value, double low, double high)
{
    return std::isfinite(value) && value >= low && value <= high;
}

bool isBool(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_boolean();
}

bool isNumber(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_number();
}

template <typename E>
std::optional<E> enumOf(const Json& object, const char* key, std::optional<E> (*named)(std::string_view))
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return named(it->get<std::string>());
}

} // namespace

GamepadPreferences::GamepadPreferences(Fields fields) : f_(std::move(fields))
{
    if (!inClosedRange(f_.deadZone, 0.0, kMaxDeadZone) || !inClosedRange(f_.sensitivity, kMinSensitivity, kMaxSensitivity)
        || !inClosedRange(f_.feedbackStrength, kMinFeedbackStrength, kMaxFeedbackStrength))
        throw FormatError(kInvalid);
}

GamepadPreferences GamepadPreferences::copyWith(const Changes& c) const
{
    Fields next = f_;
    if (c.skin)
        next.skin = *c.skin;
    if (c.legend)
        next.legend = *c.legend;
    if (c.deadZone)
        next.deadZone = *c.deadZone;
    if (c.sensitivity)
        next.sensitivity = *c.sensitivity;
    if (c.invertLeftY)
        next.invertLeftY = *c.invertLeftY;
    if (c.invertRightY)
        next.invertRightY = *c.invertRightY;
    if (c.touchFeedback)
        next.touchFeedback = *c.touchFeedback;
    if (c.gameFeedback)
        next.gameFeedback = *c.gameFeedback;
    if (c.feedbackStrength)
        next.feedbackStrength = *c.feedbackStrength;
    if (c.buttonMapping)
        next.buttonMapping = *c.buttonMapping;
    if (c.keyboardMapping)
        next.keyboardMapping = *c.keyboardMapping;
    return GamepadPreferences(std::move(next));
}

int GamepadPreferences::version() const
{
    if (!f_.keyboardMapping.empty())
        return 7;
    if (f_.legend != PadLegend::automatic)
        return 6;
    if (f_.gameFeedback || f_.feedbackStrength != 0.5)
        return 5;
    if (f_.touchFeedback)
        return 4;
    if (f_.sensitivity != 1.0 || f_.invertLeftY || f_.invertRightY)
        return 3;
    if (!f_.buttonMapping.empty())
        return 2;
    return 1;
}

std::string GamepadPreferences::encode() const
{
    const int v = version();
    Json out = Json::object();
    out["v"] = v;
    out["skin"] = std::string(nameOf(f_.skin));
    out["deadZone"] = f_.deadZone;
    if (v >= 2) {
        Json buttons = Json::object();
        for (const auto& [button, target] : f_.buttonMapping)
            buttons[std::string(nameOf(button))] = target ? Json(std::string(nameOf(*target))) : Json(nullptr);
        out["buttons"] = std::move(buttons);
    }
    if (v >= 3) {
        out["sensitivity"] = f_.sensitivity;
        out["invertLeftY"] = f_.invertLeftY;
        out["invertRightY"] = f_.invertRightY;
    }
    if (v >= 4)
        out["touchFeedback"] = f_.touchFeedback;
    if (v >= 5) {
        out["gameFeedback"] = f_.gameFeedback;
        out["feedbackStrength"] = f_.feedbackStrength;
    }
    if (v >= 6)
        out["legend"] = std::string(nameOf(f_.legend));
    if (v >= 7) {
        Json chords = Json::object();
        for (const auto& [button, chord] : f_.keyboardMapping)
            chords[std::string(nameOf(button))] = chord.toJson();
        out["shortcuts"] = std::move(chords);
    }
    return dumpJson(out);
}

GamepadPreferences GamepadPreferences::decode(std::string_view text)
{
    if (utf16Length(text) > kTextLimit)
        throw FormatError(kInvalid);
    const Json value = parseJsonStrict(text);
    if (!value.is_object() || !value.contains("v") || !isJsonInteger(value["v"]))
        throw FormatError(kInvalid);
    const auto version = jsonInt64(value["v"]);
    if (!version || *version < 1 || *version > kLatestVersion)
        throw FormatError(kInvalid);
    const int v = static_cast<int>(*version);
    if (value.size() != kKeysOfVersion[v] || !isNumber(value, "deadZone"))
        throw FormatError(kInvalid);
    Fields fields;
    const auto skin = enumOf(value, "skin", &padSkinNamed);
    if (!skin)
        throw FormatError(kInvalid);
    fields.skin = *skin;
    fields.deadZone = value["deadZone"].get<double>();

    if (v >= 2) {
        auto it = value.find("buttons");
        if (it == value.end() || !it->is_object() || it->size() > kPadButtons.size() || (v == 2 && it->empty()))
            throw FormatError(kInvalidMapping);
        for (const auto& [name, target] : it->items()) {
            const auto button = padButtonNamed(name);
            if (!button)
                throw FormatError(kInvalidMapping);
            if (target.is_null()) {
                fields.buttonMapping[*button] = std::nullopt;
                continue;
            }
            const auto acting = target.is_string() ? padButtonNamed(target.get<std::string>()) : std::nullopt;
            if (!acting)
                throw FormatError(kInvalidMapping);
            fields.buttonMapping[*button] = *acting;
        }
    }
    if (v >= 3) {
        if (!isNumber(value, "sensitivity") || !isBool(value, "invertLeftY") || !isBool(value, "invertRightY"))
            throw FormatError(kInvalid);
        fields.sensitivity = value["sensitivity"].get<double>();
        fields.invertLeftY = value["invertLeftY"].get<bool>();
        fields.invertRightY = value["invertRightY"].get<bool>();
    }
    if (v >= 4) {
        if (!isBool(value, "touchFeedback"))
            throw FormatError(kInvalid);
        fields.touchFeedback = value["touchFeedback"].get<bool>();
    }
    if (v >= 5) {
        if (!isBool(value, "gameFeedback") || !isNumber(value, "feedbackStrength"))
            throw FormatError(kInvalid);
        fields.gameFeedback = value["gameFeedback"].get<bool>();
        fields.feedbackStrength = value["feedbackStrength"].get<double>();
    }
    if (v >= 6) {
        const auto legend = enumOf(value, "legend", &padLegendNamed);
        if (!legend)
            throw FormatError(kInvalid);
        fields.legend = *legend;
    }
    if (v >= 7) {
        auto it = value.find("shortcuts");
        if (it == value.end() || !it->is_object() || it->empty() || it->size() > kPadButtons.size())
            throw FormatError(kInvalidShortcuts);
        for (const auto& [name, chord] : it->items()) {
            if (!padButtonNamed(name))
                throw FormatError(kInvalidShortcuts);
        }
        for (const auto& [name, chord] : it->items())
            fields.keyboardMapping.emplace(*padButtonNamed(name), KeyChord::fromJson(chord));
    }
    return GamepadPreferences(std::move(fields));
}

GamepadPreferencesStore::GamepadPreferencesStore(SessionVault& vault, std::string_view storagePrefix,
                                                 std::string_view uid)
    : vault_(&vault), key_(accountStorageKey(storagePrefix, store_name::gamepad, uid))
{
}

QCoro::Task<GamepadPreferences> GamepadPreferencesStore::load()
{
    auto pending = vault_->read(key_);
    const auto stored = co_await std::move(pending);
    if (!stored)
        co_return GamepadPreferences();
    co_return GamepadPreferences::decode(*stored);
}

} // namespace quenlo
