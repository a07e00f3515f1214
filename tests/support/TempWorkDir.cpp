/*
 * Moves the process into a new directory under the system's temporary directory and gives the
 * global settings fixed values; the destructor goes back and deletes the directory. The working
 * directory and the settings belong to the whole process, so nothing else may rely on them while
 * an object lives.
 */
#include "support/TempWorkDir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/PVHostSettings.h"
#include "app/PVLog.h"

TempWorkDir::TempWorkDir() : previous_(std::filesystem::current_path()) {
    // mkdtemp overwrites the six X characters in place, hence a writable string and not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "pvtest-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::filesystem::current_path(dir_);
    AppLogLevel = INFO;
    TokenDriverFullPath = "./PVTokenDriver.so";
    AllSlots = false;
    WaitForTokenSeconds = kDefaultWaitForTokenSeconds;
}

TempWorkDir::~TempWorkDir() {
    // Leaves the directory before it is deleted.
    std::filesystem::current_path(previous_);
    // The overload with an error code reports failure without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    AppLogLevel = INFO;
    TokenDriverFullPath = "./PVTokenDriver.so";
    WaitForTokenSeconds = kDefaultWaitForTokenSeconds;
}

std::string TempWorkDir::WriteBytes(const std::string& name, const Bytes& bytes) const {
    const std::string path = (dir_ / name).string();
    // The temporary stream closes at the end of the statement, so the file is complete when its
    // path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

void TempWorkDir::Write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
}

std::string TempWorkDir::Read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool TempWorkDir::Exists(const std::string& name) const {
    return std::filesystem::exists(dir_ / name);
}

std::string TempWorkDir::Log() const { return Exists(kLogFileName) ? Read(kLogFileName) : ""; }
