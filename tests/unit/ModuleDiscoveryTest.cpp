#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "check/ModuleDiscovery.h"
#include "support/TempWorkDir.h"

namespace fs = std::filesystem;

namespace {

// A fake p11-kit configuration: package and administrator folders of .module files, p11-kit's
// module folder, and a known-paths list, all below a fresh folder.
class ModuleDiscoveryTest : public ::testing::Test {
  protected:
    // Only the folders are created here. The known list is named but not written, so a test that
    // does not write it runs without one.
    void SetUp() override {
        for (const char* folder : {"share", "etc", "lib/pkcs11", "lib/multi"})
            fs::create_directories(dir.Path() / folder);
        // The order matters: a file in the second folder replaces one of the same name in the
        // first, so "share" plays the packages' part and "etc" the administrator's.
        folders.p11kitConfigs = {dir.Path() / "share", dir.Path() / "etc"};
        folders.p11kitModuleDir = dir.Path() / "lib/pkcs11";
        folders.knownList = dir.Path() / "known.list";
        // Matches the folder lib/multi, so a list line with lib/@MULTIARCH@/libknown.so leads to
        // lib/multi/libknown.so.
        folders.multiarch = "multi";
    }

    // Readable by all and writable by the owner alone, whatever the umask.
    static void Plain(const fs::path& path) {
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read);
    }

    // Creates the parent folders as needed and returns the full path, ready for a module line. The
    // content is plain text, so these tests hold only while discovery does not need to load a
    // library to list it.
    fs::path Module(const std::string& relative) {
        fs::path path = dir.Path() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "not really a module";
        Plain(path);
        return path;
    }

    // Opening the stream truncates the file, so a second call with the same name replaces the
    // first text. The folder must exist already; unlike Module(), nothing is created on the way.
    void Config(const std::string& folder, const std::string& name, const std::string& text) {
        std::ofstream(dir.Path() / folder / name) << text;
        Plain(dir.Path() / folder / name);
    }

    // Keeps the order of the candidates but drops their sources and the skipped entries; tests
    // that check those call Find() themselves.
    std::vector<std::string> Paths() const {
        std::vector<std::string> paths;
        for (const ModuleCandidate& candidate : ModuleDiscovery(folders).Find().candidates)
            paths.push_back(candidate.path);
        return paths;
    }

    TempWorkDir dir;
    ModuleDiscovery::Folders folders;
};

// Files are written in the order vendor, opensc, high, yet high is expected first for its priority
// of 5. The other two have no priority line and follow by file name, opensc before vendor, and the
// known path comes last.
TEST_F(ModuleDiscoveryTest, RegisteredModulesComeFirstByPriorityThenName) {
    fs::path vendor = Module("opt/vendor/libtoken.so");
    fs::path opensc = Module("lib/pkcs11/opensc-pkcs11.so");
    fs::path high = Module("opt/high/libhigh.so");
    fs::path known = Module("lib/multi/libknown.so");
    Config("share", "vendor.module", "# the vendor's token\nmodule: " + vendor.string() + "\n");
    Config("share", "opensc.module", "module: opensc-pkcs11.so\n");
    // The blanks around the key, the colon and the value must not end up in the path, which is
    // compared exactly below.
    Config("share", "high.module", "  module :  " + high.string() + "  \npriority: 5\n");
    // Of these four lines only the last gives a candidate: the others are a comment, an empty line
    // and a library that does not exist. That makes four candidates with the three registered
    // modules.
    std::ofstream(folders.knownList) << "# comment\n\n/usr/lib/@MULTIARCH@/nothing-here.so\n"
                                     << dir.Path().string() << "/lib/@MULTIARCH@/libknown.so\n";

    std::vector<ModuleCandidate> candidates = ModuleDiscovery(folders).Find().candidates;
    ASSERT_EQ(candidates.size(), 4u);
    EXPECT_EQ(candidates[0].path, high.string());
    EXPECT_EQ(candidates[0].source, "p11-kit (high.module)");
    EXPECT_EQ(candidates[1].path, opensc.string()) << "a relative name is in p11-kit's folder";
    EXPECT_EQ(candidates[2].path, vendor.string());
    EXPECT_EQ(candidates[3].path, known.string());
    EXPECT_EQ(candidates[3].source, "known path");
}

TEST_F(ModuleDiscoveryTest, ModulesThatHoldNoKeysOrAreNotForTheHostAreLeftOut) {
    struct Case {
        const char* name;
        std::string config;
        bool listed;
    };
    fs::path module = Module("opt/m/libm.so");
    const std::string line = "module: " + module.string() + "\n";
    // Both files exist in p11-kit's module folder, so their cases below show that they are left
    // out for what they are and not because they are missing.
    Module("lib/pkcs11/p11-kit-trust.so");
    Module("lib/pkcs11/p11-kit-proxy.so");
    const std::vector<Case> cases = {
        {"plain", line, true},
        {"trust policy", line + "trust-policy: yes\n", false},
        {"p11-kit's trust module", "module: p11-kit-trust.so\n", false},
        {"p11-kit's proxy", "module: p11-kit-proxy.so\n", false},
        {"enabled for other programs only", line + "enable-in: firefox, seahorse\n", false},
        {"enabled for the host", line + "enable-in: firefox,PVSignerExtHost\n", true},
        {"enabled for the host, blanks between", line + "enable-in: firefox PVSignerExtHost\n",
         true},
        {"disabled for the host", line + "disable-in: PVSignerExtHost\n", false},
        {"disabled for others", line + "disable-in: firefox\n", true},
        {"no module line", "priority: 1\n", false},
        {"module missing", "module: " + (dir.Path() / "none.so").string() + "\n", false},
        {"commented out", "# " + line, false},
    };
    // Every case rewrites the same case.module, so just one configuration is in place at a time.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config("share", "case.module", c.config);
        EXPECT_EQ(Paths(), c.listed ? std::vector<std::string>{module.string()}
                                    : std::vector<std::string>{});
    }
}

TEST_F(ModuleDiscoveryTest, AnAdministratorsFileReplacesThePackagesOfTheSameName) {
    fs::path packaged = Module("opt/a/liba.so");
    fs::path replaced = Module("opt/b/libb.so");
    Config("share", "token.module", "module: " + packaged.string() + "\n");
    Config("etc", "token.module", "module: " + replaced.string() + "\n");
    // Names an existing library, but the file does not end in .module and so must add nothing to
    // the result.
    Config("etc", "token.conf", "module: " + packaged.string() + "\n");
    EXPECT_EQ(Paths(), std::vector<std::string>{replaced.string()});
    // The administrator's file still hides the package's file of the same name even though it
    // names no module itself, so liba.so does not come back.
    Config("etc", "token.module", "module:\n");
    EXPECT_TRUE(Paths().empty()) << "a blank module line takes the module away";
}

// One library is reachable in three ways: through a symbolic link in p11-kit's folder, by its real
// path and by the @MULTIARCH@ line. The registration is expected to win, so the source is the
// .module file and not the known path.
TEST_F(ModuleDiscoveryTest, EachModuleOnceWhicheverWayItIsNamed) {
    fs::path real = Module("lib/multi/libtoken.so");
    fs::create_symlink(real, dir.Path() / "lib/pkcs11/libtoken.so");
    Config("share", "token.module", "module: libtoken.so\n");
    std::ofstream(folders.knownList) << real.string() << "\n"
                                     << dir.Path().string() << "/lib/@MULTIARCH@/libtoken.so\n";
    std::vector<ModuleCandidate> candidates = ModuleDiscovery(folders).Find().candidates;
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].source, "p11-kit (token.module)");
}

// The library exists and the list line would find it with the "multi" from SetUp; clearing the
// name alone must make the line yield nothing.
TEST_F(ModuleDiscoveryTest, NoArchitectureNameLeavesItsPathsOut) {
    Module("lib/multi/libknown.so");
    std::ofstream(folders.knownList) << dir.Path().string() << "/lib/@MULTIARCH@/libknown.so\n";
    folders.multiarch.clear();
    EXPECT_TRUE(Paths().empty());
}

TEST_F(ModuleDiscoveryTest, NothingFoundWithoutFoldersOrList) {
    folders.p11kitConfigs = {dir.Path() / "missing"};
    folders.knownList = dir.Path() / "missing.list";
    EXPECT_TRUE(Paths().empty());
}

// A user id that no test account has.
constexpr uid_t kOtherUser = 4242;

TEST_F(ModuleDiscoveryTest, FilesThatAnotherUserCouldChangeAreSkippedAndNamed) {
    struct Case {
        const char* name;
        // Breaks the layout; returns the path that the skip line names.
        std::function<fs::path()> breakage;
        // Words of the reason; empty when the module is still listed.
        std::string reason;
        // Giving a file to another user takes root's rights, so these cases are passed over when
        // the tests run as an ordinary user.
        bool needsRoot;
    };
    const fs::path lib = dir.Path() / "opt/vendor/libtoken.so";
    const fs::path file = dir.Path() / "etc/token.module";
    auto chmod = [](const fs::path& path, fs::perms perms) {
        fs::permissions(path, perms);
        return path;
    };
    const fs::perms all = fs::perms::all;
    const std::vector<Case> cases = {
        {"nothing wrong", [&] { return fs::path(); }, "", false},
        {"the group may write in the .module folder",
         [&] {
             // Mode 770: write access for the group is enough. The skip line names the .module
             // file, while its reason names the folder.
             chmod(dir.Path() / "etc", all & ~fs::perms::others_all);
             return file;
         },
         (dir.Path() / "etc").string() + " can be changed by another user", false},
        {"all may write in the .module folder, sticky as /tmp",
         [&] {
             // The sticky bit stops users from removing each other's files but not from adding new
             // ones, so it does not redeem a folder whose files are picked up by their ending. The
             // library's folder below is judged differently, since there one given file is wanted.
             chmod(dir.Path() / "etc", all | fs::perms::sticky_bit);
             return file;
         },
         (dir.Path() / "etc").string() + " can be changed by another user", false},
        {"the group may write the .module file",
         [&] {
             chmod(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
             return file;
         },
         file.string() + " can be changed by another user", false},
        {"the library is in a folder that all may write in",
         [&] {
             chmod(dir.Path() / "opt/vendor", all);
             return lib;
         },
         (dir.Path() / "opt/vendor").string() + ", on the way to " + lib.string() +
             ", can be changed by another user",
         false},
        {"a folder above the library is writable by the group",
         [&] {
             chmod(dir.Path() / "opt", all & ~fs::perms::others_all);
             return lib;
         },
         (dir.Path() / "opt").string() + ", on the way to", false},
        {"the library's folder is sticky and writable by all",
         [&] {
             chmod(dir.Path() / "opt/vendor", all | fs::perms::sticky_bit);
             return fs::path();
         },
         "", false},
        {"the library is another user's",
         [&] {
             EXPECT_EQ(chown(lib.c_str(), kOtherUser, kOtherUser), 0);
             return lib;
         },
         lib.string() + " can be changed by another user (owner 4242, mode 644)", true},
        {"the .module file is another user's",
         [&] {
             // The loop rewrites token.module without deleting it, so the new owner stays. A case
             // added after this one would start with the wrong owner.
             EXPECT_EQ(chown(file.c_str(), kOtherUser, kOtherUser), 0);
             return file;
         },
         file.string() + " can be changed by another user", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) continue;
        // Undoes the previous case: opt is built anew, and share and etc go back to mode 700. The
        // breakage must come after Module() and Config(), which set the files' modes themselves.
        fs::remove_all(dir.Path() / "opt");
        for (const char* folder : {"share", "etc"})
            chmod(dir.Path() / folder, fs::perms::owner_all);
        Module("opt/vendor/libtoken.so");
        Config("etc", "token.module", "module: " + lib.string() + "\n");
        const fs::path named = c.breakage();
        ModuleDiscovery::Found found = ModuleDiscovery(folders).Find();
        if (c.reason.empty()) {
            EXPECT_EQ(Paths(), std::vector<std::string>{lib.string()});
            EXPECT_TRUE(found.skipped.empty());
            continue;
        }
        EXPECT_TRUE(found.candidates.empty());
        // Stops here on a wrong count, because the next lines read the first element.
        ASSERT_EQ(found.skipped.size(), 1u);
        EXPECT_EQ(found.skipped[0].path, named.string());
        EXPECT_NE(found.skipped[0].reason.find(c.reason), std::string::npos)
            << found.skipped[0].reason;
    }
}

// With a sound etc folder libb.so would win, as the same file name replaces the package's. Here
// the file in etc must be dropped before it can hide the one in share, so liba.so stays listed.
TEST_F(ModuleDiscoveryTest, AFolderThatAnotherUserCouldChangeReplacesNothing) {
    fs::path packaged = Module("opt/a/liba.so");
    fs::path theirs = Module("opt/b/libb.so");
    Config("share", "token.module", "module: " + packaged.string() + "\n");
    Config("etc", "token.module", "module: " + theirs.string() + "\n");
    fs::permissions(dir.Path() / "etc", fs::perms::all);
    EXPECT_EQ(Paths(), std::vector<std::string>{packaged.string()});
}

// The library itself is in order; only the list has mode 602. The skipped entry therefore names
// the list and not the library in it.
TEST_F(ModuleDiscoveryTest, AKnownListThatAnotherUserCouldChangeIsSkipped) {
    fs::path known = Module("lib/multi/libknown.so");
    std::ofstream(folders.knownList) << known.string() << "\n";
    fs::permissions(folders.knownList,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
    ModuleDiscovery::Found found = ModuleDiscovery(folders).Find();
    EXPECT_TRUE(found.candidates.empty());
    ASSERT_EQ(found.skipped.size(), 1u);
    EXPECT_EQ(found.skipped[0].path, folders.knownList.string());
    EXPECT_EQ(found.skipped[0].source, "known paths");
}

TEST_F(ModuleDiscoveryTest, SystemFoldersFollowTheEnvironment) {
    setenv("PENVAULT_P11_MODULE_CONFIGS", "/one:/two", 1);
    ModuleDiscovery::Folders chosen = ModuleDiscovery::SystemFolders("/list");
    // Removed before the second call below, which has to see the built-in folders instead of /one
    // and /two.
    unsetenv("PENVAULT_P11_MODULE_CONFIGS");
    EXPECT_EQ(chosen.p11kitConfigs, (std::vector<fs::path>{"/one", "/two"}));
    EXPECT_EQ(chosen.knownList, "/list");
    ModuleDiscovery::Folders system = ModuleDiscovery::SystemFolders("/list");
    ASSERT_GE(system.p11kitConfigs.size(), 2u);
    EXPECT_EQ(system.p11kitConfigs[0], "/usr/share/p11-kit/modules");
    EXPECT_EQ(system.p11kitConfigs[1], "/etc/pkcs11/modules");
    EXPECT_FALSE(system.p11kitModuleDir.empty());
    EXPECT_FALSE(system.multiarch.empty());
}

}  // namespace
