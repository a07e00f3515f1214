/*
 * Builds small layouts of files, folders and symbolic links and compares what PathSafety::Unsafe
 * says about a path in them with the reason expected. Each case gets a new temporary folder, whose
 * path is filled into the expected text before the comparison. Cases that depend on who owns a
 * file run only as root.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "check/PathSafety.h"
#include "support/TempWorkDir.h"

namespace fs = std::filesystem;

namespace {

// A user id that no test account has.
constexpr uid_t kOtherUser = 4242;

// The rules followed through symbolic links: the folders a link leads to are the ones that
// count, and a link is trusted only from the user or root.
TEST(PathSafetyTest, LinksAreFollowedAndTheirOwnersCount) {
    struct Case {
        const char* name;
        // Makes the layout below the test's folder; returns the path to judge.
        std::function<fs::path(const fs::path&)> layout;
        // The reason expected, or its beginning, with {dir} for the test's folder; empty when
        // nobody else can change the path.
        std::string reason;
        // Giving a file to another user takes root, and so does an expected text that names root
        // as the owner.
        bool needsRoot;
    };
    auto file = [](const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
        // Read and write for the owner alone, whatever the umask, so a case has to open up access
        // itself.
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        return path;
    };
    const std::vector<Case> cases = {
        {"a plain file", [&](const fs::path& d) { return file(d / "a/lib.so"); }, "", false},
        {"a link of the user's to a safe file",
         [&](const fs::path& d) {
             file(d / "a/lib.so");
             fs::create_symlink("a/lib.so", d / "link.so");
             return d / "link.so";
         },
         "", false},
        {"a relative link that climbs to a folder all may write in",
         [&](const fs::path& d) {
             file(d / "open/lib.so");
             fs::permissions(d / "open", fs::perms::all);
             fs::create_directories(d / "safe");
             // A relative target counts from the link's own folder, so this leads from {dir}/safe
             // to {dir}/open.
             fs::create_symlink("../open/lib.so", d / "safe/lib.so");
             return d / "safe/lib.so";
         },
         "{dir}/open, on the way to {dir}/safe/lib.so, can be changed by another user (owner "
         "root, mode 777)",
         true},
        {"a chain of links to a file the group may write",
         [&](const fs::path& d) {
             file(d / "a/lib.so");
             // Replaces the mode with 420, where the group's write bit is what matters. The chain
             // runs from c.so over b to a/lib.so, and the reason names the file at its end.
             fs::permissions(d / "a/lib.so", fs::perms::owner_read | fs::perms::group_write);
             fs::create_symlink(d / "a", d / "b");
             fs::create_symlink("b/lib.so", d / "c.so");
             return d / "c.so";
         },
         "{dir}/a/lib.so can be changed by another user", false},
        {"a link of another user's on the way",
         [&](const fs::path& d) {
             file(d / "a/lib.so");
             fs::create_symlink(d / "a", d / "theirs");
             // Changes the owner of the link itself; chown would follow it and change folder a.
             EXPECT_EQ(lchown((d / "theirs").c_str(), kOtherUser, kOtherUser), 0);
             return d / "theirs/lib.so";
         },
         "{dir}/theirs, on the way to {dir}/theirs/lib.so, is a symbolic link of another "
         "user's (owner 4242)",
         true},
        {"a folder of another user's on the way",
         [&](const fs::path& d) {
             fs::path lib = file(d / "a/lib.so");
             // The mode 755 in the expected text is what the new folder gets under a umask of 022.
             EXPECT_EQ(chown((d / "a").c_str(), kOtherUser, kOtherUser), 0);
             return lib;
         },
         "{dir}/a, on the way to {dir}/a/lib.so, can be changed by another user (owner 4242, "
         "mode 755)",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) continue;
        TempWorkDir dir;
        const fs::path path = c.layout(dir.Path());
        std::string expected = c.reason;
        // Searches from the start after each replacement, so the folder's own path must not
        // contain "{dir}".
        for (size_t at = expected.find("{dir}"); at != std::string::npos;
             at = expected.find("{dir}"))
            expected.replace(at, 5, dir.Path().string());
        const std::string reason = PathSafety::Unsafe(path).value_or("");
        EXPECT_EQ(reason.substr(0, expected.size()), expected);
        // Needed beside the comparison of beginnings: an empty expectation is the beginning of any
        // reason, so the line above would accept every answer.
        EXPECT_EQ(reason.empty(), expected.empty()) << reason;
    }
}

}  // namespace
