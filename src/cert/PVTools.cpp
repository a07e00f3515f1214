#include "cert/PVTools.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

namespace {

struct HashName {
    const char* name;
    const char* oid;
    size_t length;
};

constexpr HashName kHashOids[] = {
    {"SHA1", "1.3.14.3.2.26", 20},
    {"SHA256", "2.16.840.1.101.3.4.2.1", 32},
    {"SHA384", "2.16.840.1.101.3.4.2.2", 48},
    {"SHA512", "2.16.840.1.101.3.4.2.3", 64},
};

// Digests that the token is never asked for: a name of one is refused, since a signature made
// with another hash would not verify where the caller checks it. Each is the start of a name
// in upper case without hyphens ("SHA3-256" is "SHA3256", "SHA-512/256" is "SHA512/256"). The
// SHA-3 digests are named one by one: "SHA3" alone would also start every name of SHA-384.
constexpr std::string_view kOtherHashes[] = {
    "MD2",   "MD4",   "MD5",     "SHA0",   "SHA224", "SHA3224", "SHA3256",   "SHA3384",  "SHA3512",
    "SHA3_", "SHAKE", "SHA512/", "RIPEMD", "SM3",    "BLAKE",   "WHIRLPOOL", "STREEBOG", "GOST"};

std::string Folded(const std::string& name) {
    std::string folded;
    for (char c : name) {
        if (c != '-') folded += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return folded;
}

bool AllDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
}

// The digest's name inside a folded name of an RSA or ECDSA signature: "SHA256withRSA",
// "sha256WithRSAEncryption" and Windows' "sha256RSA", "RSA-SHA256", "SHA256withECDSA",
// "ecdsa-with-SHA256", "ECDSA-SHA256" and the JWS "RS256" and "ES256" all hold "SHA256".
std::string Unwrapped(const std::string& folded) {
    for (std::string_view suffix : {"WITHRSAENCRYPTION", "WITHRSA", "RSA", "WITHECDSA", "ECDSA"}) {
        if (folded.size() > suffix.size() && folded.ends_with(suffix))
            return folded.substr(0, folded.size() - suffix.size());
    }
    for (std::string_view prefix : {"ECDSAWITH", "ECDSA", "RSA"}) {
        if (folded.size() > prefix.size() && folded.starts_with(prefix))
            return folded.substr(prefix.size());
    }
    for (std::string_view jws : {"RS", "ES"}) {
        if (folded.starts_with(jws) && AllDigits(std::string_view(folded).substr(2)))
            return "SHA" + folded.substr(2);
    }
    return folded;
}

// OpenSSL names the SHA-2 digests "SHA2-256" and so on, "SHA2256" once folded.
std::string WithoutFamily(const std::string& hash) {
    for (std::string_view name : {"SHA2224", "SHA2256", "SHA2384", "SHA2512"}) {
        if (hash.starts_with(name)) return "SHA" + hash.substr(4);
    }
    return hash;
}

}  // namespace

const char* PVTools::GetHashOid(const std::string& hashAlgo) {
    for (const HashName& entry : kHashOids) {
        if (hashAlgo == entry.name) return entry.oid;
    }
    throw std::runtime_error("Unsupported hash algorithm");
}

size_t PVTools::GetHashLength(const std::string& hashAlgo) {
    for (const HashName& entry : kHashOids) {
        if (hashAlgo == entry.name) return entry.length;
    }
    return 0;
}

std::string PVTools::CanonicalHashName(const std::string& name) {
    const std::string hash = WithoutFamily(Unwrapped(Folded(name)));
    for (const HashName& entry : kHashOids) {
        if (hash == entry.name) return entry.name;
    }
    for (std::string_view other : kOtherHashes) {
        if (hash.starts_with(other)) throw std::runtime_error("Unsupported hash algorithm");
    }
    return "SHA256";
}
