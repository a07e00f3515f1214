#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Bytes.h"

// Base64 (standard alphabet, padded, on one line) and hexadecimal (upper case) codecs.
class Codec {
  public:
    static std::string Base64Encode(const unsigned char* data, size_t size);
    static std::string Base64Encode(const Bytes& data) {
        return Base64Encode(data.data(), data.size());
    }
    // Strict: any character outside the alphabet (line breaks excepted) or a wrong length
    // gives no result, so a garbled text is never mistaken for data.
    static std::optional<Bytes> Base64Decode(std::string_view text);
    static std::string HexEncode(const unsigned char* data, size_t size);
    static std::string HexEncode(const Bytes& data) { return HexEncode(data.data(), data.size()); }
};
