#pragma once
// IPv4 address texts of the Wi-Fi file route and the socket binding. Only the canonical dotted
// form is read: four decimal parts 0 to 255, no leading zeros, no signs, no spaces, nothing short
// or long. "192.168.001.5" and "010.0.0.5" are refused rather than read as some other address
// (other parsers take a leading zero as octal).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo::lan {

// The address in host byte order, or nothing for any text that is not canonical dotted decimal.
std::optional<std::uint32_t> parseIpv4Canonical(std::string_view text);
// "a.b.c.d" of a host-order address.
std::string formatIpv4(std::uint32_t address);
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or 169.254.0.0/16.
bool isPrivateIpv4(std::uint32_t address);
// A canonical text of a private address.
bool isCanonicalPrivateIpv4(std::string_view text);
// The same for a zero-terminated text from outside (at most 15 characters are looked at);
// nothing for a null pointer, a longer text or a refused one.
std::optional<std::uint32_t> canonicalPrivateIpv4(const char* text);

} // namespace quenlo::lan
