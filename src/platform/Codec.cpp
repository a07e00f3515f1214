/*
 * Turns bytes into Base64 or hexadecimal text, and Base64 text back into bytes. Both Base64
 * directions pass groups of three bytes and four symbols through a 24-bit number and share one
 * alphabet, from which the decoding table is built at compile time. Decoding first drops blanks
 * and line breaks, then sets the padding apart, so an equals sign left among the symbols is
 * refused.
 */
#include "platform/Codec.h"

#include <array>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr signed char kNotBase64 = -1;

constexpr std::array<signed char, 256> MakeDecodeTable() {
    std::array<signed char, 256> table{};
    // Zero is the value of 'A', so the unused entries need a mark of their own.
    table.fill(kNotBase64);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}

constexpr std::array<signed char, 256> kDecodeTable = MakeDecodeTable();

// Texts pasted from mail or wrapped by other encoders carry line breaks and blanks.
bool IsIgnorable(char c) { return c == '\r' || c == '\n' || c == ' '; }

std::string WithoutIgnorable(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
        if (!IsIgnorable(c)) compact.push_back(c);
    }
    return compact;
}

// Counts two at most: of "====" the other two reach the decoding table as symbols and are refused.
size_t PaddingCount(const std::string& compact) {
    size_t padding = 0;
    while (padding < 2 && padding < compact.size() &&
           compact[compact.size() - 1 - padding] == '=') {
        ++padding;
    }
    return padding;
}

}  // namespace

std::string Codec::Base64Encode(const unsigned char* data, size_t size) {
    std::string text;
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    text.reserve((size + 2) / 3 * 4);
    for (size_t i = 0; i < size; i += 3) {
        const size_t left = size - i;
        // Missing bytes count as zero: the single byte 0x4D gives 0x4D0000, whose first two
        // symbols are 19 and 16, hence "TQ==".
        const unsigned group =
            (data[i] << 16) | (left > 1 ? data[i + 1] << 8 : 0) | (left > 2 ? data[i + 2] : 0);
        text.push_back(kAlphabet[(group >> 18) & 0x3F]);
        text.push_back(kAlphabet[(group >> 12) & 0x3F]);
        text.push_back(left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=');
        text.push_back(left > 2 ? kAlphabet[group & 0x3F] : '=');
    }
    return text;
}

std::optional<Bytes> Codec::Base64Decode(std::string_view text) {
    const std::string compact = WithoutIgnorable(text);
    if (compact.size() % 4 != 0) return std::nullopt;
    const size_t padding = PaddingCount(compact);
    const size_t symbols = compact.size() - padding;
    Bytes data;
    data.reserve(symbols * 3 / 4);
    unsigned group = 0;
    for (size_t i = 0; i < symbols; ++i) {
        // Without the cast, a char above 0x7F could be negative and index before the table.
        const signed char value = kDecodeTable[static_cast<unsigned char>(compact[i])];
        if (value == kNotBase64) return std::nullopt;
        group = (group << 6) | static_cast<unsigned>(value);
        if (i % 4 == 3) {
            data.push_back(static_cast<unsigned char>(group >> 16));
            data.push_back(static_cast<unsigned char>(group >> 8));
            data.push_back(static_cast<unsigned char>(group));
            // The padding checks after the loop must see only the bits of an unfinished group.
            group = 0;
        }
    }
    // Leftover bits must be zero: otherwise two different texts would decode to the same bytes.
    if (padding == 2) {
        if ((group & 0x0F) != 0) return std::nullopt;
        // Two symbols carry 12 bits, 8 of them data: "TQ" is 19 * 64 + 16 = 1232, and 1232 >> 4 =
        // 0x4D.
        data.push_back(static_cast<unsigned char>(group >> 4));
    }
    if (padding == 1) {
        if ((group & 0x03) != 0) return std::nullopt;
        // Three symbols carry 18 bits, 16 of them data; each cast keeps the low 8 bits after the
        // shift.
        data.push_back(static_cast<unsigned char>(group >> 10));
        data.push_back(static_cast<unsigned char>(group >> 2));
    }
    return data;
}

std::string Codec::HexEncode(const unsigned char* data, size_t size) {
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text.push_back(kHexDigits[data[i] >> 4]);
        text.push_back(kHexDigits[data[i] & 0x0F]);
    }
    return text;
}
