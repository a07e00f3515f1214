#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/Json.h"

// Reads a request body into the request object. Only the members that the message loop and the
// dispatcher read are kept; every other value, of any shape, size or depth, is checked and
// passed over without being built, so that reading takes time in proportion to the body and
// memory within twice it, and a portal may send along whatever else it has.
class RequestParser {
  public:
    // The top-level members that are kept: what the actions take, the nonce, and the origin
    // that the reference extension adds.
    static constexpr std::array<std::string_view, 11> kReadMembers = {
        "text",   "action", "hash", "certThumbPrint", "hashAlgorithm", "authToken", "xmlSignParms",
        "xmlDoc", "nonce",  "PAN",  "origin"};

    // A body that is not one JSON object gives an empty request. A kept member that is a
    // string holds its text; null stays null; any other value holds its JSON text as the body
    // writes it, except an origin, which is kept only as a string. Of duplicate members the
    // last counts. Takes the body over: texts are decoded
    // in its buffer, and the largest may become its member's value without a copy.
    static Json Parse(std::string body);

    // Replaces invalid UTF-8 and escapes of lone surrogates with U+FFFD, so that a request
    // holding half an emoji or a stray Latin-1 byte is still read as a whole.
    static void RepairText(std::string& body);
    // The length of the well-formed UTF-8 sequence at p, or 0 when the byte there starts none.
    static std::size_t SequenceLength(const unsigned char* p, const unsigned char* end);
};
