/*
 * Parses a DER certificate with OpenSSL and works out texts, dates, key facts and an exportable
 * public key from it on request. FromDer keeps two things side by side, the parsed handle and the
 * bytes as received: most getters read the handle, while the thumbprint and Der use the bytes.
 * Getters store no results in the object, so each call derives its answer afresh. Helpers turn
 * absent or undecodable values into an empty string or 0; FromDer and PublicKeyDer are the ones
 * that report a reason.
 */
#include "platform/X509Certificate.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "platform/Codec.h"

namespace {

// Deleters that let unique_ptr own what OpenSSL allocates, so that early returns release it too.
// Such memory must go back through OpenSSL's own free functions, not through delete.
struct OpenSslFree {
    void operator()(unsigned char* text) const { OPENSSL_free(text); }
};
struct BitStringFree {
    void operator()(ASN1_BIT_STRING* bits) const { ASN1_BIT_STRING_free(bits); }
};
struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
struct BasicConstraintsFree {
    void operator()(BASIC_CONSTRAINTS* constraints) const { BASIC_CONSTRAINTS_free(constraints); }
};
struct BignumFree {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
// BN_bn2hex hands out a char*, which the unsigned char deleter above does not accept, hence a
// second one around OPENSSL_free.
struct CharFree {
    void operator()(char* text) const { OPENSSL_free(text); }
};

// Indexed by tm_wday, where Sunday is 0, as the months below are by tm_mon, where January is 0:
// the order of the names matters.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Everything OpenSSL queued for the failed call, oldest first, so the log shows the cause.
std::string DrainOpenSslErrors(const std::string& context) {
    std::string text = context;
    char reason[256];
    // ERR_get_error removes the code it returns, so the loop leaves the queue empty. Two queued
    // errors give "context: first; second"; with none the text is the context alone.
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        ERR_error_string_n(code, reason, sizeof reason);
        text += text == context ? ": " : "; ";
        text += reason;
    }
    return text;
}

std::string Utf8Of(const ASN1_STRING* value) {
    unsigned char* raw = nullptr;
    // Converts from whatever ASN.1 string type the value has. A negative length means failure with
    // no buffer to free. The explicit length keeps a zero byte inside the value from cutting the
    // text short.
    const int length = ASN1_STRING_to_UTF8(&raw, value);
    if (length < 0) return {};
    std::unique_ptr<unsigned char, OpenSslFree> owned(raw);
    return std::string(reinterpret_cast<const char*>(raw), static_cast<size_t>(length));
}

std::string FirstEntryOf(const X509_NAME* name, int nid) {
    // The -1 starts the search before the first entry, so of several entries with this nid the
    // first in encoded order is taken.
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return {};
    return Utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

std::string AttributeLabel(const X509_NAME_ENTRY* entry) {
    const ASN1_OBJECT* type = X509_NAME_ENTRY_get_object(entry);
    const int nid = OBJ_obj2nid(type);
    // A type OpenSSL knows gives its short name, such as CN for 2.5.4.3. An unknown one is written
    // as dotted numbers, which the final argument 1 below asks for.
    if (nid != NID_undef) return OBJ_nid2sn(nid);
    char dotted[128];
    OBJ_obj2txt(dotted, sizeof dotted, type, 1);
    return dotted;
}

std::string FirstSanEmail(const X509* cert) {
    // Null when the extension is absent, repeated or undecodable; all of these end as "no e-mail".
    // The decoded list is owned here with its entries, so the address is copied out before names
    // frees them.
    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    if (!names) return {};
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type == GEN_EMAIL) return Utf8Of(name->d.rfc822Name);
    }
    return {};
}

std::time_t TimeOf(const ASN1_TIME* time) {
    std::tm parts{};
    if (ASN1_TIME_to_tm(time, &parts) != 1) return 0;
    // The broken-down time is GMT, so timegm is used; mktime would shift it by the local zone. The
    // 0 for an unreadable time prints as 01 Jan 1970 in the RFC 822 texts.
    return timegm(&parts);
}

// Formatted by hand: strftime's day and month names follow the locale.
std::string Rfc822Of(std::time_t instant) {
    std::tm parts{};
    gmtime_r(&instant, &parts);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0: 15 December 2026 is held as 126, 11 and 15.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDayNames[parts.tm_wday], parts.tm_mday, kMonthNames[parts.tm_mon],
                  parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// "P-256" for prime256v1, the NIST name of a curve where it has one, else OpenSSL's short name.
std::string CurveName(const EVP_PKEY* key) {
    char group[80] = {};
    size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &length) != 1)
        return "";
    const char* nist = EC_curve_nid2nist(OBJ_sn2nid(group));
    return nist ? nist : group;
}

// In one pass, the encoder allocating the buffer: OpenSSL 3 sets up an encoder for each pass
// over a key, which costs more than the encoding, and the selection list pays it per certificate.
template <typename T, typename Encoder>
Bytes DerOf(const T* object, Encoder encode) {
    // The null pointer is what makes the encoder allocate. The buffer gets its owner before the
    // length is tested, so each return frees it; callers take empty Bytes as failure.
    unsigned char* raw = nullptr;
    const int length = encode(object, &raw);
    std::unique_ptr<unsigned char, OpenSslFree> owned(raw);
    if (length <= 0 || !owned) return {};
    return Bytes(owned.get(), owned.get() + length);
}

// The length of a DER item whose tag has been read, in its shortest form; false otherwise.
bool ReadShortestLength(const unsigned char*& at, const unsigned char* end, size_t& length) {
    if (at == end) return false;
    const unsigned char first = *at++;
    // In the short form the byte is the length itself. Whether that many bytes really follow is
    // left to the caller to check.
    if (first < 0x80) {
        length = first;
        return true;
    }
    // In the long form the low seven bits count the length bytes. Refused are a count of none
    // (0x80, the indefinite form), more bytes than size_t holds, fewer left than announced, and a
    // leading zero byte.
    const size_t bytes = first & 0x7F;
    if (bytes == 0 || bytes > sizeof length || static_cast<size_t>(end - at) < bytes || *at == 0)
        return false;
    length = 0;
    for (size_t i = 0; i < bytes; ++i) length = (length << 8) | *at++;
    // 82 01 0A reads as 266 and passes; 81 7F reads as 127, which the short form could have held,
    // and is refused.
    return length >= 0x80;
}

// Steps over a positive INTEGER in its shortest form.
bool SkipShortestPositiveInteger(const unsigned char*& at, const unsigned char* end) {
    size_t length = 0;
    if (at == end || *at++ != V_ASN1_INTEGER || !ReadShortestLength(at, end, length) ||
        length == 0 || static_cast<size_t>(end - at) < length)
        return false;
    // A set top bit means a negative number, so a positive one that begins with such a byte needs
    // a 00 in front. 02 02 00 80 passes as 128, while 02 02 00 7F is refused because its 00 is
    // needless. Zero, as 02 01 00, passes too.
    const bool negative = (at[0] & 0x80) != 0;
    const bool padded = length > 1 && at[0] == 0 && (at[1] & 0x80) == 0;
    at += length;
    return !negative && !padded;
}

// Whether the bytes are an RSAPublicKey exactly as i2d_PublicKey writes one: a SEQUENCE of two
// positive INTEGERs, every length and number in its shortest form, nothing after.
bool IsShortestRsaPublicKey(const unsigned char* der, size_t size) {
    const unsigned char* at = der;
    const unsigned char* end = der + size;
    size_t length = 0;
    // The SEQUENCE has to fill the input exactly, so bytes after it fail here; the closing at ==
    // end catches a further item inside it.
    if (at == end || *at++ != (V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED) ||
        !ReadShortestLength(at, end, length) || static_cast<size_t>(end - at) != length)
        return false;
    return SkipShortestPositiveInteger(at, end) && SkipShortestPositiveInteger(at, end) &&
           at == end;
}

// The RSAPublicKey as the certificate holds it, when it is already what i2d_PublicKey would
// write: OpenSSL 3 sets up an encoder for every i2d_PublicKey, which costs more than all the
// other texts of a certificate, and the selection list pays it for each one on the token.
std::optional<Bytes> RsaKeyAsHeld(const X509* cert) {
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
    // With this flag set, the low three bits of flags count the unused bits of the last byte. A
    // DER key is made of whole bytes, so any unused bit leaves the key to the encoder.
    if (bits == nullptr || ((bits->flags & ASN1_STRING_FLAG_BITS_LEFT) && (bits->flags & 0x07)))
        return std::nullopt;
    const unsigned char* data = ASN1_STRING_get0_data(bits);
    const auto size = static_cast<size_t>(ASN1_STRING_length(bits));
    if (!IsShortestRsaPublicKey(data, size)) return std::nullopt;
    return Bytes(data, data + size);
}

}  // namespace

std::optional<X509Certificate> X509Certificate::FromDer(const unsigned char* der, size_t length,
                                                        std::string& error) {
    if (der == nullptr || length == 0) {
        error = "Cannot load certificate: the DER buffer is empty";
        return std::nullopt;
    }
    // Errors left on this thread by earlier OpenSSL calls would otherwise turn up in this
    // certificate's diagnostic.
    ERR_clear_error();
    const unsigned char* cursor = der;
    X509* parsed = d2i_X509(nullptr, &cursor, static_cast<long>(length));
    if (parsed == nullptr) {
        error = DrainOpenSslErrors("Cannot load certificate from DER");
        return std::nullopt;
    }
    // Ownership passes to cert before the next check, so its early return frees the parsed
    // certificate. d2i_X509 has moved cursor past what it read: 1000 bytes read out of 1003 gives
    // "3 bytes follow the certificate".
    X509Certificate cert(parsed, Bytes(der, der + length));
    if (cursor != der + length) {
        error = "Cannot load certificate: " + std::to_string(der + length - cursor) +
                " bytes follow the certificate";
        return std::nullopt;
    }
    return cert;
}

std::string X509Certificate::SubjectDN() const {
    const X509_NAME* name = X509_get_subject_name(cert_.get());
    std::string text;
    int previousSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const int set = X509_NAME_ENTRY_set(entry);
        // Entries of one multi-valued relative name share a set number and are joined by " + ".
        // Sets 0, 1, 1 give "C=IN, O=A + CN=B".
        if (i > 0) text += set == previousSet ? " + " : ", ";
        previousSet = set;
        text += AttributeLabel(entry) + "=" + Utf8Of(X509_NAME_ENTRY_get_data(entry));
    }
    return text;
}

std::string X509Certificate::SubjectCN() const {
    return FirstEntryOf(X509_get_subject_name(cert_.get()), NID_commonName);
}

std::string X509Certificate::SubjectO() const {
    return FirstEntryOf(X509_get_subject_name(cert_.get()), NID_organizationName);
}

std::string X509Certificate::Email() const {
    std::string email = FirstSanEmail(cert_.get());
    if (!email.empty()) return email;
    return FirstEntryOf(X509_get_subject_name(cert_.get()), NID_pkcs9_emailAddress);
}

std::string X509Certificate::Sha1Thumbprint() const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Hashes the received bytes, since a re-encoding could differ and give another thumbprint.
    // SHA-1's 20 bytes become 40 digits.
    EVP_Digest(der_.data(), der_.size(), digest, &size, EVP_sha1(), nullptr);
    return Codec::HexEncode(digest, size);
}

std::string X509Certificate::ValidFromRfc822() const { return Rfc822Of(NotBefore()); }

std::string X509Certificate::ValidToRfc822() const { return Rfc822Of(NotAfter()); }

std::time_t X509Certificate::NotBefore() const { return TimeOf(X509_get0_notBefore(cert_.get())); }

std::time_t X509Certificate::NotAfter() const { return TimeOf(X509_get0_notAfter(cert_.get())); }

unsigned X509Certificate::KeyUsage() const {
    std::unique_ptr<ASN1_BIT_STRING, BitStringFree> bits(static_cast<ASN1_BIT_STRING*>(
        X509_get_ext_d2i(cert_.get(), NID_key_usage, nullptr, nullptr)));
    // An absent or undecodable extension and an empty bit string all give 0; the length test also
    // keeps the index below within the data.
    if (!bits || ASN1_STRING_length(bits.get()) == 0) return 0;
    return ASN1_STRING_get0_data(bits.get())[0];
}

bool X509Certificate::HasKeyUsage() const {
    // Finds the extension without decoding it, so a malformed one counts as present here although
    // KeyUsage gives 0 for it.
    return X509_get_ext_by_NID(cert_.get(), NID_key_usage, -1) >= 0;
}

bool X509Certificate::IsCa() const {
    std::unique_ptr<BASIC_CONSTRAINTS, BasicConstraintsFree> constraints(
        static_cast<BASIC_CONSTRAINTS*>(
            X509_get_ext_d2i(cert_.get(), NID_basic_constraints, nullptr, nullptr)));
    return constraints && constraints->ca != 0;
}

std::string X509Certificate::SerialHex() const {
    std::unique_ptr<BIGNUM, BignumFree> number(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert_.get()), nullptr));
    if (!number) return "";
    // Digits come in whole bytes, so serial 10 reads "0A"; a negative serial gets a leading minus
    // sign.
    std::unique_ptr<char, CharFree> hex(BN_bn2hex(number.get()));
    return hex ? hex.get() : "";
}

KeyDescription X509Certificate::Key() const {
    KeyDescription description;
    const EVP_PKEY* key = X509_get0_pubkey(cert_.get());
    // A key OpenSSL cannot decode leaves the description at its defaults, with no error reported.
    if (key == nullptr) return description;
    description.bits = EVP_PKEY_get_bits(key);
    const int id = EVP_PKEY_get_base_id(key);
    if (id == EVP_PKEY_RSA) {
        description.type = KeyDescription::Type::Rsa;
    } else if (id == EVP_PKEY_EC) {
        description.type = KeyDescription::Type::Ec;
        description.curve = CurveName(key);
    } else {
        // RSA-PSS keys land here as well: their id differs from EVP_PKEY_RSA, so PublicKeyDer also
        // writes them as SubjectPublicKeyInfo.
        const char* name = OBJ_nid2sn(id);
        description.algorithm = id != NID_undef && name ? name : "";
    }
    return description;
}

std::optional<Bytes> X509Certificate::PublicKeyDer(std::string& error) const {
    ERR_clear_error();
    const EVP_PKEY* key = X509_get0_pubkey(cert_.get());
    if (key == nullptr) {
        error = DrainOpenSslErrors("Cannot export the public key");
        return std::nullopt;
    }
    const bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    if (rsa) {
        // Copies the key straight out of the certificate when its form allows; otherwise the
        // encoder below writes the same structure anew.
        if (std::optional<Bytes> held = RsaKeyAsHeld(cert_.get())) return held;
    }
    Bytes der = rsa ? DerOf(key, i2d_PublicKey) : DerOf(key, i2d_PUBKEY);
    if (der.empty()) {
        error = DrainOpenSslErrors("Cannot encode the public key");
        return std::nullopt;
    }
    return der;
}

Bytes X509Certificate::Der() const { return der_; }
