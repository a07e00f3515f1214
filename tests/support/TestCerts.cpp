/*
 * Builds certificates in memory with OpenSSL and signs or hashes test data with their keys. Make
 * fills an X509 object step by step through the helpers, signs it last and stores its DER encoding
 * beside the shared certificate and key. The helpers hold OpenSSL objects in unique_ptrs with
 * small deleters, so that a throw from Require frees what was made so far. RSA and EC keys are
 * cached in maps that last as long as the process, each map under its own mutex.
 */
#include "support/TestCerts.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

namespace {

struct Asn1IntegerFree {
    void operator()(ASN1_INTEGER* value) const { ASN1_INTEGER_free(value); }
};
struct BitStringFree {
    void operator()(ASN1_BIT_STRING* bits) const { ASN1_BIT_STRING_free(bits); }
};
struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
struct GeneralNameFree {
    void operator()(GENERAL_NAME* name) const { GENERAL_NAME_free(name); }
};
struct Ia5StringFree {
    void operator()(ASN1_IA5STRING* text) const { ASN1_IA5STRING_free(text); }
};
struct BasicConstraintsFree {
    void operator()(BASIC_CONSTRAINTS* constraints) const { BASIC_CONSTRAINTS_free(constraints); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// Turns an OpenSSL result into an exception that names the failed step. Callers compare with 1 or
// test for a positive value first, because some OpenSSL functions report errors with negative
// numbers, which would count as true.
void Require(bool ok, const char* step) {
    if (!ok) throw std::runtime_error(std::string("TestCerts: ") + step + " failed");
}

// The names must match exactly, so "sha256" or "SHA-256" throws. The returned digests are
// OpenSSL's own constant objects and are not freed.
const EVP_MD* DigestNamed(const std::string& hashAlgo) {
    if (hashAlgo == "SHA1") return EVP_sha1();
    if (hashAlgo == "SHA256") return EVP_sha256();
    if (hashAlgo == "SHA384") return EVP_sha384();
    if (hashAlgo == "SHA512") return EVP_sha512();
    throw std::invalid_argument("TestCerts: unknown hash " + hashAlgo);
}

// The arguments -1 and 0 append the entry at the end as a name component of its own, so the order
// of the calls is the order in the encoded name.
void AddNameEntry(X509_NAME* name, const char* field, const std::string& value) {
    if (value.empty()) return;
    Require(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0) == 1,
            "adding a name entry");
}

void SetSubject(X509* cert, const TestCerts::Options& options) {
    // This pointer leads into the certificate, which keeps ownership; the entries are added to the
    // subject directly.
    X509_NAME* name = X509_get_subject_name(cert);
    AddNameEntry(name, "C", options.country);
    AddNameEntry(name, "O", options.organisation);
    AddNameEntry(name, "CN", options.commonName);
    AddNameEntry(name, "emailAddress", options.subjectEmail);
}

void SetSerial(X509* cert, std::uint64_t serial) {
    // Atomic, so that threads making certificates at the same time draw different numbers. The
    // first automatic serial number is 1000; a given serial number is used as it is and is not
    // compared with those handed out.
    static std::atomic<std::uint64_t> next{1000};
    std::unique_ptr<ASN1_INTEGER, Asn1IntegerFree> value(ASN1_INTEGER_new());
    Require(value && ASN1_INTEGER_set_uint64(value.get(), serial ? serial : next++) == 1,
            "setting the serial number");
    Require(X509_set_serialNumber(cert, value.get()) == 1, "setting the serial number");
}

void SetValidity(X509* cert, const TestCerts::Options& options) {
    const std::time_t now = std::time(nullptr);
    // An absolute time wins over the offset. Both offsets count from the same `now`, so the
    // defaults give a validity from one hour ago to 365 days ahead.
    std::time_t notBefore = options.notBeforeAt.value_or(now + options.notBeforeOffset);
    std::time_t notAfter = options.notAfterAt.value_or(now + options.notAfterOffset);
    Require(X509_time_adj_ex(X509_getm_notBefore(cert), 0, 0, &notBefore) != nullptr,
            "setting notBefore");
    Require(X509_time_adj_ex(X509_getm_notAfter(cert), 0, 0, &notAfter) != nullptr,
            "setting notAfter");
}

void AddKeyUsage(X509* cert, unsigned firstOctet) {
    std::unique_ptr<ASN1_BIT_STRING, BitStringFree> bits(ASN1_BIT_STRING_new());
    Require(bits != nullptr, "making the key usage");
    for (int bit = 0; bit < 8; ++bit) {
        // Bit 0 of the ASN.1 bit string is the highest bit of the octet, so the mask moves right
        // from 0x80. For 0x06 the masks 0x04 (bit 5, keyCertSign) and 0x02 (bit 6, cRLSign) match;
        // the default 0xC0 sets bits 0 and 1.
        if (firstOctet & (0x80u >> bit)) {
            Require(ASN1_BIT_STRING_set_bit(bits.get(), bit, 1) == 1, "setting a key usage");
        }
    }
    // The extension is critical (the argument 1) and holds an encoded copy, so `bits` is still
    // freed here.
    Require(X509_add1_ext_i2d(cert, NID_key_usage, bits.get(), 1, X509V3_ADD_DEFAULT) == 1,
            "adding the key usage");
}

void AddEmailAltName(X509* cert, const std::string& email) {
    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(GENERAL_NAMES_new());
    std::unique_ptr<GENERAL_NAME, GeneralNameFree> name(GENERAL_NAME_new());
    std::unique_ptr<ASN1_IA5STRING, Ia5StringFree> text(ASN1_IA5STRING_new());
    Require(names && name && text &&
                ASN1_STRING_set(text.get(), email.data(), static_cast<int>(email.size())) == 1,
            "making the alternative name");
    // Ownership moves in two steps: the text now belongs to `name`, and after the push `name`
    // belongs to `names`. The release of `name` comes only after the push is known to have worked,
    // since a failed push leaves it with us. Without the releases the objects would be freed
    // twice.
    GENERAL_NAME_set0_value(name.get(), GEN_EMAIL, text.release());
    Require(sk_GENERAL_NAME_push(names.get(), name.get()) > 0, "adding the alternative name");
    name.release();
    Require(X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1,
            "adding the alternative names");
}

void AddCaConstraint(X509* cert) {
    std::unique_ptr<BASIC_CONSTRAINTS, BasicConstraintsFree> constraints(BASIC_CONSTRAINTS_new());
    Require(constraints != nullptr, "making basic constraints");
    // 0xFF is the DER encoding of TRUE.
    constraints->ca = 0xFF;
    Require(X509_add1_ext_i2d(cert, NID_basic_constraints, constraints.get(), 1,
                              X509V3_ADD_DEFAULT) == 1,
            "adding basic constraints");
}

void AddExtensions(X509* cert, const TestCerts::Options& options) {
    if (options.keyUsage) AddKeyUsage(cert, *options.keyUsage);
    if (!options.email.empty()) AddEmailAltName(cert, options.email);
    if (options.isCa) AddCaConstraint(cert);
}

Bytes DerOf(X509* cert) {
    // With a null target i2d_X509 only returns the length. The second call writes the bytes and
    // moves the pointer it is given past them, which is why it gets `cursor`, a copy of the
    // buffer's start.
    const int length = i2d_X509(cert, nullptr);
    Require(length > 0, "encoding the certificate");
    Bytes der(static_cast<size_t>(length));
    unsigned char* cursor = der.data();
    i2d_X509(cert, &cursor);
    return der;
}

}  // namespace

TestCerts::KeyPtr TestCerts::Key(int index) {
    static std::mutex guard;
    static std::map<int, KeyPtr> keys;
    // The lock is held while the key is generated, so two threads asking for the same index get
    // one key. If generation fails, the entry stays empty and the next call tries again.
    std::lock_guard<std::mutex> lock(guard);
    KeyPtr& key = keys[index];
    if (!key) {
        key.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
        Require(key != nullptr, "generating an RSA key");
    }
    return key;
}

TestCerts::KeyPtr TestCerts::EcKey(const std::string& curve) {
    static std::mutex guard;
    static std::map<std::string, KeyPtr> keys;
    std::lock_guard<std::mutex> lock(guard);
    // A curve name that OpenSSL does not know yields no key, and Require throws.
    KeyPtr& key = keys[curve];
    if (!key) {
        key.reset(EVP_EC_gen(curve.c_str()), EVP_PKEY_free);
        Require(key != nullptr, "generating an EC key");
    }
    return key;
}

TestCerts::Cert TestCerts::Make() { return Make(Options{}); }

TestCerts::Cert TestCerts::Make(const Options& options) {
    Cert made;
    // A given key goes before keyIndex. With neither set, certificates share key 0, so tests that
    // must tell signers apart by key need different indexes.
    made.key = options.key ? options.key : Key(options.keyIndex);
    made.x509.reset(X509_new(), X509_free);
    X509* cert = made.x509.get();
    Require(cert != nullptr, "allocating the certificate");
    Require(X509_set_version(cert, options.version1 ? X509_VERSION_1 : X509_VERSION_3) == 1,
            "setting the version");
    SetSerial(cert, options.serial);
    SetSubject(cert, options);
    // A self-signed certificate is its own issuer, so the subject must be set before its name is
    // copied here.
    X509* issuer = options.issuer ? options.issuer->x509.get() : cert;
    Require(X509_set_issuer_name(cert, X509_get_subject_name(issuer)) == 1, "setting the issuer");
    SetValidity(cert, options);
    Require(X509_set_pubkey(cert, made.key.get()) == 1, "setting the public key");
    // Extensions exist only in version 3, so keyUsage, email and isCa have no effect on a version
    // 1 certificate.
    if (!options.version1) AddExtensions(cert, options);
    EVP_PKEY* signingKey = options.issuer ? options.issuer->key.get() : made.key.get();
    // The signature covers the fields set above, so signing comes after them and the DER encoding
    // after signing. X509_sign returns the signature's size, hence the test for a positive value.
    Require(X509_sign(cert, signingKey, EVP_sha256()) > 0, "signing the certificate");
    made.der = DerOf(cert);
    return made;
}

std::string TestCerts::Cert::Pem() const {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    Require(bio && PEM_write_bio_X509(bio.get(), x509.get()) == 1, "writing PEM");
    char* text = nullptr;
    // The text still belongs to the BIO; it is copied into the string before the BIO is freed.
    const long length = BIO_get_mem_data(bio.get(), &text);
    return std::string(text, static_cast<size_t>(length));
}

Bytes TestCerts::Sign(const Cert& cert, const Bytes& data, const std::string& hashAlgo) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    // Set by EVP_DigestSignInit and owned by `context`, so it is not freed separately.
    EVP_PKEY_CTX* keyContext = nullptr;
    Require(context && EVP_DigestSignInit(context.get(), &keyContext, DigestNamed(hashAlgo),
                                          nullptr, cert.key.get()) == 1,
            "starting the signature");
    // The padding is set for RSA keys only. For an EC key the first condition is already true and
    // the padding call is skipped, as it would fail.
    Require(EVP_PKEY_get_base_id(cert.key.get()) != EVP_PKEY_RSA ||
                EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) == 1,
            "choosing PKCS#1 v1.5");
    size_t length = 0;
    // The first call gives the largest possible size. A DER-encoded ECDSA signature can turn out
    // shorter, so the buffer is cut to the real length after signing.
    Require(EVP_DigestSign(context.get(), nullptr, &length, data.data(), data.size()) == 1,
            "sizing the signature");
    Bytes signature(length);
    Require(EVP_DigestSign(context.get(), signature.data(), &length, data.data(), data.size()) == 1,
            "signing");
    signature.resize(length);
    return signature;
}

Bytes TestCerts::Digest(const Bytes& data, const std::string& hashAlgo) {
    // Starts with room for the largest digest and is then cut to size, to 32 bytes for SHA256.
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    Require(EVP_Digest(data.data(), data.size(), digest.data(), &length, DigestNamed(hashAlgo),
                       nullptr) == 1,
            "hashing");
    digest.resize(length);
    return digest;
}
