/*
 * Pins down how hash names are read, by a strict function and a lenient one. GetHashOid takes four
 * exact spellings and gives the dotted OID, throwing for the other names tried. CanonicalHashName
 * reduces many spellings and signature names to one of those same four, so its result can be
 * passed to GetHashOid. Names of other known hashes are refused, while unrecognised names fall
 * back to SHA256. Both report refusal with the same exception text.
 */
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

// GoogleTest finds PrintTo through the parameter's namespace, so it has to stay beside the struct.
// Without it, a failure would show the struct as raw bytes.
void PrintTo(const HashOidCase& c, std::ostream* os) { *os << c.name; }

class PVToolsKnownHashes : public ::testing::TestWithParam<HashOidCase> {};

TEST_P(PVToolsKnownHashes, GiveTheirDottedOid) {
    // EXPECT_STREQ compares the characters; comparing two char pointers with EXPECT_EQ would
    // compare addresses.
    EXPECT_STREQ(PVTools::GetHashOid(GetParam().name), GetParam().oid.c_str());
}

INSTANTIATE_TEST_SUITE_P(PVToolsTable, PVToolsKnownHashes,
                         ::testing::Values(HashOidCase{"SHA1", "1.3.14.3.2.26"},
                                           HashOidCase{"SHA256", "2.16.840.1.101.3.4.2.1"},
                                           HashOidCase{"SHA384", "2.16.840.1.101.3.4.2.2"},
                                           HashOidCase{"SHA512", "2.16.840.1.101.3.4.2.3"}));

class PVToolsUnknownHashes : public ::testing::TestWithParam<std::string> {};

// A name that doesn't match must throw, as a null or empty result could pass unnoticed into later
// use.
TEST_P(PVToolsUnknownHashes, ThrowUnsupportedHashAlgorithm) {
    try {
        PVTools::GetHashOid(GetParam());
        FAIL() << "no exception for \"" << GetParam() << "\"";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unsupported hash algorithm");
    }
}

// These are near misses: other case, a hyphen, a space at either end, one digit too many. The
// length 5 keeps the zero byte after "SHA1", so a comparison that stops at the first zero would
// wrongly accept it.
INSTANTIATE_TEST_SUITE_P(PVToolsNames, PVToolsUnknownHashes,
                         ::testing::Values("sha256", "SHA-256", "", "SHA224", "MD5", "SHA256 ",
                                           " SHA1", "SHA2560", std::string("SHA1\0", 5)));

struct SignatureNameCase {
    std::string name;
    std::string hash;  // empty: refused
};

void PrintTo(const SignatureNameCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class PVToolsSignatureNames : public ::testing::TestWithParam<SignatureNameCase> {};

// One test body serves both outcomes: cases with a hash return early, and the rest must end in the
// catch block.
TEST_P(PVToolsSignatureNames, GiveTheHashTheyNameOrAreRefused) {
    if (!GetParam().hash.empty()) {
        EXPECT_EQ(PVTools::CanonicalHashName(GetParam().name), GetParam().hash);
        return;
    }
    try {
        const std::string hash = PVTools::CanonicalHashName(GetParam().name);
        // Reports the hash that was wrongly chosen, which tells a fallback to SHA256 from a
        // misread name.
        ADD_FAILURE() << "read as " << hash;
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unsupported hash algorithm");
    }
}

// The refused group matters because the fallback would otherwise quietly turn MD5 or SHA3-256 into
// SHA256. Matching has to cover the whole name: SHA3840 gives SHA256, not SHA384, and
// SHA384withRSAandMGF1 also falls back although it starts with a known form. The family digit
// counts too, so SHA2-384 is SHA384 while RSA-SHA3-384 is refused. Spaces are not trimmed, so "
// SHA1" falls back. A new spelling belongs in the group whose outcome it should have.
INSTANTIATE_TEST_SUITE_P(
    PVToolsTable, PVToolsSignatureNames,
    ::testing::Values(
        // The four, in any case, with or without hyphens.
        SignatureNameCase{"SHA1", "SHA1"}, SignatureNameCase{"sha-1", "SHA1"},
        SignatureNameCase{"Sha256", "SHA256"}, SignatureNameCase{"SHA-384", "SHA384"},
        SignatureNameCase{"sha512", "SHA512"}, SignatureNameCase{"S-H-A-512", "SHA512"},
        // The forms of signature names.
        SignatureNameCase{"SHA1withRSA", "SHA1"}, SignatureNameCase{"SHA256withRSA", "SHA256"},
        SignatureNameCase{"SHA384withRSA", "SHA384"}, SignatureNameCase{"sha512WithRSA", "SHA512"},
        SignatureNameCase{"SHA-384withRSA", "SHA384"}, SignatureNameCase{"RS1", "SHA1"},
        SignatureNameCase{"RS256", "SHA256"}, SignatureNameCase{"RS384", "SHA384"},
        SignatureNameCase{"rs512", "SHA512"}, SignatureNameCase{"RSA-SHA1", "SHA1"},
        SignatureNameCase{"RSA-SHA256", "SHA256"}, SignatureNameCase{"RSA-SHA384", "SHA384"},
        SignatureNameCase{"rsa-sha512", "SHA512"},
        SignatureNameCase{"sha1WithRSAEncryption", "SHA1"},
        SignatureNameCase{"sha384WithRSAEncryption", "SHA384"},
        SignatureNameCase{"sha1RSA", "SHA1"}, SignatureNameCase{"sha512RSA", "SHA512"},
        SignatureNameCase{"SHA2-384", "SHA384"}, SignatureNameCase{"SHA2-512withRSA", "SHA512"},
        SignatureNameCase{"SHA384withECDSA", "SHA384"}, SignatureNameCase{"ES512", "SHA512"},
        SignatureNameCase{"es1", "SHA1"}, SignatureNameCase{"ecdsa-with-SHA384", "SHA384"},
        SignatureNameCase{"ECDSA-SHA512", "SHA512"}, SignatureNameCase{"SHA-1withECDSA", "SHA1"},
        // Names of other hashes, in any of those forms.
        SignatureNameCase{"MD5", ""}, SignatureNameCase{"md2", ""},
        SignatureNameCase{"MD5withRSA", ""}, SignatureNameCase{"RSA-MD5", ""},
        SignatureNameCase{"SHA224", ""}, SignatureNameCase{"SHA-224withRSA", ""},
        SignatureNameCase{"RS224", ""}, SignatureNameCase{"SHA2-224", ""},
        SignatureNameCase{"SHA3-256", ""}, SignatureNameCase{"sha3-512", ""},
        SignatureNameCase{"RSA-SHA3-384", ""}, SignatureNameCase{"SHA3-256withRSA", ""},
        SignatureNameCase{"SHAKE256", ""}, SignatureNameCase{"SHA-512/256", ""},
        SignatureNameCase{"RIPEMD160", ""}, SignatureNameCase{"RIPEMD-160withRSA", ""},
        SignatureNameCase{"SM3", ""}, SignatureNameCase{"BLAKE2b512", ""},
        SignatureNameCase{"SHA224withECDSA", ""}, SignatureNameCase{"ES224", ""},
        SignatureNameCase{"ecdsa-with-SHA3-256", ""}, SignatureNameCase{"sha3_384", ""},
        // Any other name is SHA-256.
        SignatureNameCase{"", "SHA256"}, SignatureNameCase{"RSA", "SHA256"},
        SignatureNameCase{"RS", "SHA256"}, SignatureNameCase{"PKCS1", "SHA256"},
        SignatureNameCase{"ECDSA", "SHA256"}, SignatureNameCase{"ES", "SHA256"},
        SignatureNameCase{"RSASSA-PKCS1-v1_5", "SHA256"}, SignatureNameCase{"SHA", "SHA256"},
        SignatureNameCase{" SHA1", "SHA256"}, SignatureNameCase{"SHA2560", "SHA256"},
        SignatureNameCase{"SHA3840", "SHA256"}, SignatureNameCase{"SHA384withRSAandMGF1", "SHA256"},
        SignatureNameCase{"default", "SHA256"}));

}  // namespace
