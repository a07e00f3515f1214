#pragma once

#include <filesystem>
#include <string>
#include <vector>

// One PKCS#11 module that may reach the user's token, and where it was found.
struct ModuleCandidate {
    std::string path;
    // "p11-kit (NAME.module)" or "known path".
    std::string source;
};

// A file left out because a user other than this one and root could change it: a module, a
// .module file that names one, or the list of known paths.
struct SkippedModule {
    std::string path;
    std::string source;
    std::string reason;
};

// The PKCS#11 modules installed on this computer, in the order the launcher tries them: those
// registered with p11-kit, then the known paths of token makers' packages for this
// architecture. p11-kit's trust module and its proxy hold no keys and are left out. Every file
// that decides which library is loaded passes the launcher's folder rules (PathSafety) first,
// since loading a module runs its code as the user.
class ModuleDiscovery {
  public:
    struct Folders {
        // Later folders override earlier ones' files of the same name, as in p11-kit.
        std::vector<std::filesystem::path> p11kitConfigs;
        // Where a relative "module:" resolves.
        std::filesystem::path p11kitModuleDir;
        // The known paths, one a line; "@MULTIARCH@" stands for this architecture's triplet.
        std::filesystem::path knownList;
        std::string multiarch;
    };

    // p11-kit's folders of this system, or those of PENVAULT_P11_MODULE_CONFIGS (separated by
    // colons) when it is set.
    static Folders SystemFolders(const std::filesystem::path& knownList);

    explicit ModuleDiscovery(Folders folders) : folders_(std::move(folders)) {}

    struct Found {
        // Only files that exist, each once.
        std::vector<ModuleCandidate> candidates;
        std::vector<SkippedModule> skipped;
    };
    Found Find() const;

  private:
    std::vector<ModuleCandidate> RegisteredModules(Found& found) const;
    std::vector<ModuleCandidate> KnownModules(Found& found) const;

    Folders folders_;
};
