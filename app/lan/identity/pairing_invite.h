#pragma once
// The one-time 9-digit pairing code that a phone must present in its hello, and the payload of the
// local-network pairing QR code. The code is a secret while it lives: it is shown in QR codes and
// the tray's pairing dialog only, never written into a log, an exception or a diagnostic.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo::lan {

inline constexpr std::int64_t kPairingCodeLifetimeMicros = 120LL * 1000 * 1000;
inline constexpr int kPairingMaxFailures = 5;

class PairingInvite {
public:
    // `clock` gives monotonic microseconds (the session host's stopwatch).
    explicit PairingInvite(std::function<std::int64_t()> clock);

    // Draws a new code (uniform over 100000000..999999999), restarts the lifetime and counters.
    void renew();
    // Not used, fewer than 5 failures and the clock below the deadline.
    bool available() const;
    // Marks the code used when it is available and equals `code`; otherwise counts a failure
    // (also when the invite was already unavailable) and throws FormatError("invalid_invite").
    void consume(std::string_view code);
    // Whether `code` equals the current code, compared in constant time (the code is a secret, so
    // how long a wrong guess takes must not tell how much of it was right). Counts nothing.
    bool matches(std::string_view code) const;
    // The current code; empty before the first renew.
    const std::string& code() const { return code_; }

    int failures() const { return failures_; }
    bool used() const { return used_; }

private:
    std::function<std::int64_t()> clock_;
    std::string code_;
    std::optional<std::int64_t> deadline_;
    bool used_ = false;
    int failures_ = 0;
};

// Draws the pairing code: nine decimal digits without a leading zero, uniform, no modulo bias.
std::string drawPairingCode();

// The local pairing QR payload: "quenlo://pair?v=1&host=…&port=…&fp=…&code=…".
class PairingDetails {
public:
    // Normalises the fingerprint (FormatError "invalid_fingerprint"); the host must be a canonical
    // dotted IPv4 text of the local network that is not loopback, the port 1..65535 and the code
    // nine ASCII digits, else FormatError("invalid_pairing").
    PairingDetails(std::string_view code, std::string_view fingerprint, std::string_view host, int port);

    std::string encode() const;

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& fingerprint() const { return fp_; }
    const std::string& code() const { return code_; }

private:
    std::string host_;
    int port_ = 0;
    std::string fp_;
    std::string code_;
};

} // namespace quenlo::lan
