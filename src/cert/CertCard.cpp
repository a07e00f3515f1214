/*
 * Turns the HTML of a card into one line of plain text. PlainText makes a single pass that writes
 * a comma for each tag and has Decode replace the character references, with AppendUtf8 encoding
 * the numeric ones; Tidy then folds the surplus commas and blanks this leaves. FromHtml keeps both
 * forms side by side in one card.
 */
#include "cert/CertCard.h"

#include <cstdint>
#include <cstdlib>

namespace {

// The UTF-8 bytes of a code point.
void AppendUtf8(std::string& out, std::uint32_t c) {
    // The lead byte tells the length and each later byte carries six bits: 0x20AC becomes E2 82
    // AC.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The character a reference such as "amp" or "#39" stands for; false for one this list does not
// know, which is then kept as written.
bool Decode(const std::string& name, std::string& out) {
    static const struct {
        const char* name;
        const char* text;
    } kNamed[] = {{"amp", "&"},   {"lt", "<"},   {"gt", ">"},
                  {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
    for (const auto& entry : kNamed) {
        if (name == entry.name) {
            out += entry.text;
            return true;
        }
    }
    if (name.size() < 2 || name[0] != '#') return false;
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    char* end = nullptr;
    const unsigned long code = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
    // Trailing characters that are not digits leave `end` short of the terminator. A number too
    // large for strtoul comes back as its maximum, so the range test refuses that too.
    if (*end != '\0' || code == 0 || code > 0x10FFFF) return false;
    AppendUtf8(out, static_cast<std::uint32_t>(code));
    return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Blanks folded to one, no empty parentheses, and no separator left empty, doubled or at
// either end.
std::string Tidy(const std::string& raw) {
    std::string text;
    for (char c : raw) {
        if (IsBlank(c)) {
            if (!text.empty() && text.back() != ' ') text += ' ';
            continue;
        }
        // Blanks before a comma go first, so that "A , , B" meets the comma already written and
        // keeps just one.
        if (c == ',') {
            while (!text.empty() && text.back() == ' ') text.pop_back();
            if (text.empty() || text.back() == ',') continue;
        }
        // An empty pair says nothing: "()" where a card has no e-mail address.
        const size_t open = text.find_last_not_of(' ');
        // Erasing from the parenthesis also drops blanks inside the pair: "Name ( )" becomes
        // "Name".
        if (c == ')' && open != std::string::npos && text[open] == '(') {
            text.erase(open);
            while (!text.empty() && text.back() == ' ') text.pop_back();
            continue;
        }
        // The space after a comma is written only once more text follows.
        if (!text.empty() && text.back() == ',') text += ' ';
        text += c;
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == ',')) text.pop_back();
    return text;
}

}  // namespace

CertCard CertCard::FromHtml(std::string html) {
    CertCard card;
    // The text must be taken before the string is moved from.
    card.text = PlainText(html);
    card.html = std::move(html);
    return card;
}

std::string CertCard::PlainText(const std::string& html) {
    std::string raw;
    for (size_t i = 0; i < html.size(); ++i) {
        const char c = html[i];
        if (c == '<') {
            const size_t close = html.find('>', i);
            // A tag that is never closed ends the text there.
            if (close == std::string::npos) break;
            // "<b>A</b><br>B" gives ",A,,B", which Tidy turns into "A, B".
            raw += ',';
            i = close;
        } else if (c == '&') {
            const size_t semi = html.find(';', i);
            // The limit allows names of up to nine characters, enough for "#x10FFFF", and keeps a
            // bare ampersand from pairing with a distant semicolon.
            if (semi != std::string::npos && semi - i <= 10 &&
                Decode(html.substr(i + 1, semi - i - 1), raw)) {
                i = semi;
                continue;
            }
            raw += c;
        } else {
            raw += c;
        }
    }
    return Tidy(raw);
}
