#pragma once

#include <string>

inline constexpr const char* kSettingsFileName = "PVHostSettings.json";

extern std::string TokenDriverFullPath;

// Reads the settings file of the working directory into AppLogLevel and TokenDriverFullPath.
void LoadPVHostSettings();
