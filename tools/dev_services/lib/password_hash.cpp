#include "password_hash.h"

#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quenlo::devsvc {

namespace {

constexpr int kSaltBytes = 16;
constexpr int kKeyBytes = 32;
constexpr std::string_view kScheme = "pbkdf2-sha256";

QByteArray derive(std::string_view password, const QByteArray& salt, int iterations)
{
    QByteArray key(kKeyBytes, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.constData()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), kKeyBytes, reinterpret_cast<unsigned char*>(key.data()))
        != 1)
        throw std::runtime_error("password_hash_failed");
    return key;
}

struct Parsed {
    int iterations = 0;
    QByteArray salt;
    QByteArray key;
};

std::optional<Parsed> parse(std::string_view record)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto cut = record.find('$', start);
        parts.push_back(record.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
        if (cut == std::string_view::npos)
            break;
        start = cut + 1;
    }
    if (parts.size() != 4 || parts[0] != kScheme)
        return std::nullopt;
    Parsed parsed;
    const auto [end, error] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), parsed.iterations);
    if (error != std::errc() || end != parts[1].data() + parts[1].size() || parsed.iterations < kMinPasswordIterations
        || parsed.iterations > kMaxPasswordIterations)
        return std::nullopt;
    auto salt = base64DecodeCanonical(parts[2]);
    auto key = base64DecodeCanonical(parts[3]);
    if (!salt || !key || salt->size() != kSaltBytes || key->size() != kKeyBytes)
        return std::nullopt;
    parsed.salt = *salt;
    parsed.key = *key;
    return parsed;
}

} // namespace

std::string hashPassword(std::string_view password, int iterations)
{
    const QByteArray salt = secureRandomBytes(kSaltBytes);
    return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + base64Encode(salt) + "$"
        + base64Encode(derive(password, salt, iterations));
}

bool verifyPassword(std::string_view password, std::string_view record)
{
    const auto parsed = parse(record);
    if (!parsed)
        return false;
    const QByteArray key = derive(password, parsed->salt, parsed->iterations);
    return CRYPTO_memcmp(key.constData(), parsed->key.constData(), kKeyBytes) == 0;
}

bool isPasswordRecord(std::string_view record)
{
    return parse(record).has_value();
}

std::string tokenHash(std::string_view token)
{
    return sha256Hex(QByteArrayView(token.data(), static_cast<qsizetype>(token.size())));
}

} // namespace quenlo::devsvc
