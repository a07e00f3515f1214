/*
 * Gives binary data one shared type and copies text into it byte by byte.
 */
#pragma once

#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

inline Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
