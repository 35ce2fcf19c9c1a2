#pragma once
// RSASSA-PKCS1-v1_5 with SHA-256 ("RS256") verification from a public key given as its modulus
// and public exponent (big-endian bytes, as in a JSON Web Key).
#include <QByteArrayView>

namespace quenlo::auth {

// Accepted key sizes: the issuer's keys are 2048 bits; anything weaker is refused.
constexpr int kMinRsaBits = 2048;
constexpr int kMaxRsaBits = 8192;

// Whether modulus and exponent form an acceptable RSA public key (size in range, odd modulus,
// odd exponent of at least 3 and at most 32 bits).
bool isAcceptableRsaKey(QByteArrayView modulus, QByteArrayView exponent);

// True only for a valid signature of exactly the modulus length over data.
bool verifyRs256(QByteArrayView modulus, QByteArrayView exponent, QByteArrayView data, QByteArrayView signature);

} // namespace quenlo::auth
