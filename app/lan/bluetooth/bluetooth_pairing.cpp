#include "lan/bluetooth/bluetooth_pairing.h"

#include "core/crypto.h"
#include "core/errors.h"

#include <cctype>

namespace quenlo::lan {

namespace {

bool validAddress(const std::string& address)
{
    if (address.size() != 17)
        return false;
    for (std::size_t i = 0; i < address.size(); ++i) {
        const char c = address[i];
        if (i % 3 == 2) {
            if (c != ':')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return address != "00:00:00:00:00:00" && address != "FF:FF:FF:FF:FF:FF";
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

BluetoothPairing::BluetoothPairing(std::string_view address, std::string_view code, std::string_view fingerprint)
{
    for (char c : address)
        address_ += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    fingerprint_ = normalizeFingerprint(fingerprint);
    for (char c : code) {
        if (!isSpace(c) && c != '-')
            code_ += c;
    }
    bool digits = code_.size() == 9;
    for (char c : code_)
        digits = digits && c >= '0' && c <= '9';
    if (!validAddress(address_) || !digits)
        throw FormatError("invalid_bluetooth_pairing");
}

std::string BluetoothPairing::qr() const
{
    return "quenlo://bluetooth?v=1&address=" + uriQueryComponent(address_) + "&fp=" + uriQueryComponent(fingerprint_)
        + "&code=" + uriQueryComponent(code_);
}

std::string uriQueryComponent(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

} // namespace quenlo::lan
