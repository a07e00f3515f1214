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

// UTF-8 characters, counted by their first bytes.
std::size_t Characters(const std::string& text) {
    std::size_t count = 0;
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// The byte offset at which the last `count` characters of `text` begin.
std::size_t LastCharactersAt(const std::string& text, std::size_t count) {
    std::size_t pos = text.size();
    while (pos > 0 && count > 0) {
        --pos;
        if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) --count;
    }
    return pos;
}

// The first `count` characters of `text`.
std::string FirstCharacters(const std::string& text, std::size_t count) {
    return text.substr(0, LastCharactersAt(text, Characters(text) - count));
}

bool AllDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::string RequesterText::For(const std::string& origin) {
    const std::string shown = Cleaned(origin);
    if (shown.empty()) return "";
    return "Requested by " + (Characters(shown) > kMaxCharacters ? Shortened(shown) : shown);
}

std::string RequesterText::Cleaned(const std::string& origin) {
    std::string shown;
    std::size_t pos = 0;
    while (pos < origin.size()) {
        auto decoded = DecodeAt(origin, pos);
        std::string piece = decoded ? origin.substr(pos, decoded->second) : kReplacement;
        pos += decoded ? decoded->second : 1;
        if (decoded && Hidden(decoded->first)) continue;
        shown += piece;
    }
    return shown;
}

std::string RequesterText::Shortened(const std::string& origin) {
    // A scheme ends at the first slash.
    const std::size_t schemeEnd = origin.find("://");
    const bool schemed = schemeEnd != std::string::npos && origin.find_first_of("/?#") > schemeEnd;
    const std::string scheme = schemed ? origin.substr(0, schemeEnd + 3) : "";
    const std::string rest = origin.substr(scheme.size());
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    // After the host, ":" and digits; the colons of an IPv6 address are inside its brackets.
    std::size_t colon = authority.rfind(':');
    const std::size_t bracket = authority.rfind(']');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket) ||
        !AllDigits(authority.substr(colon + 1)))
        colon = authority.size();
    const std::string host = authority.substr(0, colon);
    const std::string port = authority.substr(colon);
    const std::string after = authority.size() < rest.size() ? kEllipsis : "";
    if (Characters(scheme + host + port + after) <= kMaxCharacters)
        return scheme + host + port + after;
    const std::size_t fixed = Characters(scheme + port + after) + 1;
    // Not an origin at all: its start is all that can be shown.
    if (fixed >= kMaxCharacters) return FirstCharacters(origin, kMaxCharacters) + kEllipsis;
    return scheme + kEllipsis + HostEnd(host, kMaxCharacters - fixed) + port + after;
}

std::string RequesterText::HostEnd(const std::string& host, std::size_t budget) {
    for (std::size_t dot = host.find('.'); dot != std::string::npos;
         dot = host.find('.', dot + 1)) {
        const std::string end = host.substr(dot + 1);
        if (end.find('.') == std::string::npos) break;
        if (Characters(end) <= budget) return end;
    }
    return host.substr(LastCharactersAt(host, budget));
}
