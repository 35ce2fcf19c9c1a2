#include "core/settings/control_profile.h"

#include "core/errors.h"
#include "core/text.h"

#include <QString>

#include <set>

namespace quenlo {

namespace {

constexpr const char* kInvalidProfile = "invalid_control_profile";
constexpr const char* kInvalidProfiles = "invalid_control_profiles";

// The name with white space (Unicode White_Space) removed at both ends, or nothing when the
// result breaks the name rules.
std::optional<std::string> checkedName(std::string_view given)
{
    if (!isValidUtf8(given))
        return std::nullopt;
    const QString trimmed = QString::fromUtf8(given.data(), static_cast<qsizetype>(given.size())).trimmed();
    if (trimmed.isEmpty() || static_cast<std::size_t>(trimmed.size()) > ControlProfile::kMaxNameLength)
        return std::nullopt;
    std::string name = trimmed.toStdString();
    if (hasControlCodePoint(name))
        return std::nullopt;
    return name;
}

} // namespace

ControlProfile::ControlProfile(std::string id, std::string_view name, MouseSettings mouse, TextKeyboardLayout layout,
                               KeyboardAppearance appearance, SoundPreferences sounds, GamepadPreferences gamepad)
    : id_(std::move(id)),
      mouse_(std::move(mouse)),
      layout_(layout),
      appearance_(appearance),
      sounds_(sounds),
      gamepad_(std::move(gamepad))
{
    auto checked = checkedName(name);
    if (!isLowerHex(id_, kIdLength) || !checked)
        throw FormatError(kInvalidProfile);
    name_ = std::move(*checked);
    // Sounds that cannot be stored and read back would make the whole profile unreadable later.
    (void)SoundPreferences::decode(sounds_.encode());
}

Json ControlProfile::toJson() const
{
    Json out = Json::object();
    out["id"] = id_;
    out["name"] = name_;
    out["mouse"] = parseJsonStrict(mouse_.encode());
    out["layout"] = std::string(nameOf(layout_));
    out["appearance"] = std::string(nameOf(appearance_));
    out["sounds"] = parseJsonStrict(sounds_.encode());
    out["gamepad"] = parseJsonStrict(gamepad_.encode());
    return out;
}

ControlProfile ControlProfile::fromJson(const Json& value)
{
    if (!hasExactKeys(value, {"id", "name", "mouse", "layout", "appearance", "sounds", "gamepad"})
        || !value["id"].is_string() || !value["name"].is_string() || !value["layout"].is_string()
        || !value["appearance"].is_string())
        throw FormatError(kInvalidProfile);
    const auto layout = textKeyboardLayoutNamed(value["layout"].get<std::string>());
    const auto appearance = keyboardAppearanceNamed(value["appearance"].get<std::string>());
    if (!layout || !appearance)
        throw FormatError(kInvalidProfile);
    // The nested records are read from their compact text, so their own length caps apply.
    MouseSettings mouse = MouseSettings::decode(dumpJson(value["mouse"]));
    SoundPreferences sounds = SoundPreferences::decode(dumpJson(value["sounds"]));
    GamepadPreferences gamepad = GamepadPreferences::decode(dumpJson(value["gamepad"]));
    return ControlProfile(value["id"].get<std::string>(), value["name"].get<std::string>(), std::move(mouse), *layout,
                          *appearance, sounds, std::move(gamepad));
}

std::string ControlProfile::foldedName(std::string_view name)
{
    // QString::toLower applies the Unicode default mapping; it never consults the locale, so a
    // Turkish system does not fold "I" to dotless "ı".
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toLower().toStdString();
}

ControlProfileCollection::ControlProfileCollection(std::vector<ControlProfile> profiles, std::int64_t revision)
    : profiles_(std::move(profiles)), revision_(revision)
{
    if (revision_ < 0 || profiles_.size() > kMaxProfiles)
        throw FormatError(kInvalidProfiles);
    std::set<std::string> ids, names;
    for (const auto& profile : profiles_) {
        if (!ids.insert(profile.id()).second || !names.insert(ControlProfile::foldedName(profile.name())).second)
            throw FormatError(kInvalidProfiles);
    }
}

std::string ControlProfileCollection::encode() const
{
    Json list = Json::array();
    for (const auto& profile : profiles_)
        list.push_back(profile.toJson());
    Json out = Json::object();
    out["v"] = 1;
    out["revision"] = revision_;
    out["profiles"] = std::move(list);
    return dumpJson(out);
}

ControlProfileCollection ControlProfileCollection::decode(std::string_view text)
{
    if (utf16Length(text) > kTextLimit)
        throw FormatError(kInvalidProfiles);
    const Json value = parseJsonStrict(text);
    if (!hasExactKeys(value, {"v", "revision", "profiles"}) || !isJsonInteger(value["v"]) || jsonInt64(value["v"]) != 1
        || !isJsonInteger(value["revision"]) || !value["profiles"].is_array()
        || value["profiles"].size() > kMaxProfiles)
        throw FormatError(kInvalidProfiles);
    // A revision beyond signed 64 bits cannot be carried (nor counted on from).
    const auto revision = jsonInt64(value["revision"]);
    if (!revision)
        throw FormatError(kInvalidProfiles);
    std::vector<ControlProfile> profiles;
    profiles.reserve(value["profiles"].size());
    for (const auto& element : value["profiles"])
        profiles.push_back(ControlProfile::fromJson(element));
    return ControlProfileCollection(std::move(profiles), *revision);
}

} // namespace quenlo
