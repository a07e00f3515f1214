/*
 * Walks from a signer's certificate upwards, one issuer at a time, through a list of DER
 * certificates. Intermediates answers from a one-entry cache or calls Find, which parses the
 * candidates once and tests them with Issued until one fits. The cache is shared by all callers
 * under one mutex, which is also held during the search.
 */
#include "platform/CertificateChain.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>

namespace {

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;

// No chain a token holds is longer; a loop among cross-signed CAs ends here too.
constexpr size_t kMaxIntermediates = 8;

CertPtr Parse(const Bytes& der) {
    const unsigned char* cursor = der.data();
    CertPtr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    // d2i_X509 moves the cursor past what it read, so a certificate with bytes left over counts as
    // unparsed.
    if (cert && cursor != der.data() + der.size()) return nullptr;
    return cert;
}

bool Issued(X509* issuer, X509* subject) {
    // This compares names, key identifiers and key usage only, so the signature still needs its
    // own check below.
    if (X509_check_issued(issuer, subject) != X509_V_OK) return false;
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    return key != nullptr && X509_verify(subject, key) == 1;
}

bool SelfSigned(X509* cert) { return Issued(cert, cert); }

std::vector<Bytes> Find(const Bytes& signer, const std::vector<Bytes>& candidates) {
    std::vector<CertPtr> parsed;
    // A candidate that fails to parse keeps its place as null, so index i means the same in
    // parsed, used and candidates.
    for (const Bytes& der : candidates) parsed.push_back(Parse(der));
    CertPtr first = Parse(signer);
    std::vector<Bytes> chain;
    std::vector<bool> used(parsed.size(), false);
    X509* current = first.get();
    // With candidates {root, CA} and a signer issued by the CA, the first pass adds the CA, the
    // second finds the root, adds nothing and ends the loop: the chain is {CA}.
    while (current != nullptr && !SelfSigned(current) && chain.size() < kMaxIntermediates) {
        X509* next = nullptr;
        for (size_t i = 0; i < parsed.size() && next == nullptr; ++i) {
            if (used[i] || !parsed[i] || !Issued(parsed[i].get(), current)) continue;
            used[i] = true;
            next = parsed[i].get();
            if (!SelfSigned(next)) chain.push_back(candidates[i]);
        }
        current = next;
    }
    return chain;
}

}  // namespace

// Parsing certificates costs more than the token's signature: every request of one certificate
// and one list finds the same chain, so the last is kept.
std::vector<Bytes> CertificateChain::Intermediates(const Bytes& signer,
                                                   const std::vector<Bytes>& candidates) {
    static std::mutex guard;
    static Bytes cachedSigner;
    static std::vector<Bytes> cachedCandidates;
    static std::vector<Bytes> cachedChain;
    std::lock_guard<std::mutex> lock(guard);
    if (signer != cachedSigner || candidates != cachedCandidates) {
        // Find finishes before any cached value changes, so an exception from it leaves the old
        // entry whole.
        cachedChain = Find(signer, candidates);
        cachedSigner = signer;
        cachedCandidates = candidates;
    }
    return cachedChain;
}
