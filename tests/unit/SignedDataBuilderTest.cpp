/*
 * Compares two DER encoders of SignedDataBuilder byte by byte with expected encodings written out
 * by hand. Each case feeds a patterned hash of a given size to the encoder and expects a fixed
 * header followed by that same hash. The sizes include the usual hash lengths as well as others
 * that push a DER length past 127, where it no longer fits in one byte. The total is stated
 * separately, so a wrong size is reported as a number next to the byte comparison.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "cert/PVTools.h"
#include "host/SignedDataBuilder.h"

namespace {

// Steps by 7 modulo 256, which repeats only after 256 bytes. For the sizes used here, up to 200,
// no two bytes are equal, so a lost, doubled or swapped byte is noticed. Size 0 gives an empty
// hash.
Bytes Pattern(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(0xA1 + i * 7);
    return bytes;
}

// Copies `head` before appending, so the shared expected constants stay unchanged.
Bytes Join(const Bytes& head, const Bytes& tail) {
    Bytes joined = head;
    joined.insert(joined.end(), tail.begin(), tail.end());
    return joined;
}

// `total` is the size of the whole encoding, prefix plus hash: 17 + 32 = 49 for the plain SHA256
// case.
struct DigestInfoCase {
    std::string hashAlgo;
    size_t hashSize;
    Bytes prefix;
    size_t total;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const DigestInfoCase& c, std::ostream* os) {
    *os << c.hashAlgo << " with " << c.hashSize << " hash bytes";
}

class SignedDataDigestInfo : public ::testing::TestWithParam<DigestInfoCase> {};

TEST_P(SignedDataDigestInfo, HasTheOidOnlyPrefixAndTheHash) {
    const DigestInfoCase& c = GetParam();
    const Bytes hash = Pattern(c.hashSize);
    const Bytes digestInfo = SignedDataBuilder::DigestInfo(PVTools::GetHashOid(c.hashAlgo), hash);
    EXPECT_EQ(digestInfo.size(), c.total);
    EXPECT_EQ(digestInfo, Join(c.prefix, hash));
}

// The outer length counts what follows it: for SHA1 that is 9 bytes of algorithm, 2 of hash header
// and 20 of hash, 31 or 0x1f. With 200 hash bytes it becomes 13 + 3 + 200 = 216, so both lengths
// take the two-byte form 0x81 0xd8 and 0x81 0xc8, and the prefix grows from 17 to 19 bytes.
INSTANTIATE_TEST_SUITE_P(
    SignedDataHashes, SignedDataDigestInfo,
    ::testing::Values(
        DigestInfoCase{
            "SHA1",
            20,
            {0x30, 0x1f, 0x30, 0x07, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x04, 0x14},
            33},
        DigestInfoCase{"SHA256",
                       32,
                       {0x30, 0x2f, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                        0x04, 0x02, 0x01, 0x04, 0x20},
                       49},
        DigestInfoCase{"SHA384",
                       48,
                       {0x30, 0x3f, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                        0x04, 0x02, 0x02, 0x04, 0x30},
                       65},
        DigestInfoCase{"SHA512",
                       64,
                       {0x30, 0x4f, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                        0x04, 0x02, 0x03, 0x04, 0x40},
                       81},
        // The length is not checked against the algorithm: the hash is wrapped as it came.
        DigestInfoCase{"SHA256",
                       20,
                       {0x30, 0x23, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                        0x04, 0x02, 0x01, 0x04, 0x14},
                       37},
        DigestInfoCase{
            "SHA1",
            0,
            {0x30, 0x0b, 0x30, 0x07, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x04, 0x00},
            13},
        DigestInfoCase{"SHA512",
                       200,
                       {0x30, 0x81, 0xd8, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                        0x03, 0x04, 0x02, 0x03, 0x04, 0x81, 0xc8},
                       219}));

// These 26 bytes do not depend on the digest, so all cases share them.
const Bytes kContentTypeAttribute = {0x30, 0x18, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                                     0x0d, 0x01, 0x09, 0x03, 0x31, 0x0b, 0x06, 0x09, 0x2a,
                                     0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};

// The two headers hold lengths that change with the digest; the constant attribute stands between
// them.
struct AttributesCase {
    size_t digestSize;
    Bytes setHeader;
    Bytes messageDigestHeader;
    size_t total;
};

void PrintTo(const AttributesCase& c, std::ostream* os) { *os << c.digestSize << " digest bytes"; }

class SignedDataAttributesSet : public ::testing::TestWithParam<AttributesCase> {};

TEST_P(SignedDataAttributesSet, IsContentTypeThenMessageDigest) {
    const AttributesCase& c = GetParam();
    const Bytes digest = Pattern(c.digestSize);
    const Bytes set = SignedDataBuilder::AuthenticatedAttributesSet(digest);
    EXPECT_EQ(set.size(), c.total);
    // The order matters because a verifier hashes these exact bytes. DER sorts the elements of a
    // SET OF by their encoding, and here the content type, beginning 0x30 0x18, comes before the
    // message digest, beginning 0x30 0x23 or higher.
    EXPECT_EQ(set,
              Join(Join(Join(c.setHeader, kContentTypeAttribute), c.messageDigestHeader), digest));
}

// For 20 digest bytes the set holds 26 + 17 + 20 = 63 bytes (0x3f), and 65 with its own header.
// For 100 it holds 143, which needs the longer header 0x31 0x81 0x8f, so the total is 146.
INSTANTIATE_TEST_SUITE_P(
    SignedDataDigestSizes, SignedDataAttributesSet,
    ::testing::Values(AttributesCase{20,
                                     {0x31, 0x3f},
                                     {0x30, 0x23, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d,
                                      0x01, 0x09, 0x04, 0x31, 0x16, 0x04, 0x14},
                                     65},
                      AttributesCase{32,
                                     {0x31, 0x4b},
                                     {0x30, 0x2f, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d,
                                      0x01, 0x09, 0x04, 0x31, 0x22, 0x04, 0x20},
                                     77},
                      AttributesCase{48,
                                     {0x31, 0x5b},
                                     {0x30, 0x3f, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d,
                                      0x01, 0x09, 0x04, 0x31, 0x32, 0x04, 0x30},
                                     93},
                      AttributesCase{64,
                                     {0x31, 0x6b},
                                     {0x30, 0x4f, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d,
                                      0x01, 0x09, 0x04, 0x31, 0x42, 0x04, 0x40},
                                     109},
                      AttributesCase{100,
                                     {0x31, 0x81, 0x8f},
                                     {0x30, 0x73, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d,
                                      0x01, 0x09, 0x04, 0x31, 0x66, 0x04, 0x64},
                                     146}));

}  // namespace
