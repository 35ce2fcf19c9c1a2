#include "core/settings/mouse_settings.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/storage/session_vault.h"
#include "core/storage/storage_keys.h"
#include "core/text.h"

#include <cmath>

namespace quenlo {

namespace {

constexpr const char* kInvalidMouse = "invalid_mouse_settings";

bool validSpeed(double speed)
{
    return std::isfinite(speed) && speed >= MouseSettings::kMinSpeed && speed <= MouseSettings::kMaxSpeed;
}

} // namespace

MouseSettings::MouseSettings(double pointerSpeed, double scrollSpeed, bool reverseScroll, Shortcuts shortcuts)
    : pointerSpeed_(pointerSpeed), scrollSpeed_(scrollSpeed), reverseScroll_(reverseScroll)
{
    for (const char* button : {"back", "forward"}) {
        if (auto it = shortcuts.find(button); it != shortcuts.end())
            shortcuts_.emplace(it->first, it->second);
    }
    if (shortcuts.size() > 2 || shortcuts_.size() != shortcuts.size() || !validSpeed(pointerSpeed)
        || !validSpeed(scrollSpeed))
        throw FormatError(kInvalidMouse);
}

MouseSettings MouseSettings::copyWith(const Changes& changes) const
{
    return MouseSettings(changes.pointerSpeed.value_or(pointerSpeed_), changes.scrollSpeed.value_or(scrollSpeed_),
                         changes.reverseScroll.value_or(reverseScroll_), changes.shortcuts.value_or(shortcuts_));
}

std::string MouseSettings::encode() const
{
    Json out = Json::object();
    out["v"] = shortcuts_.empty() ? 1 : 2;
    out["pointer"] = pointerSpeed_;
    out["scroll"] = scrollSpeed_;
    out["reverse"] = reverseScroll_;
    if (!shortcuts_.empty()) {
        Json chords = Json::object();
        for (const auto& [button, chord] : shortcuts_)
            chords[button] = chord.toJson();
        out["shortcuts"] = std::move(chords);
    }
    return dumpJson(out);
}

MouseSettings MouseSettings::decode(std::string_view text)
{
    if (utf16Length(text) > kTextLimit)
        throw FormatError(kInvalidMouse);
    const Json value = parseJsonStrict(text);
    if (!value.is_object() || !value.contains("v") || !isJsonInteger(value["v"]))
        throw FormatError(kInvalidMouse);
    const auto version = jsonInt64(value["v"]);
    const bool shapeOk = (version == 1 && hasExactKeys(value, {"v", "pointer", "scroll", "reverse"}))
        || (version == 2 && hasExactKeys(value, {"v", "pointer", "scroll", "reverse", "shortcuts"}));
    if (!shapeOk || !value["pointer"].is_number() || !value["scroll"].is_number() || !value["reverse"].is_boolean())
        throw FormatError(kInvalidMouse);
    if (version == 2 && (!value["shortcuts"].is_object() || value["shortcuts"].size() > 2))
        throw FormatError(kInvalidMouse);
    Shortcuts shortcuts;
    if (version == 2) {
        for (const auto& [button, chord] : value["shortcuts"].items())
            shortcuts.emplace(button, KeyChord::fromJson(chord));
    }
    return MouseSettings(value["pointer"].get<double>(), value["scroll"].get<double>(), value["reverse"].get<bool>(),
                         std::move(shortcuts));
}

MouseSettingsStore::MouseSettingsStore(SessionVault& vault, std::string_view storagePrefix, std::string_view uid)
    : vault_(&vault), key_(accountStorageKey(storagePrefix, store_name::mouse, uid))
{
}

QCoro::Task<MouseSettings> MouseSettingsStore::load()
{
    auto pending = vault_->read(key_);
    const auto stored = co_await std::move(pending);
    if (!stored)
        co_return MouseSettings();
    co_return MouseSettings::decode(*stored);
}

} // namespace quenlo
