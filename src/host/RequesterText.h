#pragma once

#include <string>

// The line that names the site a request comes from, as the browser reported it.
class RequesterText {
  public:
    // Longer origins are cut: the line must fit the windows, and no real origin needs more.
    static constexpr std::size_t kMaxCharacters = 100;

    // "Requested by " and the origin as plain text: control and direction-changing characters
    // left out, bytes that are not UTF-8 replaced, cut to kMaxCharacters with an ellipsis.
    // Empty for an empty origin.
    static std::string For(const std::string& origin);
};
