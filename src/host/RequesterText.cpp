#include "host/RequesterText.h"

#include <cstdint>
#include <optional>

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";
constexpr const char* kEllipsis = "\xE2\x80\xA6";

// One UTF-8 sequence at `pos`: the code point and its length; nothing for a bad sequence.
std::optional<std::pair<std::uint32_t, std::size_t>> DecodeAt(const std::string& text,
                                                              std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) return std::make_pair(std::uint32_t{lead}, std::size_t{1});
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (pos + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        code = (code << 6) | (next & 0x3F);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    return std::make_pair(code, length);
}

// Characters that would make the line say something else than the origin: controls, and the
// marks that reorder or hide the text around them.
bool Hidden(std::uint32_t code) {
    return code < 0x20 || (code >= 0x7F && code < 0xA0) || code == 0xAD ||
           (code >= 0x200B && code <= 0x200F) || (code >= 0x2028 && code <= 0x202E) ||
           (code >= 0x2060 && code <= 0x2069) || code == 0xFEFF;
}

}  // namespace

std::string RequesterText::For(const std::string& origin) {
    std::string shown;
    std::size_t characters = 0;
    std::size_t pos = 0;
    while (pos < origin.size()) {
        auto decoded = DecodeAt(origin, pos);
        std::string piece = decoded ? origin.substr(pos, decoded->second) : kReplacement;
        pos += decoded ? decoded->second : 1;
        if (decoded && Hidden(decoded->first)) continue;
        if (characters == kMaxCharacters) {
            shown += kEllipsis;
            break;
        }
        shown += piece;
        ++characters;
    }
    return shown.empty() ? "" : "Requested by " + shown;
}
