/*
 * Checks a request body against the JSON grammar with one cursor, p_, that only moves forward, and
 * notes where the wanted members stand. Scan starts the pass; Object takes the members one by one,
 * and NextMember sends each value to KeptValue or SkipValue according to its name. The reading
 * methods leave the cursor just after what they accepted, and a false from one of them ends the
 * whole scan. Strings are decoded over their own bytes, so the places found fit only the body as
 * the scan leaves it.
 */
#include "host/RequestScanner.h"

#include <algorithm>
#include <cstring>

namespace {

// The reader that came before accepted a byte order mark in front of the object; so does this.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A byte that stands for itself inside a JSON string. Bytes from 0x80 up are UTF-8 that the
// repair before the scan has already made whole.
bool IsPlainStringByte(char c) {
    // Where char is signed, a byte from 0x80 up is negative and would pass for a control character
    // without the cast.
    return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\';
}

bool IsHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Writes the UTF-8 form of a code point to `out`; its length.
std::size_t Utf8(unsigned long code, char* out) {
    if (code < 0x80) {
        out[0] = static_cast<char>(code);
        return 1;
    }
    // For 0xE9 the two bytes are 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
    if (code < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code >> 6));
        out[1] = static_cast<char>(0x80 | (code & 0x3F));
        return 2;
    }
    if (code < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (code >> 12));
        out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (code & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (code >> 18));
    out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (code & 0x3F));
    return 4;
}

}  // namespace

long RequestScanner::EscapedUnit(const char* p, const char* end) {
    // The length is tested before any byte is read. The -1 lies outside both surrogate ranges, so
    // callers can pass the result straight to those tests.
    if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
    long unit = 0;
    for (int i = 2; i < 6; ++i) {
        const char c = p[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

std::optional<std::vector<RequestScanner::Member>> RequestScanner::Scan(
    std::string& body, std::span<const std::string_view> names) {
    RequestScanner scanner(body);
    std::vector<Member> members;
    // A body refused halfway may already have some of its strings decoded.
    if (!scanner.Object(names, members)) return std::nullopt;
    return members;
}

bool RequestScanner::Object(std::span<const std::string_view> names, std::vector<Member>& members) {
    if (std::string_view(p_, end_ - p_).starts_with(kByteOrderMark)) p_ += kByteOrderMark.size();
    SkipSpace();
    if (!Take('{')) return false;
    SkipSpace();
    // The empty object is settled here because every round of the loop demands a name; that is
    // also what refuses {"a":1,}.
    if (!Take('}')) {
        do {
            if (!NextMember(names, members)) return false;
        } while (Take(','));
        if (!Take('}')) return false;
    }
    SkipSpace();
    return p_ == end_;
}

bool RequestScanner::NextMember(std::span<const std::string_view> names,
                                std::vector<Member>& members) {
    std::string_view name;
    if (!MemberName(&name)) return false;
    const auto wanted = std::find(names.begin(), names.end(), name);
    if (wanted == names.end()) {
        if (!SkipValue()) return false;
    } else {
        const std::size_t index = wanted - names.begin();
        auto member = std::find_if(members.begin(), members.end(),
                                   [&](const Member& m) { return m.name == index; });
        // A repeated name finds its earlier entry, whose value is then overwritten. The insertion
        // may move the vector's storage, so its returned iterator must be used.
        if (member == members.end()) member = members.insert(member, Member{index, {}});
        if (!KeptValue(member->value)) return false;
    }
    SkipSpace();
    return true;
}

bool RequestScanner::KeptValue(Value& value) {
    SkipSpace();
    if (p_ != end_ && *p_ == '"') {
        std::string_view text;
        if (!String(&text)) return false;
        // In {"PAN":"x"} the text is at 8 with length 1, the quotes left out.
        value = {static_cast<std::size_t>(text.data() - begin_), text.size(), true, false};
        return true;
    }
    char* const start = p_;
    if (!SkipValue()) return false;
    const std::string_view json(start, p_ - start);
    const bool isNull = json == "null";
    value = {static_cast<std::size_t>(start - begin_), isNull ? 0 : json.size(), false, isNull};
    return true;
}

// In [1,{"a":2}] the stack gains false at the bracket and true at the brace; the 2 completes the
// object, and that completes the array.
bool RequestScanner::SkipValue() {
    // For each open container, whether it is an object.
    std::vector<bool> open;
    for (;;) {
        SkipSpace();
        if (p_ == end_) return false;
        if (*p_ == '{' || *p_ == '[') {
            const bool object = *p_ == '{';
            ++p_;
            SkipSpace();
            if (!Take(object ? '}' : ']')) {
                open.push_back(object);
                // The name and colon are consumed here, so that the next round always starts at a
                // value.
                if (object && !MemberName(nullptr)) return false;
                continue;
            }
        } else if (!Scalar()) {
            return false;
        }
        // A value is complete: close the containers it completes, then go on to the next item.
        for (;;) {
            // Returning before any space is skipped keeps trailing blanks out of the text that
            // KeptValue measures.
            if (open.empty()) return true;
            SkipSpace();
            if (Take(open.back() ? '}' : ']')) {
                open.pop_back();
                continue;
            }
            if (!Take(',')) return false;
            if (open.back() && !MemberName(nullptr)) return false;
            break;
        }
    }
}

bool RequestScanner::MemberName(std::string_view* decoded) {
    SkipSpace();
    if (!String(decoded)) return false;
    SkipSpace();
    return Take(':');
}

bool RequestScanner::String(std::string_view* decoded) {
    if (!Take('"')) return false;
    const bool decode = decoded != nullptr;
    char* const start = p_;
    // Decoding never lengthens a text, so it is written over the text itself.
    char* out = p_;
    for (;;) {
        char* const run = p_;
        while (p_ != end_ && IsPlainStringByte(*p_)) ++p_;
        // Once an escape has shrunk the text, later runs move left and may overlap themselves,
        // hence memmove.
        if (decode && out != run) std::memmove(out, run, p_ - run);
        out += p_ - run;
        if (p_ == end_) return false;
        if (*p_ == '"') break;
        // A raw control character stops the run too and is refused here.
        if (*p_ != '\\' || !Escape(decode, out)) return false;
    }
    ++p_;
    if (decode) *decoded = std::string_view(start, out - start);
    return true;
}

bool RequestScanner::Escape(bool decode, char*& out) {
    static constexpr std::string_view kEscaped = "\"\\/bfnrt";
    static constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
    if (end_ - p_ < 2) return false;
    // The two tables pair by position: n is at 5 in the first, the newline at 5 in the second.
    if (const std::size_t at = kEscaped.find(p_[1]); at != std::string_view::npos) {
        p_ += 2;
        if (decode) *out = kMeant[at];
        ++out;
        return true;
    }
    long code = EscapedUnit(p_, end_);
    if (code < 0 || IsLowSurrogate(code)) return false;
    p_ += 6;
    if (IsHighSurrogate(code)) {
        const long low = EscapedUnit(p_, end_);
        if (!IsLowSurrogate(low)) return false;
        // D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        p_ += 6;
    }
    char utf8[4];
    const std::size_t length = Utf8(static_cast<unsigned long>(code), utf8);
    // Six bytes of escape give at most three here and twelve give four, so the write never
    // overtakes the reading.
    if (decode) std::memcpy(out, utf8, length);
    out += length;
    return true;
}

bool RequestScanner::Scalar() {
    if (p_ == end_) return false;
    switch (*p_) {
        case '"':
            return String(nullptr);
        case 't':
            return Literal("true");
        case 'f':
            return Literal("false");
        case 'n':
            return Literal("null");
        default:
            return Number();
    }
}

bool RequestScanner::Number() {
    Take('-');
    // After a leading zero no digit is taken: in 01 the 1 is left over, and the caller refuses it.
    if (!Take('0') && !Digits()) return false;
    if (Take('.') && !Digits()) return false;
    if (Take('e') || Take('E')) {
        if (!Take('+')) Take('-');
        if (!Digits()) return false;
    }
    return true;
}

bool RequestScanner::Digits() {
    char* const start = p_;
    while (p_ != end_ && IsDigit(*p_)) ++p_;
    return p_ != start;
}

bool RequestScanner::Literal(std::string_view word) {
    if (!std::string_view(p_, end_ - p_).starts_with(word)) return false;
    p_ += word.size();
    return true;
}

void RequestScanner::SkipSpace() {
    while (p_ != end_ && IsSpace(*p_)) ++p_;
}

bool RequestScanner::Take(char c) {
    // A mismatch leaves the cursor in place, which lets callers try optional signs and
    // alternatives in turn.
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
}
