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
    // One of the four names for `name` compared without regard to letter case, hyphens
    // removed; throws std::runtime_error("Unsupported hash algorithm") for any other name.
    static std::string CanonicalHashName(const std::string& name);
};
