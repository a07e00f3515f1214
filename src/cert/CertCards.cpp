/*
 * Builds the cards of the selection list from DER certificates. Make parses all rows and counts
 * their subjects before it builds a card, since a row must know whether another shares its
 * subject. Card has Describe gather the wording once as Pieces, from which Html and Text render
 * the drawn and the spoken form, so the two say the same. The validity tests read the clock at
 * each call, so a card reflects the moment it was made.
 */
#include "cert/CertCards.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <optional>

namespace {

// The card's own tolerance: a certificate is taken as expired one second after its end.
constexpr std::time_t kExpiryGraceSeconds = 1;
constexpr const char* kSmallLine = "<span style='font-size:80%;'>";
constexpr const char* kGap = "&nbsp;&nbsp;&nbsp;";

// The comparison is strict: with an end at second 1000, 1001 still passes and 1002 is the first to
// count as expired.
bool IsExpired(const X509Certificate& cert) {
    return cert.NotAfter() + kExpiryGraceSeconds < std::time(nullptr);
}

bool IsNotYetValid(const X509Certificate& cert) { return cert.NotBefore() > std::time(nullptr); }

// `pattern` must hold exactly one %s and no other conversion. The date replaces those two
// characters, so the buffer always has room for the result and its terminator.
std::string Formatted(const char* pattern, const std::string& date) {
    std::vector<char> text(std::string(pattern).size() + date.size() + 1);
    std::snprintf(text.data(), text.size(), pattern, date.c_str());
    return text.data();
}

// What the card and its text say of one certificate, each piece once.
struct Pieces {
    std::string name, email, organisation;
    // "Valid upto: ", "Expired: " or "Valid from: ", and the date it goes with.
    std::string dateLabel, date;
    bool warn = false;
    std::string key;
    // The other date and the serial number, for rows of one subject.
    std::string otherLabel, otherDate, serial;
    std::string token;
};

Pieces Describe(const X509Certificate& cert, bool distinguish, const std::string& token) {
    Pieces p;
    p.name = cert.SubjectCN();
    p.email = cert.Email();
    p.organisation = cert.SubjectO();
    // A certificate that is not valid yet cannot sign either: it is shown like an expired one,
    // with the date from which it will be.
    const bool early = IsNotYetValid(cert);
    // `early` is settled first and decides the label, the date and the other date alike, so a
    // certificate not yet valid is never labelled as expired.
    p.warn = early || IsExpired(cert);
    p.dateLabel = early ? "Valid from: " : (p.warn ? "Expired: " : "Valid upto: ");
    p.date = early ? cert.ValidFromRfc822() : cert.ValidToRfc822();
    p.key = cert.Key().Text();
    // The other date is whichever one the main line leaves out, so a distinguished card shows
    // both. Without `distinguish` the serial stays empty, and both renderers take that as the sign
    // to leave out the other date too.
    if (distinguish) {
        p.otherLabel = early ? "Valid upto: " : "Valid from: ";
        p.otherDate = early ? cert.ValidToRfc822() : cert.ValidFromRfc822();
        p.serial = cert.SerialHex();
    }
    p.token = token;
    return p;
}

// Values from the certificate and the token name pass through Escaped, while the labels are
// literals and go in as they are. A new piece must be escaped here as well, or a "<" in it would
// be read as markup.
std::string Html(const Pieces& p) {
    const auto esc = [](const std::string& text) { return CertCards::Escaped(text); };
    std::string html = "<div style='font-family:verdana;'><span style='color:blue;'><b>";
    html += esc(p.name) + "</b>";
    if (!p.email.empty()) html += "&nbsp;(" + esc(p.email) + ")";
    html += "</span><br>" + esc(p.organisation) + " <br>";
    html +=
        p.warn ? "<span style='font-size:80%;color:red'><b>" : "<span style='font-size:80%;'><b>";
    html += p.dateLabel + esc(p.date) + "</b></span>";
    html += std::string("<br>") + kSmallLine + esc(p.key);
    if (!p.serial.empty()) {
        html += kGap + p.otherLabel + esc(p.otherDate);
        html += std::string(kGap) + "Serial: " + esc(p.serial);
    }
    html += "</span>";
    if (!p.token.empty())
        html += std::string("<br>") + kSmallLine + "Token: " + esc(p.token) + "</span>";
    return html + "</div><hr>";
}

std::string Text(const Pieces& p) {
    std::string text = p.name;
    if (!p.email.empty()) text += (text.empty() ? "(" : " (") + p.email + ")";
    // Skips empty pieces, so a certificate without an organisation leaves no doubled comma.
    auto add = [&text](const std::string& piece) {
        if (piece.empty()) return;
        if (!text.empty()) text += ", ";
        text += piece;
    };
    add(p.organisation);
    add(p.dateLabel + p.date);
    add(p.key);
    if (!p.serial.empty()) {
        add(p.otherLabel + p.otherDate);
        add("Serial: " + p.serial);
    }
    if (!p.token.empty()) add("Token: " + p.token);
    return text;
}

// Stands in for a row whose certificate could not be parsed, so that the cards still match the
// rows by index. `valid` is cleared by hand because the notice stays empty here.
CertCard Unreadable(const std::string& error) {
    CertCard card;
    card.html = "PVHostError: " + CertCards::Escaped(error);
    card.text = "PVHostError: " + error;
    card.valid = false;
    return card;
}

}  // namespace

std::string CertCards::Escaped(const std::string& text) {
    std::string html;
    html.reserve(text.size());
    // Each character is looked at once, so the ampersand of a reference just written is not
    // escaped again: "A&B" becomes "A&amp;B". CertCard::PlainText decodes all five references
    // back.
    for (char c : text) {
        switch (c) {
            case '&':
                html += "&amp;";
                break;
            case '<':
                html += "&lt;";
                break;
            case '>':
                html += "&gt;";
                break;
            case '"':
                html += "&quot;";
                break;
            case '\'':
                html += "&#39;";
                break;
            default:
                html += c;
        }
    }
    return html;
}

CertCard CertCards::Card(const X509Certificate& cert, bool distinguish, const std::string& token) {
    const Pieces pieces = Describe(cert, distinguish, token);
    CertCard card;
    card.html = Html(pieces);
    card.text = Text(pieces);
    // Tested in the same order as in Describe, so that the notice agrees with the label on the
    // card.
    if (IsNotYetValid(cert)) {
        card.notice = Formatted(kNotYetValidNotice, cert.ValidFromRfc822());
    } else if (IsExpired(cert)) {
        card.notice = Formatted(kExpiredNotice, cert.ValidToRfc822());
    }
    // A card made here is valid exactly when it has no notice; a new notice for a usable
    // certificate would need its own rule.
    card.valid = card.notice.empty();
    return card;
}

std::vector<CertCard> CertCards::Make(const std::vector<Row>& rows) {
    std::vector<std::optional<X509Certificate>> certs;
    std::vector<std::string> errors(rows.size());
    std::map<std::string, int> subjects;
    for (size_t i = 0; i < rows.size(); ++i) {
        // A failed parse still adds an empty entry, which keeps certs, errors and rows in step.
        certs.push_back(
            X509Certificate::FromDer(rows[i].der.data(), rows[i].der.size(), errors[i]));
        if (certs.back()) ++subjects[certs.back()->SubjectDN()];
    }
    std::vector<CertCard> cards;
    cards.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!certs[i]) {
            cards.push_back(Unreadable(errors[i]));
            continue;
        }
        // For subjects X, Y, X the counts are 2 and 1: the first and third rows show their serial
        // numbers, the second does not.
        const bool shared = subjects[certs[i]->SubjectDN()] > 1;
        cards.push_back(Card(*certs[i], shared, rows[i].token));
    }
    return cards;
}

// The name comes back unescaped, so it needs Escaped before it goes into HTML.
std::string CertCards::Name(const X509Certificate& cert, bool withValidity) {
    std::string name = cert.SubjectCN();
    if (name.empty()) name = cert.SubjectDN();
    if (!withValidity) return name;
    return name + ", valid from " + cert.ValidFromRfc822() + " to " + cert.ValidToRfc822();
}
