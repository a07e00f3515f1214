#pragma once

#include <cstddef>
#include <string>

#include "platform/Json.h"

// Reads a request body into the request object. A request is a flat object of texts; the limits
// keep the reading linear in the body's size and the nesting within what the host can copy and
// write out again.
class RequestParser {
  public:
    // Levels of objects and arrays, the request itself being the first.
    static constexpr std::size_t kMaxDepth = 64;
    static constexpr std::size_t kMaxMembers = 64;

    struct Result {
        Json request = Json::object();
        // Why the request is refused, or empty. A refused request keeps its "nonce".
        std::string refusal;
    };

    // A body that is not a JSON object gives an empty request. Takes the body over: its largest
    // text may become a member's value without a copy.
    static Result Parse(std::string body);

    // Replaces invalid UTF-8 and escapes of lone surrogates with U+FFFD, so that a request
    // holding half an emoji or a stray Latin-1 byte is still read as a whole.
    static void RepairText(std::string& body);
};
