#pragma once

#include <string>

class PVTools {
  public:
    PVTools() = delete;
    // The dotted OID of "SHA1", "SHA256", "SHA384" or "SHA512" (exact, case-sensitive);
    // throws std::runtime_error("Unsupported hash algorithm") for any other name.
    static const char* GetHashOid(const std::string& hashAlgo);
};
