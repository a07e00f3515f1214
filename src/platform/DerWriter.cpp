/*
 * Assembles DER values from the inside out: each call returns finished bytes, which the caller can
 * pass as an item of the next. Encode serves constructed and primitive values alike and sums the
 * item sizes first, because the length stands before the content. Object identifiers and integers
 * prepare their content octets and then go through Tlv. Bad input to Oid or Context throws
 * std::invalid_argument.
 */
#include "platform/DerWriter.h"

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

constexpr unsigned char kSequenceTag = 0x30;
constexpr unsigned char kSetTag = 0x31;
constexpr unsigned char kContextConstructed = 0xA0;
constexpr unsigned char kIntegerTag = 0x02;
constexpr unsigned char kNullTag = 0x05;
constexpr unsigned char kOctetStringTag = 0x04;
constexpr unsigned char kOidTag = 0x06;
// The tag number has five bits in the tag octet, and 31 there announces a tag of several octets.
constexpr int kHighestLowTagNumber = 30;
// A tag octet and the longest length this writer produces.
constexpr size_t kMaxHeaderBytes = 1 + 1 + sizeof(size_t);

// A length below 128 is its own octet; otherwise 0x80 plus the number of length octets comes
// first. 127 gives 7F, 128 gives 81 80 and 300 gives 82 01 2C.
void AppendLength(Bytes& out, size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
        return;
    }
    Bytes octets;
    for (size_t rest = length; rest != 0; rest >>= 8) {
        octets.insert(octets.begin(), static_cast<unsigned char>(rest & 0xFF));
    }
    out.push_back(static_cast<unsigned char>(0x80 | octets.size()));
    out.insert(out.end(), octets.begin(), octets.end());
}

// Each octet holds seven bits, the highest group first, and all but the last have the high bit
// set: 840 = 6 * 128 + 72 gives 86 48.
void AppendBase128(Bytes& out, std::uint64_t arc) {
    Bytes groups{static_cast<unsigned char>(arc & 0x7F)};
    for (arc >>= 7; arc != 0; arc >>= 7) {
        groups.insert(groups.begin(), static_cast<unsigned char>(0x80 | (arc & 0x7F)));
    }
    out.insert(out.end(), groups.begin(), groups.end());
}

size_t TotalSize(DerWriter::Parts parts) {
    size_t total = 0;
    for (const DerWriter::Part& part : parts) total += part.bytes().size();
    return total;
}

void AppendParts(Bytes& out, DerWriter::Parts parts) {
    for (const DerWriter::Part& part : parts)
        out.insert(out.end(), part.bytes().begin(), part.bytes().end());
}

Bytes Encode(unsigned char tag, DerWriter::Parts items) {
    const size_t length = TotalSize(items);
    Bytes out;
    // With room for header and content reserved at once, the buffer does not grow and the content
    // is copied only once.
    out.reserve(kMaxHeaderBytes + length);
    out.push_back(tag);
    AppendLength(out, length);
    AppendParts(out, items);
    return out;
}

// Accepts decimal numbers separated by single dots. For an unsigned number from_chars takes no
// sign or blank and reports a value beyond 64 bits, so these throw, as do an empty text and a
// trailing dot, where it finds no digits.
std::vector<std::uint64_t> ParseArcs(const std::string& dotted) {
    std::vector<std::uint64_t> arcs;
    const char* cursor = dotted.data();
    const char* const end = dotted.data() + dotted.size();
    while (true) {
        std::uint64_t arc = 0;
        auto [next, error] = std::from_chars(cursor, end, arc);
        if (error != std::errc() || next == cursor) {
            throw std::invalid_argument("Malformed object identifier: " + dotted);
        }
        arcs.push_back(arc);
        if (next == end) return arcs;
        if (*next != '.') throw std::invalid_argument("Malformed object identifier: " + dotted);
        cursor = next + 1;
    }
}

}  // namespace

Bytes DerWriter::Tlv(unsigned char tag, const Bytes& content) { return Encode(tag, {content}); }

Bytes DerWriter::Concat(Parts parts) {
    Bytes out;
    out.reserve(TotalSize(parts));
    AppendParts(out, parts);
    return out;
}

Bytes DerWriter::Sequence(Parts items) { return Encode(kSequenceTag, items); }

// The items stay in the order given: the callers already pass them in DER order, and the
// same attribute bytes must come out identically under a SET and under an IMPLICIT [0].
Bytes DerWriter::Set(Parts items) { return Encode(kSetTag, items); }

Bytes DerWriter::Context(int n, Parts items) {
    if (n < 0 || n > kHighestLowTagNumber) {
        throw std::invalid_argument("Context tag number out of range: " + std::to_string(n));
    }
    // The number goes into the low five bits: [0] gives A0 and [3] gives A3.
    return Encode(static_cast<unsigned char>(kContextConstructed | n), items);
}

Bytes DerWriter::Oid(const std::string& dotted) {
    const std::vector<std::uint64_t> arcs = ParseArcs(dotted);
    // The first two arcs share one number, 40 * first + second. Under 0 and 1 the second must stay
    // below 40, or two identifiers would get the same encoding. The last test keeps the sum within
    // 64 bits, as 40 * first is at most 80.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) ||
        arcs[1] > UINT64_MAX - 80) {
        throw std::invalid_argument("Malformed object identifier: " + dotted);
    }
    Bytes content;
    // For 1.2.840 this number is 42, so the content becomes 2A 86 48.
    AppendBase128(content, arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) AppendBase128(content, arcs[i]);
    return Tlv(kOidTag, content);
}

// 5 gives 02 01 05, and 200 gives 02 02 00 C8.
Bytes DerWriter::SmallInteger(unsigned char value) {
    // A set high bit would read as a negative number without the leading zero octet.
    if (value & 0x80) return Tlv(kIntegerTag, Bytes{0x00, value});
    return Tlv(kIntegerTag, Bytes{value});
}

// DER wants the shortest form: 00 00 80 becomes 02 02 00 80, and an empty or all-zero magnitude
// becomes 02 01 00.
Bytes DerWriter::UnsignedInteger(const Bytes& magnitude) {
    auto first = magnitude.begin();
    while (first != magnitude.end() && *first == 0) ++first;
    Bytes content;
    content.reserve(static_cast<size_t>(magnitude.end() - first) + 1);
    // Zero is one zero octet; a set high bit needs one in front to stay positive.
    if (first == magnitude.end() || (*first & 0x80)) content.push_back(0x00);
    content.insert(content.end(), first, magnitude.end());
    return Tlv(kIntegerTag, content);
}

Bytes DerWriter::Null() { return Tlv(kNullTag, Bytes{}); }

Bytes DerWriter::OctetString(const Bytes& content) { return Tlv(kOctetStringTag, content); }
