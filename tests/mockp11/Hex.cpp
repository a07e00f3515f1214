/*
 * Turns bytes into hex text and back, two digits per byte with the high one first, so that
 * ToHex(FromHex(x)) gives x in lower case.
 */
#include "mockp11/Hex.h"

#include <stdexcept>

namespace pvmock {

namespace {

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument(std::string("not a hex digit: '") + c + "'");
}

}  // namespace

std::string ToHex(const void* data, std::size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    if (data == nullptr) return hex;
    const auto* bytes = static_cast<const unsigned char*>(data);
    hex.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // Byte 0x3a gives '3' from the shift and 'a' from the mask.
        hex.push_back(kDigits[bytes[i] >> 4]);
        hex.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return hex;
}

std::string ToHex(const Bytes& bytes) { return ToHex(bytes.data(), bytes.size()); }

Bytes FromHex(const std::string& hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits: " + hex);
    Bytes bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // The even length checked above keeps i + 1 in range; "3a" gives 3 * 16 + 10 = 58.
        bytes.push_back(
            static_cast<unsigned char>(DigitValue(hex[i]) * 16 + DigitValue(hex[i + 1])));
    }
    return bytes;
}

}  // namespace pvmock
