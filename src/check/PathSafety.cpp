#include "check/PathSafety.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The kernel's own limit of links followed in one path.
constexpr int kMaxLinks = 40;

bool Trusted(uid_t owner) { return owner == 0 || owner == geteuid(); }

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The components of a path, last first, so that the next one to walk is at the back.
void PushComponents(const fs::path& path, std::vector<std::string>& pending) {
    std::vector<std::string> parts;
    for (const fs::path& part : path.relative_path()) parts.push_back(part.string());
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

}  // namespace

std::optional<std::string> PathSafety::Unsafe(const fs::path& path) {
    std::vector<std::string> pending;
    PushComponents(path, pending);
    fs::path at = "/";
    struct stat info {};
    if (lstat("/", &info) != 0) return std::string("/ cannot be looked at");
    if (auto why = Judge(at, info, pending.empty(), path)) return why;
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (name.empty() || name == ".") continue;
        // `at` holds no link, so its parent is the real one.
        if (name == "..") {
            at = at.parent_path();
            continue;
        }
        const fs::path next = at / name;
        if (lstat(next.c_str(), &info) != 0)
            return next.string() + " cannot be looked at: " + std::strerror(errno);
        if (S_ISLNK(info.st_mode)) {
            if (!Trusted(info.st_uid))
                return next.string() + ", on the way to " + path.string() +
                       ", is a symbolic link of another user's (owner " + Owner(info.st_uid) + ")";
            if (++links > kMaxLinks) return path.string() + " passes too many symbolic links";
            std::error_code error;
            const fs::path target = fs::read_symlink(next, error);
            if (error) return next.string() + " cannot be read: " + error.message();
            if (target.is_absolute()) at = "/";
            PushComponents(target, pending);
            continue;
        }
        if (auto why = Judge(next, info, pending.empty(), path)) return why;
        at = next;
    }
    return std::nullopt;
}

std::optional<std::string> PathSafety::Judge(const fs::path& at, const struct stat& info, bool last,
                                             const fs::path& whole) {
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // Nobody can rename or remove what another user keeps in a sticky folder on the way; in the
    // folder itself, which is read whole, anybody could still add a file.
    const bool sticky = !last && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
    if (Trusted(info.st_uid) && (!othersWrite || sticky)) return std::nullopt;
    const std::string where =
        last ? at.string() : at.string() + ", on the way to " + whole.string() + ",";
    return where + " can be changed by another user (owner " + Owner(info.st_uid) + ", mode " +
           ModeText(info.st_mode) + ")";
}

std::string PathSafety::Owner(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(uid);
}
