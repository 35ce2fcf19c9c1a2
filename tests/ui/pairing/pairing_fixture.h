#pragma once
// Shared pieces of the pairing dialog and card tests: a pairing invite on a fake clock, valid
// fingerprint and tickets, and a QR reader (zbarimg, a real decoder independent of our encoder).
#include "core/protocol/control_handoff.h"
#include "lan/identity/pairing_invite.h"
#include "support/fake_clock.h"

#include <QImage>
#include <QString>

#include <string>

namespace quenlo::test {

// 64 lower-case hexadecimal characters, the normalised form.
inline const std::string kFingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kRoomId = "00112233445566778899aabbccddeeff0011223344556677";

// The session host's invite on the test's fake clock, with a first code drawn.
struct InviteOnClock {
    FakeClock clock;
    lan::PairingInvite invite{[this] { return clock.nowMicros(); }};

    InviteOnClock() { invite.renew(); }
};

// A pending handoff as the session host would hold it, not yet accepted.
inline HandoffRequest handoffRequest(ControlMode mode, std::int64_t serial, std::string offerId, std::string requesterName)
{
    return HandoffRequest{HandoffIntent(std::string(48, 'a'), serial, mode, false, false),
                          "requester-session",
                          "owner-session",
                          std::move(offerId),
                          std::string(48, 'd'),
                          std::string(48, 'e'),
                          std::move(requesterName),
                          0,
                          std::nullopt};
}

// Decodes the one QR symbol in `image` with zbarimg; empty when none was found (the reason in
// `error`).
QString decodeQr(const QImage& image, QString* error = nullptr);

} // namespace quenlo::test
