#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Native-messaging framing: a 32-bit little-endian length, then that many bytes of JSON.
class MessageChannel {
  public:
    // Browsers send at most 64 MiB to a host; a longer announced body is read past, not kept.
    static constexpr std::int64_t kMaxRequestBytes = 64LL * 1024 * 1024;
    // Browsers drop a host message over 1 MiB and close the port, ending the host.
    static constexpr std::size_t kMaxResponseBytes = 1024 * 1024;

    enum class FrameStatus { Ok, EndOfInput, Oversize };
    struct Frame {
        FrameStatus status = FrameStatus::EndOfInput;
        std::string body;            // up to the first NUL, when status is Ok
        std::int64_t announced = 0;  // the announced length
    };

    // Standard input is read without the C library's buffer, so that a frame that has arrived is
    // always there for InputWaiting to see, never half in a buffer.
    MessageChannel(std::FILE* in, std::FILE* out);

    Frame ReadFrame();
    // Whether a read would find something at once: a frame, or the end of input. Always true
    // for a stream without a descriptor of its own (a test's memory stream).
    bool InputWaiting() const;
    // The descriptor to watch for the next frame; -1 for a stream without one.
    int InputDescriptor() const;
    // Whether the browser has closed its end of standard input: it is gone, and nobody is left
    // to choose in a window or to read an answer.
    bool InputHungUp() const;
    // Writes one frame and flushes it; false when the output failed.
    bool WriteFrame(const std::string& body);

  private:
    void Discard(std::int64_t length);
    std::FILE* in_;
    std::FILE* out_;
};
