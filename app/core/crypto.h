#pragma once
// Hashing, secure randomness, Base64 and certificate fingerprints (OpenSSL EVP underneath).
#include <QByteArray>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo {

// Bytes from the operating system's secure random source. Throws StateError("random_unavailable").
QByteArray secureRandomBytes(int count);

QByteArray sha256(QByteArrayView data);
std::string sha256Hex(QByteArrayView data);

// Streaming SHA-256 for large inputs (file transfer).
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(QByteArrayView data);
    // The digest; the stream cannot be updated afterwards.
    QByteArray finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// SHA-256 of a certificate's DER bytes as 64 lower-case hex characters.
std::string certificateFingerprint(QByteArrayView der);
// Removes white space and ':' and lower-cases; the result must be exactly 64 hex characters,
// else FormatError("invalid_fingerprint").
std::string normalizeFingerprint(std::string_view text);

// Standard Base64 with padding.
std::string base64Encode(QByteArrayView data);
// Decodes standard Base64 only when the text is the canonical encoding of its bytes (padding
// present, no white space, unused bits zero): decode, re-encode, compare.
std::optional<QByteArray> base64DecodeCanonical(std::string_view text);
// Base64url without padding (tokens, JWT parts).
std::string base64UrlEncode(QByteArrayView data);
std::optional<QByteArray> base64UrlDecode(std::string_view text);

} // namespace quenlo
