#pragma once

#include <sys/stat.h>

#include <filesystem>

// The most permissive umask while it lives: whatever mode a file gets, it gets from the code
// that makes it.
class OpenUmask {
  public:
    OpenUmask() : previous_(::umask(0)) {}
    ~OpenUmask() { ::umask(previous_); }
    OpenUmask(const OpenUmask&) = delete;
    OpenUmask& operator=(const OpenUmask&) = delete;

    // The permission bits of a file, 0 when it cannot be looked at.
    static mode_t ModeOf(const std::filesystem::path& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return 0;
        return info.st_mode & 07777;
    }

  private:
    mode_t previous_;
};
