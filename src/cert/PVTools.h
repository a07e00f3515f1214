#pragma once

#include <cstddef>
#include <string>

class PVTools {
  public:
    PVTools() = delete;
    // The dotted OID of "SHA1", "SHA256", "SHA384" or "SHA512" (exact, case-sensitive);
    // throws std::runtime_error("Unsupported hash algorithm") for any other name.
    static const char* GetHashOid(const std::string& hashAlgo);
    // The digest length in bytes of one of the four names (exact); 0 for any other name.
    static size_t GetHashLength(const std::string& hashAlgo);
    // The one of the four names that a signature algorithm's name names, in any letter case
    // and with or without hyphens: the four themselves, SHA<n>withRSA, RS<n> and RSA-SHA<n>
    // among others; "SHA256" for a name that names no hash. Throws
    // std::runtime_error("Unsupported hash algorithm") for a name of another hash (MD5,
    // SHA224, SHA3-256, ...).
    static std::string CanonicalHashName(const std::string& name);
};
