#pragma once
// The byte layout of a stored map, shared by the Linux and Windows stores: a 4-byte big-endian
// entry count, then per entry a 4-byte big-endian key length, the key, a 4-byte big-endian value
// length and the value, keys in ascending byte order. Decoding is strict: short data, trailing
// bytes, a repeated key or keys out of order are refused (the map was damaged).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo::platform::storemap {

using Map = std::map<std::string, std::string>;

inline void putU32(std::string& out, std::uint32_t v)
{
    out.push_back(static_cast<char>((v >> 24) & 0xFF));
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

inline std::string encode(const Map& map)
{
    std::string out;
    putU32(out, static_cast<std::uint32_t>(map.size()));
    for (const auto& [key, value] : map) {
        putU32(out, static_cast<std::uint32_t>(key.size()));
        out += key;
        putU32(out, static_cast<std::uint32_t>(value.size()));
        out += value;
    }
    return out;
}

inline std::optional<Map> decode(std::string_view data)
{
    std::size_t pos = 0;
    auto getU32 = [&](std::uint32_t& v) {
        if (data.size() - pos < 4)
            return false;
        v = (static_cast<std::uint32_t>(static_cast<unsigned char>(data[pos])) << 24)
            | (static_cast<std::uint32_t>(static_cast<unsigned char>(data[pos + 1])) << 16)
            | (static_cast<std::uint32_t>(static_cast<unsigned char>(data[pos + 2])) << 8)
            | static_cast<std::uint32_t>(static_cast<unsigned char>(data[pos + 3]));
        pos += 4;
        return true;
    };
    auto getBytes = [&](std::string& out) {
        std::uint32_t n = 0;
        if (!getU32(n) || data.size() - pos < n)
            return false;
        out.assign(data.substr(pos, n));
        pos += n;
        return true;
    };
    std::uint32_t count = 0;
    if (!getU32(count))
        return std::nullopt;
    Map map;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string key, value;
        if (!getBytes(key) || !getBytes(value))
            return std::nullopt;
        if (!map.empty() && !(map.rbegin()->first < key))
            return std::nullopt;
        map.emplace_hint(map.end(), std::move(key), std::move(value));
    }
    if (pos != data.size())
        return std::nullopt;
    return map;
}

} // namespace quenlo::platform::storemap
