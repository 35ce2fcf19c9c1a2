#include "lan/identity/pairing_invite.h"

#include "core/crypto.h"
#include "core/errors.h"
#include "lan/identity/host_identity.h"

#include <QHostAddress>

#include <cstring>

namespace quenlo::lan {

namespace {
constexpr std::uint32_t kCodeRange = 900'000'000;
constexpr std::uint32_t kCodeBase = 100'000'000;
// The largest multiple of the range that fits in 32 bits; draws at or above it are redrawn so
// every code is equally likely.
constexpr std::uint64_t kAcceptBelow = (std::uint64_t{1} << 32) / kCodeRange * kCodeRange;

bool equalInConstantTime(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool isNineDigits(std::string_view code)
{
    if (code.size() != 9)
        return false;
    for (char c : code)
        if (c < '0' || c > '9')
            return false;
    return true;
}
} // namespace

std::string drawPairingCode()
{
    for (;;) {
        const QByteArray bytes = secureRandomBytes(4);
        std::uint32_t value = 0;
        std::memcpy(&value, bytes.constData(), 4);
        if (value < kAcceptBelow)
            return std::to_string(kCodeBase + value % kCodeRange);
    }
}

PairingInvite::PairingInvite(std::function<std::int64_t()> clock) : clock_(std::move(clock)) {}

void PairingInvite::renew()
{
    code_ = drawPairingCode();
    deadline_ = clock_() + kPairingCodeLifetimeMicros;
    used_ = false;
    failures_ = 0;
}

bool PairingInvite::available() const
{
    return !used_ && failures_ < kPairingMaxFailures && deadline_ && clock_() < *deadline_;
}

bool PairingInvite::matches(std::string_view code) const
{
    return !code_.empty() && equalInConstantTime(code, code_);
}

void PairingInvite::consume(std::string_view code)
{
    if (available() && matches(code)) {
        used_ = true;
        return;
    }
    ++failures_;
    throw FormatError("invalid_invite");
}

PairingDetails::PairingDetails(std::string_view code, std::string_view fingerprint, std::string_view host, int port)
{
    fp_ = normalizeFingerprint(fingerprint);
    const QString hostText = QString::fromUtf8(host.data(), static_cast<qsizetype>(host.size()));
    QHostAddress address;
    if (!address.setAddress(hostText) || address.protocol() != QAbstractSocket::IPv4Protocol ||
        address.toString() != hostText || !isLanAddress(address) || address.isLoopback())
        throw FormatError("invalid_pairing");
    if (port < 1 || port > 65535 || !isNineDigits(code))
        throw FormatError("invalid_pairing");
    host_ = std::string(host);
    port_ = port;
    code_ = std::string(code);
}

std::string PairingDetails::encode() const
{
    return "quenlo://pair?v=1&host=" + host_ + "&port=" + std::to_string(port_) + "&fp=" + fp_ + "&code=" + code_;
}

} // namespace quenlo::lan
