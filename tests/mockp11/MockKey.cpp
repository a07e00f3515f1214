/*
 * Parses a private key from PEM text with OpenSSL and makes RSA or ECDSA signatures with it,
 * reporting PKCS#11 return codes. Sign first asks Signs whether the key type and the mechanism
 * fit, then takes one of three paths: RSA over the bytes as given, RSA over a digest made here, or
 * ECDSA. The helpers rely on that check and do not repeat it. The key is loaded once by the
 * constructor, and each signature uses an OpenSSL context of its own.
 */
#include "mockp11/MockKey.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <stdexcept>

namespace pvmock {

namespace {

// Deleters such as this one let unique_ptr release OpenSSL objects on the early returns and throws
// below.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct EcdsaSigFree {
    void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};

// PKCS#1 v1.5 type 1 padding needs at least 11 bytes of the modulus.
constexpr std::size_t kPkcs1Overhead = 11;

// Null means that no digest goes with the mechanism, as for CKM_RSA_PKCS and CKM_ECDSA; Signs and
// Sign both build on that.
const EVP_MD* DigestOf(CK_MECHANISM_TYPE mechanism) {
    switch (mechanism) {
        case CKM_SHA1_RSA_PKCS:
            return EVP_sha1();
        case CKM_SHA256_RSA_PKCS:
            return EVP_sha256();
        case CKM_SHA384_RSA_PKCS:
            return EVP_sha384();
        case CKM_SHA512_RSA_PKCS:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

}  // namespace

MockKey::MockKey(const std::string& pem) {
    // The BIO reads the string's own memory without copying it, so pem has to stay alive until the
    // parse is done.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw std::runtime_error("out of memory reading a key");
    // A passphrase callback that gives none keeps OpenSSL from prompting on the terminal.
    auto noPassphrase = [](char*, int, int, void*) { return 0; };
    key_.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (!key_) throw std::runtime_error("key is not a PEM private key");
    // An RSA-PSS key has a base id of its own and is refused here, which leaves type_ only two
    // cases to tell apart.
    const int id = EVP_PKEY_get_base_id(key_.get());
    if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC) {
        throw std::runtime_error("key is neither an RSA nor an EC key");
    }
    type_ = id == EVP_PKEY_EC ? CKK_EC : CKK_RSA;
}

const std::vector<CK_MECHANISM_TYPE>& MockKey::Mechanisms() {
    // Built once and kept until the program ends, so Known can take begin and end from separate
    // calls.
    static const std::vector<CK_MECHANISM_TYPE> all = {CKM_RSA_PKCS,        CKM_SHA1_RSA_PKCS,
                                                       CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,
                                                       CKM_SHA512_RSA_PKCS, CKM_ECDSA};
    return all;
}

bool MockKey::Known(CK_MECHANISM_TYPE mechanism) {
    return std::find(Mechanisms().begin(), Mechanisms().end(), mechanism) != Mechanisms().end();
}

bool MockKey::Signs(CK_MECHANISM_TYPE mechanism) const {
    if (type_ == CKK_EC) return mechanism == CKM_ECDSA;
    return mechanism == CKM_RSA_PKCS || DigestOf(mechanism) != nullptr;
}

// r and s, each as wide as the curve's order.
std::size_t MockKey::SignatureLength() const {
    // Rounds the order's bits up to whole bytes: P-256 gives 2 * 32 = 64, P-521 gives 2 * 66 =
    // 132.
    if (type_ == CKK_EC)
        return 2 * ((static_cast<std::size_t>(EVP_PKEY_get_bits(key_.get())) + 7) / 8);
    return static_cast<std::size_t>(EVP_PKEY_get_size(key_.get()));
}

CK_RV MockKey::Sign(CK_MECHANISM_TYPE mechanism, const Bytes& data, Bytes& signature) const {
    if (!Signs(mechanism)) return CKR_KEY_TYPE_INCONSISTENT;
    if (mechanism == CKM_ECDSA) return SignEcdsa(data, signature);
    if (mechanism == CKM_RSA_PKCS) return SignRaw(data, signature);
    const EVP_MD* md = DigestOf(mechanism);
    return md ? SignHashed(md, data, signature) : CKR_MECHANISM_INVALID;
}

CK_RV MockKey::SignRaw(const Bytes& data, Bytes& signature) const {
    // With a 2048-bit key, 245 bytes pass (245 + 11 = 256) and 246 are refused. No digest is set
    // on the context, so a caller who wants a standard hash signature puts the DigestInfo into
    // data itself.
    if (data.size() + kPkcs1Overhead > SignatureLength()) return CKR_DATA_LEN_RANGE;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
        return CKR_FUNCTION_FAILED;
    }
    // Goes in as the buffer's size and comes back as the number of bytes written.
    std::size_t length = SignatureLength();
    signature.assign(length, 0);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, data.data(), data.size()) <= 0) {
        return CKR_FUNCTION_FAILED;
    }
    signature.resize(length);
    return CKR_OK;
}

CK_RV MockKey::SignHashed(const EVP_MD* md, const Bytes& data, Bytes& signature) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Belongs to ctx and is freed with it, so it must not get an owner of its own.
    EVP_PKEY_CTX* pkeyCtx = nullptr;
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pkeyCtx, md, nullptr, key_.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(pkeyCtx, RSA_PKCS1_PADDING) <= 0) {
        return CKR_FUNCTION_FAILED;
    }
    std::size_t length = SignatureLength();
    signature.assign(length, 0);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) <= 0) {
        return CKR_FUNCTION_FAILED;
    }
    signature.resize(length);
    return CKR_OK;
}

// The digest, or whatever bytes the caller gives, signed as they are: OpenSSL, like SoftHSM, takes
// the leftmost bits of the order's size.
CK_RV MockKey::SignEcdsa(const Bytes& data, Bytes& signature) const {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) return CKR_FUNCTION_FAILED;
    // An empty vector may hand out a null pointer; this gives OpenSSL a valid address to go with
    // the zero length.
    static const unsigned char kNothing = 0;
    const unsigned char* input = data.empty() ? &kNothing : data.data();
    std::size_t length = 0;
    // With no output buffer the call only reports the largest DER size; the second call sets
    // length to the real one, which varies with r and s.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &length, input, data.size()) <= 0)
        return CKR_FUNCTION_FAILED;
    Bytes der(length);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &length, input, data.size()) <= 0)
        return CKR_FUNCTION_FAILED;
    // d2i_ECDSA_SIG advances the pointer it is given, hence a separate cursor.
    const unsigned char* cursor = der.data();
    std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(
        d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
    if (!sig) return CKR_FUNCTION_FAILED;
    const std::size_t half = SignatureLength() / 2;
    signature.assign(2 * half, 0);
    // DER drops leading zeros, so each number is padded on the left to its half: on P-256 a
    // 31-byte r gets one zero byte, and s starts at offset 32. The numbers stay owned by sig.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), signature.data(), static_cast<int>(half)) < 0 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), signature.data() + half, static_cast<int>(half)) <
            0)
        return CKR_FUNCTION_FAILED;
    return CKR_OK;
}

}  // namespace pvmock
