#include "cert/PVTools.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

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
    std::string upper;
    for (char c : name) {
        if (c != '-') upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (const HashName& entry : kHashOids) {
        if (upper == entry.name) return entry.name;
    }
    throw std::runtime_error("Unsupported hash algorithm");
}
