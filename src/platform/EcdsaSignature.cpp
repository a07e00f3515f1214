/*
 * Splits a raw signature in the middle and encodes each half as an INTEGER: 64 bytes give two
 * numbers of 32 bytes.
 */
#include "platform/EcdsaSignature.h"

#include "platform/DerWriter.h"

std::optional<Bytes> EcdsaSignature::DerFromRaw(const Bytes& raw) {
    if (raw.empty() || raw.size() % 2 != 0) return std::nullopt;
    const auto half = static_cast<std::ptrdiff_t>(raw.size() / 2);
    const Bytes r(raw.begin(), raw.begin() + half);
    const Bytes s(raw.begin() + half, raw.end());
    // Sequence only refers to its items; both temporaries live until this statement ends.
    return DerWriter::Sequence({DerWriter::UnsignedInteger(r), DerWriter::UnsignedInteger(s)});
}
