/*
 * Checks Codec's Base64 in both directions and its hex output. Known pairs fix the alphabet and
 * the padding, round trips cover longer data, and a table of malformed texts shows how strict
 * decoding is: it skips spaces and line breaks but gives nullopt for other deviations in the
 * table.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/Codec.h"

namespace {

struct Base64Vector {
    std::string plain;
    std::string encoded;
};

// The quotes keep the empty string visible in the output.
void PrintTo(const Base64Vector& c, std::ostream* os) { *os << '"' << c.plain << '"'; }

// RFC 4648, section 10.
class CodecBase64Vectors : public ::testing::TestWithParam<Base64Vector> {};

TEST_P(CodecBase64Vectors, EncodesToTheStandardText) {
    EXPECT_EQ(Codec::Base64Encode(BytesOf(GetParam().plain)), GetParam().encoded);
}

TEST_P(CodecBase64Vectors, DecodesBackToThePlainBytes) {
    EXPECT_EQ(Codec::Base64Decode(GetParam().encoded), BytesOf(GetParam().plain));
}

INSTANTIATE_TEST_SUITE_P(CodecRfc4648, CodecBase64Vectors,
                         ::testing::Values(Base64Vector{"", ""}, Base64Vector{"f", "Zg=="},
                                           Base64Vector{"fo", "Zm8="}, Base64Vector{"foo", "Zm9v"},
                                           Base64Vector{"foob", "Zm9vYg=="},
                                           Base64Vector{"fooba", "Zm9vYmE="},
                                           Base64Vector{"foobar", "Zm9vYmFy"}));

TEST(CodecBase64, UsesPlusAndSlashAndNoLineBreaksForLongData) {
    Bytes data;
    // Repeats FB to FF, whose high bits produce the last two digits of the alphabet: FB FC FD
    // encodes as "+/z9". 300 bytes are 100 whole groups, so 400 characters without padding.
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<unsigned char>(0xFB + i % 5));
    const std::string text = Codec::Base64Encode(data);
    EXPECT_EQ(text.size(), 400u);
    EXPECT_EQ(text.find_first_of("\r\n -_"), std::string::npos);
    EXPECT_NE(text.find('+'), std::string::npos);
    EXPECT_NE(text.find('/'), std::string::npos);
    EXPECT_EQ(Codec::Base64Decode(text), data);
}

TEST(CodecBase64, RoundTripsEveryByteValue) {
    Bytes data;
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<unsigned char>(i));
    // 37 leaves a remainder of 1 when divided by 3, so the sizes 0, 37, 74 and on go through all
    // three padding forms.
    for (size_t size = 0; size <= data.size(); size += 37) {
        Bytes part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_EQ(Codec::Base64Decode(Codec::Base64Encode(part)), part) << size;
    }
}

TEST(CodecBase64, ToleratesLineBreaksAndBlanks) {
    EXPECT_EQ(Codec::Base64Decode("Zm9v\r\nYmFy\n"), BytesOf("foobar"));
    // Blanks are skipped even between the two padding signs.
    EXPECT_EQ(Codec::Base64Decode(" Zm9v Yg= =\n"), BytesOf("foob"));
}

class CodecBase64Rejects : public ::testing::TestWithParam<std::string> {};

TEST_P(CodecBase64Rejects, GivesNoResult) {
    // nullopt is distinct from the empty Bytes that an empty text decodes to.
    EXPECT_EQ(Codec::Base64Decode(GetParam()), std::nullopt) << GetParam();
}

// "Zh==" and "Zm9=" have the right shape but leave bits set that no byte uses; "Zg==" and "Zm8="
// are the accepted spellings. The last text needs its explicit length because it contains a zero
// byte.
INSTANTIATE_TEST_SUITE_P(CodecBadTexts, CodecBase64Rejects,
                         ::testing::Values("Zm9", "Zm9vY", "Zm9v!mFy", "Zm9v\tYmFy", "Zm-v", "Zm_v",
                                           "Z===", "====", "Zg=a", "Zm=v",
                                           "Zg==Zg==", "Zh==", "Zm9=", std::string("Zm\0v", 4)));

TEST(CodecHex, WritesUpperCaseDigitsTwoPerByte) {
    const Bytes data{0x00, 0x0F, 0xA5, 0xFF, 0x10};
    EXPECT_EQ(Codec::HexEncode(data), "000FA5FF10");
    EXPECT_EQ(Codec::HexEncode(Bytes{}), "");
}

}  // namespace
