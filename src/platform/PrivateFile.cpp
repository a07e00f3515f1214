/*
 * Opens a file for appending or emptied, then writes the whole text through one shared loop.
 * Append and Replace differ only in the open flag they hand to Write. After a failure, bytes
 * already written stay in the file.
 */
#include "platform/PrivateFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Closes the descriptor on every path out of Write.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    // A copy would close the same descriptor a second time.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

bool PrivateFile::Append(const char* path, const std::string& text) {
    return Write(path, O_APPEND, text);
}

bool PrivateFile::Replace(const char* path, const std::string& text) {
    return Write(path, O_TRUNC, text);
}

bool PrivateFile::Write(const char* path, int flags, const std::string& text) {
    // O_CLOEXEC keeps the descriptor from programs that this process executes.
    Descriptor file(::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600));
    if (file.get() < 0) return false;
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // One call may take only part of the text, so the loop goes on from where it stopped.
        ssize_t written = ::write(file.get(), data, left);
        if (written < 0 && errno == EINTR) continue;
        // Zero counts as failure too, as retrying without progress might never end.
        if (written <= 0) return false;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}
