/*
 * Reads length-prefixed requests from one C stream and writes length-prefixed answers to another.
 * A read takes the four header bytes, then either keeps the body or drains it, so that the stream
 * stands at the next header. The polls look at the descriptor beneath the stream, which matches
 * what a read would find because the constructor turns buffering off.
 */
#include "host/MessageChannel.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

#include "app/PVLog.h"

MessageChannel::MessageChannel(std::FILE* in, std::FILE* out) : in_(in), out_(out) {
    if (InputDescriptor() >= 0) std::setvbuf(in_, nullptr, _IONBF, 0);
}

int MessageChannel::InputDescriptor() const { return fileno(in_); }

bool MessageChannel::InputWaiting() const {
    const int fd = InputDescriptor();
    if (fd < 0) return true;
    pollfd input{fd, POLLIN, 0};
    // A poll error counts as waiting too, so the caller goes on to read.
    return poll(&input, 1, 0) != 0;
}

MessageChannel::Frame MessageChannel::ReadFrame() {
    Frame frame;
    unsigned char header[4];
    if (std::fread(header, 1, 4, in_) != 4) return frame;
    LogTextToFile("after iSize == 4", DEBUG);
    std::int32_t length;
    std::memcpy(&length, header, sizeof length);
    LogTextToFile("BUFFER LEN " + std::to_string(length), DEBUG);
    // A zero or negative length keeps the default EndOfInput status, which ends the host's request
    // loop.
    if (length <= 0) return frame;
    LogTextToFile("after iLen > 0", DEBUG);
    frame.announced = length;
    if (length > kMaxRequestBytes) {
        Discard(length);
        frame.status = FrameStatus::Oversize;
        return frame;
    }
    frame.body.assign(static_cast<size_t>(length), '\0');
    size_t got = std::fread(frame.body.data(), 1, frame.body.size(), in_);
    frame.body.resize(std::min(got, std::strlen(frame.body.c_str())));
    if (LogEnabled(DEBUG)) LogTextToFile(frame.body, DEBUG);
    frame.status = FrameStatus::Ok;
    return frame;
}

bool MessageChannel::InputHungUp() const {
    const int fd = fileno(in_);
    if (fd < 0) return false;
    // A hang-up is reported whatever is asked for, also while unread bytes remain.
    pollfd input{fd, 0, 0};
    return poll(&input, 1, 0) > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void MessageChannel::Discard(std::int64_t length) {
    char chunk[64 * 1024];
    while (length > 0) {
        size_t want = static_cast<size_t>(std::min<std::int64_t>(length, sizeof chunk));
        size_t got = std::fread(chunk, 1, want, in_);
        // The input ended inside the body; the frame still counts as Oversize.
        if (got == 0) return;
        length -= static_cast<std::int64_t>(got);
    }
}

bool MessageChannel::WriteFrame(const std::string& body) {
    auto length = static_cast<std::uint32_t>(body.size());
    // Shifts fix the byte order on any machine: 300 bytes give 2C 01 00 00.
    unsigned char header[4] = {static_cast<unsigned char>(length & 0xFF),
                               static_cast<unsigned char>((length >> 8) & 0xFF),
                               static_cast<unsigned char>((length >> 16) & 0xFF),
                               static_cast<unsigned char>((length >> 24) & 0xFF)};
    bool ok = std::fwrite(header, 1, 4, out_) == 4 &&
              std::fwrite(body.data(), 1, body.size(), out_) == body.size();
    // Buffered bytes may fail only at the flush, so its result counts as well.
    return std::fflush(out_) == 0 && ok;
}
