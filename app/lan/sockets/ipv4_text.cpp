#include "lan/sockets/ipv4_text.h"

#include <cstring>

namespace quenlo::lan {

namespace {
constexpr std::size_t kMaxIpv4TextLength = 15; // "255.255.255.255"
}

std::optional<std::uint32_t> parseIpv4Canonical(std::string_view text)
{
    if (text.empty() || text.size() > kMaxIpv4TextLength)
        return std::nullopt;
    std::uint32_t address = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        std::uint32_t value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
            ++pos;
        }
        const std::size_t digits = pos - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return std::nullopt;
        address = (address << 8) | value;
    }
    if (pos != text.size())
        return std::nullopt;
    return address;
}

std::string formatIpv4(std::uint32_t address)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!text.empty())
            text += '.';
        text += std::to_string((address >> shift) & 0xFF);
    }
    return text;
}

bool isPrivateIpv4(std::uint32_t address)
{
    return (address >> 24) == 10 || (address >> 20) == ((172u << 4) | 1u) || (address >> 16) == ((192u << 8) | 168u)
        || (address >> 16) == ((169u << 8) | 254u);
}

bool isCanonicalPrivateIpv4(std::string_view text)
{
    auto address = parseIpv4Canonical(text);
    return address && isPrivateIpv4(*address);
}

std::optional<std::uint32_t> canonicalPrivateIpv4(const char* text)
{
    if (text == nullptr)
        return std::nullopt;
    const std::size_t length = ::strnlen(text, kMaxIpv4TextLength + 1);
    if (length > kMaxIpv4TextLength)
        return std::nullopt;
    auto address = parseIpv4Canonical(std::string_view(text, length));
    if (!address || !isPrivateIpv4(*address))
        return std::nullopt;
    return address;
}

} // namespace quenlo::lan
