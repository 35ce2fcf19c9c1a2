#include "remote/capture_channel_values.h"

#include "core/errors.h"

#include <cmath>
#include <limits>

namespace quenlo::remote {

using core::EncodableList;
using core::EncodableMap;
using core::EncodableValue;

const EncodableValue* findEntry(const EncodableMap& map, const std::string& key)
{
    auto it = map.find(EncodableValue(key));
    return it == map.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> integerEntry(const EncodableMap& map, const std::string& key)
{
    const auto* value = findEntry(map, key);
    if (!value)
        return std::nullopt;
    if (const auto* i32 = value->as<std::int32_t>())
        return *i32;
    if (const auto* i64 = value->as<std::int64_t>())
        return *i64;
    return std::nullopt;
}

Json encodableToJson(const EncodableValue& value)
{
    if (value.isNull())
        return Json();
    if (const auto* b = value.as<bool>())
        return Json(*b);
    if (const auto* i32 = value.as<std::int32_t>())
        return Json(static_cast<std::int64_t>(*i32));
    if (const auto* i64 = value.as<std::int64_t>())
        return Json(*i64);
    if (const auto* d = value.as<double>()) {
        if (!std::isfinite(*d))
            throw FormatError("invalid_channel_value");
        return Json(*d);
    }
    if (const auto* s = value.as<std::string>())
        return Json(*s);
    if (const auto* list = value.as<EncodableList>()) {
        Json out = Json::array();
        for (const auto& item : *list)
            out.push_back(encodableToJson(item));
        return out;
    }
    if (const auto* map = value.as<EncodableMap>()) {
        Json out = Json::object();
        for (const auto& [key, item] : *map) {
            const auto* name = key.as<std::string>();
            if (!name)
                throw FormatError("invalid_channel_value");
            out[*name] = encodableToJson(item);
        }
        return out;
    }
    throw FormatError("invalid_channel_value");
}

std::optional<EncodableValue> jsonToEncodable(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return EncodableValue();
    case Json::value_t::boolean:
        return EncodableValue(value.get<bool>());
    case Json::value_t::number_integer: {
        const auto n = value.get<std::int64_t>();
        if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max())
            return EncodableValue(static_cast<std::int32_t>(n));
        return EncodableValue(n);
    }
    case Json::value_t::number_unsigned: {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return EncodableValue(static_cast<std::int32_t>(n));
        return EncodableValue(static_cast<std::int64_t>(n));
    }
    case Json::value_t::number_float: {
        const double d = value.get<double>();
        if (!std::isfinite(d))
            return std::nullopt;
        return EncodableValue(d);
    }
    case Json::value_t::string:
        return EncodableValue(value.get<std::string>());
    case Json::value_t::array: {
        EncodableList list;
        for (const auto& item : value) {
            auto converted = jsonToEncodable(item);
            if (!converted)
                return std::nullopt;
            list.push_back(std::move(*converted));
        }
        return EncodableValue(std::move(list));
    }
    case Json::value_t::object: {
        EncodableMap map;
        for (const auto& [key, item] : value.items()) {
            auto converted = jsonToEncodable(item);
            if (!converted)
                return std::nullopt;
            map.insert_or_assign(EncodableValue(key), std::move(*converted));
        }
        return EncodableValue(std::move(map));
    }
    default:
        return std::nullopt;
    }
}


} // namespace quenlo::remote
