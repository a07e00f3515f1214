#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Builds native-messaging input and splits the host's output back into frames.
namespace FrameIo {

std::string Frame(const std::string& body);
std::string Length(std::uint32_t length);

// A readable FILE* over `bytes` (a temporary file, so large inputs need no memory copy).
std::FILE* InputOf(const std::string& bytes);

// Splits frames; a trailing partial frame is reported as a test failure.
std::vector<std::string> Frames(const std::string& output);

}  // namespace FrameIo
