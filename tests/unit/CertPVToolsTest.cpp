#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include "cert/PVTools.h"

namespace {

struct HashOidCase {
    std::string name;
    std::string oid;
};

void PrintTo(const HashOidCase& c, std::ostream* os) { *os << c.name; }

class PVToolsKnownHashes : public ::testing::TestWithParam<HashOidCase> {};

TEST_P(PVToolsKnownHashes, GiveTheirDottedOid) {
    EXPECT_STREQ(PVTools::GetHashOid(GetParam().name), GetParam().oid.c_str());
}

INSTANTIATE_TEST_SUITE_P(PVToolsTable, PVToolsKnownHashes,
                         ::testing::Values(HashOidCase{"SHA1", "1.3.14.3.2.26"},
                                           HashOidCase{"SHA256", "2.16.840.1.101.3.4.2.1"},
                                           HashOidCase{"SHA384", "2.16.840.1.101.3.4.2.2"},
                                           HashOidCase{"SHA512", "2.16.840.1.101.3.4.2.3"}));

class PVToolsUnknownHashes : public ::testing::TestWithParam<std::string> {};

TEST_P(PVToolsUnknownHashes, ThrowUnsupportedHashAlgorithm) {
    try {
        PVTools::GetHashOid(GetParam());
        FAIL() << "no exception for \"" << GetParam() << "\"";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unsupported hash algorithm");
    }
}

INSTANTIATE_TEST_SUITE_P(PVToolsNames, PVToolsUnknownHashes,
                         ::testing::Values("sha256", "SHA-256", "", "SHA224", "MD5", "SHA256 ",
                                           " SHA1", "SHA2560", std::string("SHA1\0", 5)));

}  // namespace
