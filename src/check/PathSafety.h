#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

// The launcher's rules for its working folder, for any file whose content decides what code
// runs as the user (a p11-kit .module file, a PKCS#11 module, the list of known modules): the
// file and every folder on the way to it belong to the user or to root and nobody else may
// write to them (a folder with the sticky bit, such as /tmp, excepted), and a symbolic link on
// the way belongs to the user or to root. Each link is followed, and the folders it leads to
// are checked in turn.
class PathSafety {
  public:
    // Why a user other than this one and root could change what `path` names, or nothing when
    // nobody can. `path` must exist and be absolute.
    static std::optional<std::string> Unsafe(const std::filesystem::path& path);

  private:
    static std::optional<std::string> Judge(const std::filesystem::path& at,
                                            const struct stat& info, bool last,
                                            const std::filesystem::path& whole);
    static std::string Owner(uid_t uid);
};
