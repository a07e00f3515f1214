#include "host/RequestParser.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "host/RequestScanner.h"

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";
constexpr const char* kReplacementEscape = "\\ufffd";

long EscapedUnit(const unsigned char* p, const unsigned char* end) {
    return RequestScanner::EscapedUnit(reinterpret_cast<const char*>(p),
                                       reinterpret_cast<const char*>(end));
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
        const std::size_t length = RequestParser::SequenceLength(p, end);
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

// A page's name is shown to the user: it is never made up from a value of another kind.
bool Counts(const RequestScanner::Member& member) {
    return member.value.isString || RequestParser::kReadMembers[member.name] != "origin";
}

// The request object from the kept members. The largest text is trimmed in the body's own
// buffer when it is most of it; otherwise every text is copied and the body let go, so that a
// small text never keeps a large buffer alive through the action.
Json Request(std::vector<RequestScanner::Member> members, std::string body) {
    std::erase_if(members, [](const auto& member) { return !Counts(member); });
    auto largest = std::max_element(members.begin(), members.end(), [](auto& a, auto& b) {
        return a.value.length < b.value.length;
    });
    const bool inPlace = largest != members.end() && largest->value.length >= body.capacity() / 2;
    Json request = Json::object();
    for (auto member = members.begin(); member != members.end(); ++member) {
        const RequestScanner::Value& value = member->value;
        Json& place = request[std::string(RequestParser::kReadMembers[member->name])];
        if (!value.isNull && !(inPlace && member == largest))
            place = body.substr(value.at, value.length);
    }
    if (inPlace) {
        const RequestScanner::Value value = largest->value;
        std::string taken = std::move(body);
        taken.resize(value.at + value.length);
        taken.erase(0, value.at);
        request[std::string(RequestParser::kReadMembers[largest->name])] = std::move(taken);
    }
    return request;
}

}  // namespace

std::size_t RequestParser::SequenceLength(const unsigned char* p, const unsigned char* end) {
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

void RequestParser::RepairText(std::string& body) {
    if (!Repair(body, nullptr)) return;
    std::string repaired;
    repaired.reserve(body.size() + body.size() / 8 + 16);
    Repair(body, &repaired);
    body = std::move(repaired);
}

Json RequestParser::Parse(std::string body) {
    RepairText(body);
    std::optional<std::vector<RequestScanner::Member>> members =
        RequestScanner::Scan(body, kReadMembers);
    if (!members) return Json::object();
    return Request(std::move(*members), std::move(body));
}
