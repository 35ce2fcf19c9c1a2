#include "lan/identity/x509_utility.h"

#include "core/crypto.h"
#include "core/errors.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace quenlo::lan::x509 {

void PkeyDeleter::operator()(EVP_PKEY* key) const
{
    EVP_PKEY_free(key);
}
void X509Deleter::operator()(X509* cert) const
{
    X509_free(cert);
}

namespace {

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;
struct ReqDeleter {
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct NameDeleter {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct ExtDeleter {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct ParamBldDeleter {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamDeleter {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

std::string bioText(BIO* bio)
{
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

// Refuses to prompt for a pass phrase: stored keys are never encrypted.
int noPassword(char*, int, int, void*)
{
    return -1;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::int64_t> asn1Millis(const ASN1_TIME* t)
{
    if (!t)
        return std::nullopt;
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1)
        return std::nullopt;
    const std::int64_t days = daysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                            static_cast<unsigned>(tm.tm_mday));
    return ((days * 24 + tm.tm_hour) * 60 + tm.tm_min) * 60'000 + static_cast<std::int64_t>(tm.tm_sec) * 1000;
}

std::int64_t floorSeconds(std::int64_t millis)
{
    return millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000);
}

QByteArray bnBytes(const BIGNUM* bn)
{
    QByteArray out(BN_num_bytes(bn), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

} // namespace

Pkey generateRsaKey(int bits, unsigned long exponent)
{
    std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    std::unique_ptr<BIGNUM, BnDeleter> e(BN_new());
    if (!ctx || !e || BN_set_word(e.get(), exponent) != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1)
        throw StateError("key_generation_failed");
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) != 1 || !key)
        throw StateError("key_generation_failed");
    return Pkey(key);
}

Certificate makeSelfSigned(EVP_PKEY* key, const CertificateProfile& profile)
{
    auto fail = [] { return StateError("certificate_failed"); };

    // The request carries the subject and the public key; it is signed and then dropped.
    std::unique_ptr<X509_REQ, ReqDeleter> req(X509_REQ_new());
    std::unique_ptr<X509_NAME, NameDeleter> name(X509_NAME_new());
    if (!req || !name ||
        X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(profile.commonName.c_str()), -1, -1,
                                   0) != 1 ||
        X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_subject_name(req.get(), name.get()) != 1 ||
        X509_REQ_set_pubkey(req.get(), key) != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0)
        throw fail();

    Certificate cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1)
        throw fail();

    BIGNUM* serialRaw = nullptr;
    if (profile.serialHex.empty() || BN_hex2bn(&serialRaw, profile.serialHex.c_str()) !=
                                         static_cast<int>(profile.serialHex.size()))
        throw fail();
    std::unique_ptr<BIGNUM, BnDeleter> serial(serialRaw);
    if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        throw fail();

    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    EVP_PKEY* reqKey = X509_REQ_get0_pubkey(req.get());
    if (!subject || !reqKey || X509_set_subject_name(cert.get(), subject) != 1 ||
        X509_set_issuer_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), reqKey) != 1)
        throw fail();
    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(floorSeconds(profile.notBeforeMillis))) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(floorSeconds(profile.notAfterMillis))))
        throw fail();

    // Not a certificate authority: basic constraints, critical, with an empty value.
    std::unique_ptr<X509_EXTENSION, ExtDeleter> ext(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:FALSE"));
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1)
        throw fail();
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0)
        throw fail();
    return cert;
}

std::string certificatePem(X509* cert)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        throw StateError("certificate_failed");
    return bioText(bio.get());
}

std::string privateKeyPkcs8Pem(EVP_PKEY* key)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw StateError("key_encoding_failed");
    return bioText(bio.get());
}

std::optional<QByteArray> pemCertificateDer(std::string_view pem)
{
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t start = 0;
    while (start < pem.size() && isSpace(pem[start]))
        ++start;
    if (pem.substr(start, kBegin.size()) != kBegin)
        return std::nullopt;
    const std::size_t bodyStart = start + kBegin.size();
    const std::size_t endAt = pem.find(kEnd, bodyStart);
    if (endAt == std::string_view::npos)
        return std::nullopt;
    for (std::size_t i = endAt + kEnd.size(); i < pem.size(); ++i)
        if (!isSpace(pem[i]))
            return std::nullopt;
    std::string body;
    body.reserve(endAt - bodyStart);
    for (std::size_t i = bodyStart; i < endAt; ++i)
        if (!isSpace(pem[i]))
            body.push_back(pem[i]);
    auto der = base64DecodeCanonical(body);
    if (!der || der->isEmpty() || !parseDer(*der))
        return std::nullopt;
    return der;
}

Certificate parseDer(QByteArrayView der)
{
    if (der.isEmpty())
        return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    Certificate cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
        return nullptr;
    // Only the exact DER form counts, so one certificate has one fingerprint.
    if (certificateDer(cert.get()) != QByteArray(der.data(), der.size()))
        return nullptr;
    return cert;
}

Certificate parseCertificatePem(std::string_view pem)
{
    auto der = pemCertificateDer(pem);
    return der ? parseDer(*der) : nullptr;
}

Pkey parsePrivateKeyPem(std::string_view pem)
{
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return nullptr;
    return Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
}

QByteArray certificateDer(X509* cert)
{
    unsigned char* buf = nullptr;
    const int len = i2d_X509(cert, &buf);
    if (len <= 0)
        return {};
    QByteArray out(reinterpret_cast<const char*>(buf), len);
    OPENSSL_free(buf);
    return out;
}

std::optional<std::int64_t> notBeforeMillis(X509* cert)
{
    return asn1Millis(X509_get0_notBefore(cert));
}

std::optional<std::int64_t> notAfterMillis(X509* cert)
{
    return asn1Millis(X509_get0_notAfter(cert));
}

std::optional<RsaPublicParameters> rsaPublic(EVP_PKEY* key)
{
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return std::nullopt;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
        BN_free(n);
        BN_free(e);
        return std::nullopt;
    }
    std::unique_ptr<BIGNUM, BnDeleter> nOwned(n), eOwned(e);
    RsaPublicParameters out;
    out.modulusBits = BN_num_bits(n);
    out.modulus = bnBytes(n);
    out.publicExponent = bnBytes(e);
    return out;
}

Pkey certificatePublicKey(X509* cert)
{
    EVP_PKEY* key = X509_get_pubkey(cert);
    return Pkey(key);
}

Pkey rsaPublicKeyFrom(const QByteArray& modulus, const QByteArray& exponent)
{
    std::unique_ptr<BIGNUM, BnDeleter> n(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.constData()), static_cast<int>(modulus.size()), nullptr));
    std::unique_ptr<BIGNUM, BnDeleter> e(BN_bin2bn(reinterpret_cast<const unsigned char*>(exponent.constData()),
                                                   static_cast<int>(exponent.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
    std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return Pkey(key);
}

bool isExponent65537(const QByteArray& exponent)
{
    return exponent == QByteArray("\x01\x00\x01", 3);
}

QByteArray signSha256(EVP_PKEY* key, QByteArrayView data)
{
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || !key || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
        throw StateError("signature_failed");
    size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    if (EVP_DigestSign(ctx.get(), nullptr, &len, in, static_cast<size_t>(data.size())) != 1)
        throw StateError("signature_failed");
    QByteArray out(static_cast<qsizetype>(len), '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in,
                       static_cast<size_t>(data.size())) != 1)
        throw StateError("signature_failed");
    out.resize(static_cast<qsizetype>(len));
    return out;
}

bool verifySha256(EVP_PKEY* key, QByteArrayView data, QByteArrayView signature)
{
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || !key || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            static_cast<size_t>(signature.size()), reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<size_t>(data.size())) == 1;
}

} // namespace quenlo::lan::x509
