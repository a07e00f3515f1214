/*
 * Puts the four-byte length of native messaging before a message and takes the host's output apart
 * by the same rule.
 */
#include "support/FrameIo.h"

#include <gtest/gtest.h>

namespace FrameIo {

std::string Length(std::uint32_t length) {
    std::string bytes(4, '\0');
    // Lowest byte first: 258, which is 0x0102, gives 02 01 00 00.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return bytes;
}

std::string Frame(const std::string& body) {
    return Length(static_cast<std::uint32_t>(body.size())) + body;
}

// The caller closes the file, which also deletes it.
std::FILE* InputOf(const std::string& bytes) {
    std::FILE* file = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    return file;
}

std::vector<std::string> Frames(const std::string& output) {
    std::vector<std::string> frames;
    size_t at = 0;
    while (at + 4 <= output.size()) {
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i)
            length |= static_cast<std::uint32_t>(static_cast<unsigned char>(output[at + i]))
                      << (8 * i);
        // Leaves `at` before the partial frame, so that the check below fails.
        if (at + 4 + length > output.size()) break;
        frames.push_back(output.substr(at + 4, length));
        at += 4 + length;
    }
    EXPECT_EQ(at, output.size()) << "the output ends inside a frame";
    return frames;
}

}  // namespace FrameIo
