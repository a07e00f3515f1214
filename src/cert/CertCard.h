#pragma once

#include <string>

// One row of the selection list: the card the list draws, the same card as plain text for a
// screen reader, and a line said under the list while the row is selected.
class CertCard {
  public:
    // A card whose plain text is the HTML's text without its markup.
    static CertCard FromHtml(std::string html);
    // The text of an HTML fragment: tags dropped (each block boundary read as ", "), character
    // references decoded, blanks folded, empty parentheses left out.
    static std::string PlainText(const std::string& html);

    std::string html;
    std::string text;
    // Empty when there is nothing to warn of.
    std::string notice;
    // The certificate can sign now: neither expired nor not yet valid. The list opens on the
    // first such row.
    bool valid = true;
};
