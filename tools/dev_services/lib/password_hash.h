#pragma once
// Password records and token fingerprints of the local account service. A password is kept only
// as "pbkdf2-sha256$<iterations>$<salt>$<key>" (PBKDF2-HMAC-SHA256, a fresh 16-byte salt, a
// 32-byte key, both base64), so a copied account file gives no password without a slow search.
// Tokens the service hands out are long random values: a plain SHA-256 of one is enough to
// recognise it again and useless for using it.
#include <string>
#include <string_view>

namespace quenlo::devsvc {

// The development service's iteration count (the common recommendation for PBKDF2-HMAC-SHA256).
inline constexpr int kDevPasswordIterations = 600'000;
// The tests' fake signs up and in thousands of times; its records only need the same shape.
inline constexpr int kTestPasswordIterations = 1'000;
// Records outside these bounds are refused when read (a damaged or hand-edited file).
inline constexpr int kMinPasswordIterations = 1'000;
inline constexpr int kMaxPasswordIterations = 10'000'000;

std::string hashPassword(std::string_view password, int iterations);
// False for a wrong password and for a record of any other form.
bool verifyPassword(std::string_view password, std::string_view record);
// True when the record has the form hashPassword writes.
bool isPasswordRecord(std::string_view record);
// Lower-case hex SHA-256 of a token.
std::string tokenHash(std::string_view token);

} // namespace quenlo::devsvc
