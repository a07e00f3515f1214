#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pvmock {

using Bytes = std::vector<unsigned char>;

// Lower-case hexadecimal; a null pointer gives an empty text.
std::string ToHex(const void* data, std::size_t length);
std::string ToHex(const Bytes& bytes);

// Throws std::invalid_argument for an odd length or a character that is not a hex digit.
Bytes FromHex(const std::string& hex);

}  // namespace pvmock
