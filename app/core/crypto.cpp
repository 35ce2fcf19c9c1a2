#include "core/crypto.h"

#include "core/errors.h"
#include "core/text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace quenlo {

QByteArray secureRandomBytes(int count)
{
    QByteArray out(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1)
        throw StateError("random_unavailable");
    return out;
}

QByteArray sha256(QByteArrayView data)
{
    Sha256Stream s;
    s.update(data);
    return s.finish();
}

std::string sha256Hex(QByteArrayView data)
{
    auto digest = sha256(data);
    return toHex(std::string_view(digest.constData(), static_cast<std::size_t>(digest.size())));
}

struct Sha256Stream::Impl {
    EVP_MD_CTX* ctx = nullptr;
    bool finished = false;
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>())
{
    impl_->ctx = EVP_MD_CTX_new();
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
        throw StateError("digest_unavailable");
}

Sha256Stream::~Sha256Stream()
{
    EVP_MD_CTX_free(impl_->ctx);
}

void Sha256Stream::update(QByteArrayView data)
{
    if (impl_->finished)
        throw StateError("digest_finished");
    if (!data.isEmpty() && EVP_DigestUpdate(impl_->ctx, data.data(), static_cast<size_t>(data.size())) != 1)
        throw StateError("digest_failed");
}

QByteArray Sha256Stream::finish()
{
    if (impl_->finished)
        throw StateError("digest_finished");
    impl_->finished = true;
    QByteArray out(32, '\0');
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 32)
        throw StateError("digest_failed");
    return out;
}

std::string certificateFingerprint(QByteArrayView der)
{
    return sha256Hex(der);
}

std::string normalizeFingerprint(std::string_view text)
{
    std::string out;
    out.reserve(64);
    for (char c : text) {
        if (c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
            continue;
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
        out.push_back(c);
    }
    if (!isLowerHex(out, 64))
        throw FormatError("invalid_fingerprint");
    return out;
}

std::string base64Encode(QByteArrayView data)
{
    return QByteArray(data.data(), data.size()).toBase64().toStdString();
}

std::optional<QByteArray> base64DecodeCanonical(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/' || c == '=';
        if (!ok)
            return std::nullopt;
    }
    QByteArray in(text.data(), static_cast<qsizetype>(text.size()));
    auto result = QByteArray::fromBase64Encoding(in, QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    QByteArray decoded = *result;
    if (decoded.toBase64() != in)
        return std::nullopt;
    return decoded;
}

std::string base64UrlEncode(QByteArrayView data)
{
    return QByteArray(data.data(), data.size())
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

std::optional<QByteArray> base64UrlDecode(std::string_view text)
{
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return std::nullopt;
    }
    if (text.size() % 4 == 1)
        return std::nullopt;
    QByteArray in(text.data(), static_cast<qsizetype>(text.size()));
    auto result = QByteArray::fromBase64Encoding(in, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals |
                                                         QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

} // namespace quenlo
