#include "host/RequestParser.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";
constexpr const char* kReplacementEscape = "\\ufffd";

// Length of the well-formed UTF-8 sequence at p, or 0 when the byte there starts none.
std::size_t SequenceLength(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = *p;
    if (c < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;  // the surrogates have no encoding of their own
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return length;
}

// The code unit of a \uXXXX escape at p (pointing at the backslash), or -1.
long EscapedUnit(const unsigned char* p, const unsigned char* end) {
    if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
    long unit = 0;
    for (int i = 2; i < 6; ++i) {
        const unsigned char c = p[i];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

bool IsHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Copies `in` to `out` with the repairs; with no `out`, only tells whether any is needed.
bool Repair(const std::string& in, std::string* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const auto* const end = p + in.size();
    bool inString = false;
    bool repaired = false;
    while (p != end) {
        const std::size_t length = SequenceLength(p, end);
        if (length == 0) {
            if (!out) return true;
            repaired = true;
            out->append(kReplacement);
            ++p;
            continue;
        }
        std::size_t take = length;
        if (*p == '"') {
            inString = !inString;
        } else if (inString && *p == '\\' && p + 1 != end) {
            const long unit = EscapedUnit(p, end);
            if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(p + 6, end))) {
                take = 12;
            } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
                if (!out) return true;
                repaired = true;
                out->append(kReplacementEscape);
                p += 6;
                continue;
            } else {
                take = 2;  // the escaped character, a quote perhaps, is not the string's end
            }
        }
        if (out) out->append(reinterpret_cast<const char*>(p), take);
        p += take;
    }
    return repaired;
}

// Builds the request from the parser's events, as the library's own reader would, except that
// a value nested deeper than the limit, or a member beyond the limit of its object, is passed
// over instead of kept; the request's "nonce" is kept wherever it stands.
class LimitedReader : public nlohmann::json_sax<Json> {
  public:
    Json root;
    bool tooDeep = false;
    bool tooManyMembers = false;
    bool failed = false;

    bool null() override { return Add(nullptr); }
    bool boolean(bool value) override { return Add(value); }
    bool number_integer(number_integer_t value) override { return Add(value); }
    bool number_unsigned(number_unsigned_t value) override { return Add(value); }
    bool number_float(number_float_t value, const string_t&) override { return Add(value); }
    bool string(string_t& value) override { return Add(std::move(value)); }
    bool binary(binary_t& value) override { return Add(Json::binary(std::move(value))); }

    bool start_object(std::size_t) override { return Open(Json::object()); }
    bool start_array(std::size_t) override { return Open(Json::array()); }
    bool end_object() override { return Close(); }
    bool end_array() override { return Close(); }

    bool key(string_t& name) override {
        if (skipping_ > 0) return true;
        std::size_t& members = members_.back();
        const bool isNonce = open_.size() == 1 && name == "nonce";
        if (++members > RequestParser::kMaxMembers && !isNonce) {
            tooManyMembers = true;
            skipNext_ = true;
            return true;
        }
        key_ = std::move(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        failed = true;
        return false;
    }

  private:
    // Where the next value goes: the root, the end of the open array, or the open object's
    // member named by the last key. Null while it is passed over.
    Json* Place() {
        if (skipping_ > 0) return nullptr;
        if (skipNext_) {
            skipNext_ = false;
            return nullptr;
        }
        if (open_.empty()) return &root;
        Json& container = *open_.back();
        if (container.is_array()) {
            container.push_back(nullptr);
            return &container.back();
        }
        return &container[std::move(key_)];
    }

    bool Add(Json value) {
        if (Json* place = Place()) *place = std::move(value);
        return true;
    }

    bool Open(Json container) {
        if (skipping_ == 0 && open_.size() >= RequestParser::kMaxDepth) {
            tooDeep = true;
            skipNext_ = true;
        }
        Json* place = Place();
        if (!place) {
            ++skipping_;
            return true;
        }
        *place = std::move(container);
        open_.push_back(place);
        members_.push_back(0);
        return true;
    }

    bool Close() {
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        open_.pop_back();
        members_.pop_back();
        return true;
    }

    std::vector<Json*> open_;
    std::vector<std::size_t> members_;
    std::string key_;
    std::size_t skipping_ = 0;
    bool skipNext_ = false;
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Printable ASCII other than the quote and the backslash: inside a JSON string such a byte
// stands for itself, and a dump writes it back unchanged.
bool IsPlainTextByte(char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

struct Span {
    std::size_t at = 0, length = 0;
};

// The texts of a body that is a flat object of plain strings, where they stand in the body.
std::optional<std::vector<std::pair<Span, Span>>> FlatTextMembers(const std::string& body) {
    const char* const begin = body.data();
    const char* p = begin;
    const char* const end = p + body.size();
    auto skipSpace = [&] {
        while (p != end && IsJsonSpace(*p)) ++p;
    };
    auto take = [&](char c) {
        skipSpace();
        if (p == end || *p != c) return false;
        ++p;
        return true;
    };
    auto readText = [&](Span& text) {
        if (!take('"')) return false;
        const char* const start = p;
        while (p != end && IsPlainTextByte(*p)) ++p;
        if (p == end || *p != '"') return false;
        text = {static_cast<std::size_t>(start - begin), static_cast<std::size_t>(p - start)};
        ++p;
        return true;
    };
    std::vector<std::pair<Span, Span>> members;
    if (!take('{')) return std::nullopt;
    if (!take('}')) {
        for (;;) {
            Span name, value;
            if (members.size() == RequestParser::kMaxMembers || !readText(name) || !take(':') ||
                !readText(value))
                return std::nullopt;
            members.emplace_back(name, value);
            if (take('}')) break;
            if (!take(',')) return std::nullopt;
        }
    }
    skipSpace();
    if (p != end) return std::nullopt;
    return members;
}

// Requests are flat objects of plain strings, and such a body is read straight into the
// object: the general reader holds every string twice more while reading it, which for a
// request near the browser's limit costs several times the request in memory and most of the
// time spent on it. The largest text becomes its member's value in the body's own buffer. Any
// other body (escapes, non-ASCII text, numbers, nesting, many members, bad syntax) gives no
// value here and is left to the general reader, so the result never differs.
std::optional<Json> ParseFlatTextObject(std::string& body) {
    auto members = FlatTextMembers(body);
    if (!members) return std::nullopt;
    auto text = [&](Span span) { return body.substr(span.at, span.length); };
    std::vector<std::string> names;
    for (const auto& member : *members) names.push_back(text(member.first));
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    const bool unique = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    auto largest = std::max_element(members->begin(), members->end(), [](auto& a, auto& b) {
        return a.second.length < b.second.length;
    });
    Json object = Json::object();
    for (std::size_t i = 0; i < members->size(); ++i) {
        const bool inPlace = unique && members->begin() + i == largest;
        object[names[i]] = inPlace ? std::string() : text((*members)[i].second);
    }
    if (unique && largest != members->end()) {
        const Span value = largest->second;
        std::string taken = std::move(body);
        taken.resize(value.at + value.length);
        taken.erase(0, value.at);
        object[names[largest - members->begin()]] = std::move(taken);
    }
    return object;
}

}  // namespace

void RequestParser::RepairText(std::string& body) {
    if (!Repair(body, nullptr)) return;
    std::string repaired;
    repaired.reserve(body.size() + body.size() / 8 + 16);
    Repair(body, &repaired);
    body = std::move(repaired);
}

RequestParser::Result RequestParser::Parse(std::string body) {
    Result result;
    RepairText(body);
    if (std::optional<Json> flat = ParseFlatTextObject(body)) {
        result.request = std::move(*flat);
        return result;
    }
    LimitedReader reader;
    Json::sax_parse(body, &reader);
    if (reader.failed || !reader.root.is_object()) return result;
    result.request = std::move(reader.root);
    if (reader.tooDeep)
        result.refusal = "Request nests deeper than " + std::to_string(kMaxDepth) +
                         " levels; it was not served.";
    else if (reader.tooManyMembers)
        result.refusal = "Request has an object of more than " + std::to_string(kMaxMembers) +
                         " members; it was not served.";
    return result;
}
