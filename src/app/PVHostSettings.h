#pragma once

#include <string>

inline constexpr const char* kSettingsFileName = "PVHostSettings.json";

extern std::string TokenDriverFullPath;
// "AllSlots": true offers the certificates of every slot that holds a token, not only the first.
extern bool AllSlots;

// Reads the settings file of the working directory into AppLogLevel, TokenDriverFullPath and
// AllSlots.
void LoadPVHostSettings();
