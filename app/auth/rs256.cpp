#include "auth/rs256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

namespace quenlo::auth {

namespace {

struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

std::unique_ptr<BIGNUM, BnFree> toBignum(QByteArrayView bytes)
{
    return std::unique_ptr<BIGNUM, BnFree>(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

std::unique_ptr<EVP_PKEY, PkeyFree> publicKey(const BIGNUM* n, const BIGNUM* e)
{
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
    if (!builder || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e))
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(builder.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
        return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

} // namespace

bool isAcceptableRsaKey(QByteArrayView modulus, QByteArrayView exponent)
{
    if (modulus.isEmpty() || exponent.isEmpty() || modulus.size() > kMaxRsaBits / 8 + 1 || exponent.size() > 4)
        return false;
    auto n = toBignum(modulus);
    auto e = toBignum(exponent);
    if (!n || !e)
        return false;
    const int bits = BN_num_bits(n.get());
    if (bits < kMinRsaBits || bits > kMaxRsaBits || !BN_is_odd(n.get()))
        return false;
    return BN_is_odd(e.get()) && BN_num_bits(e.get()) >= 2;
}

bool verifyRs256(QByteArrayView modulus, QByteArrayView exponent, QByteArrayView data, QByteArrayView signature)
{
    if (!isAcceptableRsaKey(modulus, exponent))
        return false;
    auto n = toBignum(modulus);
    auto e = toBignum(exponent);
    if (!n || !e)
        return false;
    if (signature.size() != BN_num_bytes(n.get()))
        return false;
    auto key = publicKey(n.get(), e.get());
    if (!key)
        return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyCtx = nullptr;
    if (!md || EVP_DigestVerifyInit(md.get(), &keyCtx, EVP_sha256(), nullptr, key.get()) != 1)
        return false;
    if (EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PADDING) != 1)
        return false;
    const int result = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                        static_cast<std::size_t>(signature.size()),
                                        reinterpret_cast<const unsigned char*>(data.data()),
                                        static_cast<std::size_t>(data.size()));
    return result == 1;
}

} // namespace quenlo::auth
