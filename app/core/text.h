#pragma once
// UTF-8 / UTF-16 helpers for wire texts. Wire strings are UTF-8 std::string; lengths the protocol
// fixes are counted in UTF-16 code units, screening rules in code points.
#include <cstddef>
#include <string>
#include <string_view>

namespace quenlo {

// Strict UTF-8: no overlongs, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);
// UTF-16 code units of a valid UTF-8 text (a code point above U+FFFF counts two).
std::size_t utf16Length(std::string_view utf8);
// Whether any code point is below U+0020 or equals U+007F.
bool hasControlCodePoint(std::string_view utf8);
// Lower-case hexadecimal form of bytes.
std::string toHex(std::string_view bytes);
// Exactly `length` characters, each 0-9 or a-f.
bool isLowerHex(std::string_view text, std::size_t length);

} // namespace quenlo
