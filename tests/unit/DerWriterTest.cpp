/*
 * Checks, byte by byte, the DER that DerWriter produces: tag and length headers, object
 * identifiers, integers and containers. The parameterised tests pair an input with its full
 * expected encoding, while the plain tests write the expected bytes inline. Malformed object
 * identifiers and unusable context tag numbers must end in std::invalid_argument. The tests share
 * no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include "platform/DerWriter.h"

namespace {

// The count must not exceed the size of tlv, because the end iterator is not checked here; the
// caller asserts the total size first.
Bytes Header(const Bytes& tlv, size_t count) {
    return Bytes(tlv.begin(), tlv.begin() + static_cast<std::ptrdiff_t>(count));
}

struct LengthCase {
    size_t contentSize;
    Bytes header;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// LengthCase.
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.contentSize << " content bytes"; }

class DerWriterLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(DerWriterLengths, UsesTheShortestDefiniteForm) {
    const Bytes content(GetParam().contentSize, 0xAB);
    const Bytes tlv = DerWriter::Tlv(0x04, content);
    // This has to be an ASSERT: the checks below build iterators from the header's size, which
    // would run past the end of a shorter result.
    ASSERT_EQ(tlv.size(), GetParam().header.size() + content.size());
    EXPECT_EQ(Header(tlv, GetParam().header.size()), GetParam().header);
    EXPECT_EQ(Bytes(tlv.begin() + static_cast<std::ptrdiff_t>(GetParam().header.size()), tlv.end()),
              content);
}

// The sizes sit on both sides of each change in the header's form. Up to 127 the length is a
// single octet; from 128 on, the first octet is 0x80 plus the number of length octets that follow.
// So 255 gives 81 FF, 256 gives 82 01 00, and 65536, too big for two octets, gives 83 01 00 00.
INSTANTIATE_TEST_SUITE_P(DerWriterBoundaries, DerWriterLengths,
                         ::testing::Values(LengthCase{0, {0x04, 0x00}},
                                           LengthCase{127, {0x04, 0x7F}},
                                           LengthCase{128, {0x04, 0x81, 0x80}},
                                           LengthCase{255, {0x04, 0x81, 0xFF}},
                                           LengthCase{256, {0x04, 0x82, 0x01, 0x00}},
                                           LengthCase{65535, {0x04, 0x82, 0xFF, 0xFF}},
                                           LengthCase{65536, {0x04, 0x83, 0x01, 0x00, 0x00}}));

struct OidCase {
    std::string dotted;
    Bytes der;
};

void PrintTo(const OidCase& c, std::ostream* os) { *os << c.dotted; }

class DerWriterOids : public ::testing::TestWithParam<OidCase> {};

TEST_P(DerWriterOids, EncodesArcsInBase128) {
    EXPECT_EQ(DerWriter::Oid(GetParam().dotted), GetParam().der);
}

// The first two arcs share one value, 40 * first + second: 1.3 gives 43, or 2B. With 2.999 that
// value is 1079 = 8 * 128 + 55, which already needs two octets, 88 37. The arc 4294967296 is 2^32,
// so an encoder that keeps arcs in 32 bits fails on it.
INSTANTIATE_TEST_SUITE_P(
    DerWriterKnown, DerWriterOids,
    ::testing::Values(OidCase{"1.3.14.3.2.26", {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A}},
                      OidCase{"2.16.840.1.101.3.4.2.1",
                              {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}},
                      OidCase{"1.2.840.113549.1.7.2",
                              {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}},
                      OidCase{"2.5.4.3", {0x06, 0x03, 0x55, 0x04, 0x03}},
                      OidCase{"0.0", {0x06, 0x01, 0x00}},
                      OidCase{"2.999.3", {0x06, 0x03, 0x88, 0x37, 0x03}},
                      OidCase{"1.2.4294967296", {0x06, 0x06, 0x2A, 0x90, 0x80, 0x80, 0x80, 0x00}}));

class DerWriterBadOids : public ::testing::TestWithParam<std::string> {};

TEST_P(DerWriterBadOids, Throw) {
    EXPECT_THROW(DerWriter::Oid(GetParam()), std::invalid_argument) << GetParam();
}

// Under the roots 0 and 1 the second arc must stay below 40, or 1.40 would encode the same as 2.0.
// The arc of twenty nines does not fit in 64 bits and must be refused, not wrapped.
INSTANTIATE_TEST_SUITE_P(DerWriterMalformed, DerWriterBadOids,
                         ::testing::Values("", "1", "1.", ".1.2", "1..2", "1.2.a", "3.1", "1.40",
                                           "0.40", "1.2.-3", "1.2.99999999999999999999", "1.2 "));

TEST(DerWriter, SmallIntegerKeepsPositiveValuesPositive) {
    EXPECT_EQ(DerWriter::SmallInteger(1), (Bytes{0x02, 0x01, 0x01}));
    EXPECT_EQ(DerWriter::SmallInteger(0), (Bytes{0x02, 0x01, 0x00}));
    EXPECT_EQ(DerWriter::SmallInteger(0x7F), (Bytes{0x02, 0x01, 0x7F}));
    // The top bit of the first content octet is the sign, so a lone 80 would read as -128; the
    // added 00 keeps it positive.
    EXPECT_EQ(DerWriter::SmallInteger(0x80), (Bytes{0x02, 0x02, 0x00, 0x80}));
}

TEST(DerWriter, ContainersWrapTheirItemsInOrder) {
    const Bytes a{0x05, 0x00};
    const Bytes b{0x04, 0x01, 0xEE};
    EXPECT_EQ(DerWriter::Null(), a);
    EXPECT_EQ(DerWriter::OctetString(Bytes{0xEE}), b);
    EXPECT_EQ(DerWriter::Concat({b, a}), (Bytes{0x04, 0x01, 0xEE, 0x05, 0x00}));
    EXPECT_EQ(DerWriter::Sequence({b, a}), (Bytes{0x30, 0x05, 0x04, 0x01, 0xEE, 0x05, 0x00}));
    EXPECT_EQ(DerWriter::Set({b, a}), (Bytes{0x31, 0x05, 0x04, 0x01, 0xEE, 0x05, 0x00}));
    EXPECT_EQ(DerWriter::Context(0, {a}), (Bytes{0xA0, 0x02, 0x05, 0x00}));
    EXPECT_EQ(DerWriter::Context(3, {}), (Bytes{0xA3, 0x00}));
    EXPECT_EQ(DerWriter::Sequence({}), (Bytes{0x30, 0x00}));
}

TEST(DerWriter, ContextRejectsTagNumbersWithoutAOneOctetForm) {
    // The low five bits of the tag octet hold the number, and all ones (31) announces a longer
    // tag. The largest that fits is 30: A0 + 1E = BE.
    EXPECT_THROW(DerWriter::Context(31, {}), std::invalid_argument);
    EXPECT_THROW(DerWriter::Context(-1, {}), std::invalid_argument);
    EXPECT_EQ(DerWriter::Context(30, {}), (Bytes{0xBE, 0x00}));
}

}  // namespace

namespace {

struct IntegerCase {
    // Also becomes part of the test's name, so it must be unique in the suite and hold just
    // letters and digits.
    const char* name;
    Bytes magnitude;
    Bytes der;
};

void PrintTo(const IntegerCase& c, std::ostream* os) { *os << c.name; }

class DerWriterUnsignedInteger : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(DerWriterUnsignedInteger, IsTheShortestPositiveEncoding) {
    EXPECT_EQ(DerWriter::UnsignedInteger(GetParam().magnitude), GetParam().der);
}

// Leading zeros go first, then one 00 is put back if the top bit is set, so 00 FF keeps its zero
// while 00 00 7F loses both. An empty magnitude still needs one content octet and encodes as zero.
INSTANTIATE_TEST_SUITE_P(
    Magnitudes, DerWriterUnsignedInteger,
    ::testing::Values(IntegerCase{"Zero", {0x00, 0x00}, {0x02, 0x01, 0x00}},
                      IntegerCase{"Empty", {}, {0x02, 0x01, 0x00}},
                      IntegerCase{"LeadingZerosDropped", {0x00, 0x00, 0x7F}, {0x02, 0x01, 0x7F}},
                      IntegerCase{"HighBitGetsAZero", {0x80, 0x01}, {0x02, 0x03, 0x00, 0x80, 0x01}},
                      IntegerCase{"ZeroThenHighBit", {0x00, 0xFF}, {0x02, 0x02, 0x00, 0xFF}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
