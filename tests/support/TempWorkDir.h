#pragma once

#include <filesystem>
#include <string>

#include "platform/Bytes.h"

// Runs a test in a fresh, empty working directory (the host resolves its settings, log and
// debug files there) with the settings at their start values; restores everything afterwards.
class TempWorkDir {
  public:
    TempWorkDir();
    ~TempWorkDir();
    TempWorkDir(const TempWorkDir&) = delete;
    TempWorkDir& operator=(const TempWorkDir&) = delete;

    const std::filesystem::path& Path() const { return dir_; }
    void Write(const std::string& name, const std::string& content) const;
    // Writes the bytes to a file of that name here; returns the file's full path.
    std::string WriteBytes(const std::string& name, const Bytes& bytes) const;
    std::string Read(const std::string& name) const;
    bool Exists(const std::string& name) const;
    // The log file's text, empty when it does not exist.
    std::string Log() const;

  private:
    std::filesystem::path dir_;
    std::filesystem::path previous_;
};
