#include "core/text.h"

#include <cstdint>

namespace quenlo {

namespace {
// Decodes one code point starting at i; returns false on ill-formed input.
bool nextCodePoint(std::string_view s, std::size_t& i, char32_t& cp)
{
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        i += 1;
        return true;
    }
    int extra;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return false;
    }
    for (int k = 1; k <= extra; ++k) {
        if (i + k >= s.size())
            return false;
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80)
            return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    i += extra + 1;
    return true;
}
} // namespace

bool isValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    char32_t cp;
    while (i < text.size())
        if (!nextCodePoint(text, i, cp))
            return false;
    return true;
}

std::size_t utf16Length(std::string_view utf8)
{
    std::size_t i = 0, units = 0;
    char32_t cp;
    while (i < utf8.size()) {
        if (!nextCodePoint(utf8, i, cp)) {
            ++i; // ill-formed byte: count it as one unit (callers validate first)
            ++units;
            continue;
        }
        units += cp > 0xFFFF ? 2 : 1;
    }
    return units;
}

bool hasControlCodePoint(std::string_view utf8)
{
    std::size_t i = 0;
    char32_t cp;
    while (i < utf8.size()) {
        if (!nextCodePoint(utf8, i, cp))
            return true;
        if (cp < 0x20 || cp == 0x7F)
            return true;
    }
    return false;
}

std::string toHex(std::string_view bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0F]);
    }
    return out;
}

bool isLowerHex(std::string_view text, std::size_t length)
{
    if (text.size() != length)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace quenlo
