#include "cert/PVTools.h"

#include <stdexcept>

namespace {

struct HashName {
    const char* name;
    const char* oid;
};

constexpr HashName kHashOids[] = {
    {"SHA1", "1.3.14.3.2.26"},
    {"SHA256", "2.16.840.1.101.3.4.2.1"},
    {"SHA384", "2.16.840.1.101.3.4.2.2"},
    {"SHA512", "2.16.840.1.101.3.4.2.3"},
};

}  // namespace

const char* PVTools::GetHashOid(const std::string& hashAlgo) {
    for (const HashName& entry : kHashOids) {
        if (hashAlgo == entry.name) return entry.oid;
    }
    throw std::runtime_error("Unsupported hash algorithm");
}
