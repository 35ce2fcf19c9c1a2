#include "fakes/test_id_token.h"

#include "core/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace quenlo::test {

namespace {

QByteArray bignumParam(EVP_PKEY* key, const char* name)
{
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1)
        throw std::runtime_error("rsa parameter unavailable");
    QByteArray out(BN_num_bytes(value), '\0');
    BN_bn2bin(value, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(value);
    return out;
}

QByteArray bioText(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

} // namespace

TestRsaKey::TestRsaKey(int bits) : key_(EVP_RSA_gen(static_cast<unsigned>(bits)))
{
    if (!key_)
        throw std::runtime_error("rsa key generation failed");
}

TestRsaKey::~TestRsaKey()
{
    EVP_PKEY_free(key_);
}

QByteArray TestRsaKey::modulus() const
{
    return bignumParam(key_, OSSL_PKEY_PARAM_RSA_N);
}

QByteArray TestRsaKey::exponent() const
{
    return bignumParam(key_, OSSL_PKEY_PARAM_RSA_E);
}

QByteArray TestRsaKey::signRs256(QByteArrayView data) const
{
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t length = 0;
    QByteArray signature;
    if (md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
        EVP_DigestSign(md, nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<std::size_t>(data.size())) == 1) {
        signature.resize(static_cast<qsizetype>(length));
        if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(data.data()), static_cast<std::size_t>(data.size())) != 1)
            signature.clear();
        signature.resize(static_cast<qsizetype>(length));
    }
    EVP_MD_CTX_free(md);
    if (signature.isEmpty())
        throw std::runtime_error("signing failed");
    return signature;
}

Json TestRsaKey::jwk(const std::string& kid) const
{
    Json entry = Json::object();
    entry["kty"] = "RSA";
    entry["kid"] = kid;
    entry["use"] = "sig";
    entry["alg"] = "RS256";
    entry["n"] = base64UrlEncode(modulus());
    entry["e"] = base64UrlEncode(exponent());
    return entry;
}

std::string jwtPart(const Json& value)
{
    const std::string text = dumpJson(value);
    return base64UrlEncode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
}

std::string signJwt(const TestRsaKey& key, const Json& header, const Json& claims)
{
    const std::string signingInput = jwtPart(header) + "." + jwtPart(claims);
    const QByteArray signature =
        key.signRs256(QByteArrayView(signingInput.data(), static_cast<qsizetype>(signingInput.size())));
    return signingInput + "." + base64UrlEncode(signature);
}

TestTlsIdentity makeLoopbackTlsIdentity()
{
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    if (!key || !cert)
        throw std::runtime_error("tls identity generation failed");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -300);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    if (!san || X509_add_ext(cert, san, -1) != 1)
        throw std::runtime_error("tls identity extension failed");
    X509_EXTENSION_free(san);
    if (X509_sign(cert, key, EVP_sha256()) == 0)
        throw std::runtime_error("tls identity signing failed");

    TestTlsIdentity identity;
    BIO* certBio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certBio, cert);
    identity.certificatePem = bioText(certBio);
    BIO_free(certBio);
    BIO* keyBio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
    identity.privateKeyPem = bioText(keyBio);
    BIO_free(keyBio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return identity;
}

} // namespace quenlo::test
