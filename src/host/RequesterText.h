#pragma once

#include <string>

// The line that names the site a request comes from, as the browser reported it.
class RequesterText {
  public:
    // Longer origins are shortened: the line must fit the windows, and no real origin needs more.
    static constexpr std::size_t kMaxCharacters = 100;

    // "Requested by " and the origin as plain text: control and direction-changing characters
    // left out, bytes that are not UTF-8 replaced. An origin longer than kMaxCharacters keeps
    // its scheme, its port and the end of its host name, where the registrable domain is that
    // says whose site it is; the start of the host name (whole labels where it can) and
    // anything after the port give way to ellipses. Empty for an empty origin.
    static std::string For(const std::string& origin);

  private:
    static std::string Cleaned(const std::string& origin);
    static std::string Shortened(const std::string& origin);
    // The longest end of `host` of whole labels, two at least, within `budget` characters;
    // its last `budget` characters when even two labels are longer.
    static std::string HostEnd(const std::string& host, std::size_t budget);
};
