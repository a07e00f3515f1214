#pragma once

#include <string>

// Outcome of an operation: on success the text is the payload, on failure the error message.
struct OpResult {
    bool success = false;
    std::string text;
};
