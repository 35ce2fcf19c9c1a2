#include "core/json.h"

#include "core/errors.h"

#include <cmath>
#include <set>
#include <vector>

namespace quenlo {

Json parseJsonStrict(std::string_view text)
{
    // The keys of each open object, innermost last.
    std::vector<std::set<std::string>> seen;
    Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
            // `depth` counts the containers already open around this one.
            if (depth >= kMaxJsonDepth)
                throw FormatError("invalid_json");
            if (event == Json::parse_event_t::object_start)
                seen.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            if (!seen.empty())
                seen.pop_back();
            break;
        case Json::parse_event_t::key:
            // Refused here, before the key joins the object being built.
            if (seen.empty() || seen.back().size() >= kMaxJsonObjectKeys
                || !seen.back().insert(parsed.get<std::string>()).second)
                throw FormatError("invalid_json");
            break;
        default:
            break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const Json::exception&) {
        throw FormatError("invalid_json");
    }
}

std::string dumpJson(const Json& value)
{
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        throw FormatError("invalid_utf8");
    }
}

bool isJsonInteger(const Json& value)
{
    return value.is_number_integer();
}

std::optional<std::int64_t> jsonInt64(const Json& value)
{
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<double> jsonFiniteNumber(const Json& value)
{
    if (!value.is_number())
        return std::nullopt;
    double d = value.get<double>();
    if (!std::isfinite(d))
        return std::nullopt;
    return d;
}

bool hasExactKeys(const Json& object, std::initializer_list<std::string_view> keys)
{
    if (!object.is_object() || object.size() != keys.size())
        return false;
    for (auto k : keys)
        if (!object.contains(std::string(k)))
            return false;
    return true;
}

bool keysWithin(const Json& object, std::initializer_list<std::string_view> keys)
{
    if (!object.is_object())
        return false;
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool ok = false;
        for (auto k : keys)
            if (it.key() == k) {
                ok = true;
                break;
            }
        if (!ok)
            return false;
    }
    return true;
}

std::optional<std::string> jsonString(const Json& object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

} // namespace quenlo
