#pragma once
// The Bluetooth pairing QR payload: the computer's radio address, the host certificate's
// fingerprint and the one-time pairing code, as "quenlo://bluetooth?v=1&address=…&fp=…&code=…".
// Immutable and checked on construction. The code is a secret while it lives: it appears in the
// QR text only, never in a failure text.
#include <string>
#include <string_view>

namespace quenlo::lan {

class BluetoothPairing {
public:
    // The address is upper-cased and must be six pairs of hexadecimal digits joined with ":",
    // neither all zeros nor all F; the fingerprint is normalised (FormatError
    // "invalid_fingerprint"); white space and "-" are removed from the code, which must then be
    // nine ASCII digits. Otherwise FormatError "invalid_bluetooth_pairing".
    BluetoothPairing(std::string_view address, std::string_view code, std::string_view fingerprint);

    const std::string& address() const { return address_; }
    const std::string& fingerprint() const { return fingerprint_; }
    const std::string& code() const { return code_; }

    // Keys and values as URI query components (only letters, digits and "-._~" stay as they are).
    std::string qr() const;

private:
    std::string address_;
    std::string fingerprint_;
    std::string code_;
};

// A URI query component: letters, digits and "-._~" as they are, every other UTF-8 byte as "%"
// and two upper-case hexadecimal digits.
std::string uriQueryComponent(std::string_view text);

} // namespace quenlo::lan
