#pragma once

#include <string>

// Files that only their owner may read: the log and the debug copies name the user's
// certificates and hold what was signed. A file that does not exist yet is created with mode
// 0600 whatever the process's umask; an existing file keeps its mode. Both calls report
// whether every byte was written.
class PrivateFile {
  public:
    static bool Append(const char* path, const std::string& text);
    static bool Replace(const char* path, const std::string& text);

  private:
    static bool Write(const char* path, int flags, const std::string& text);
};
