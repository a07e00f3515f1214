#pragma once

#include <string>

inline constexpr const char* kSettingsFileName = "PVHostSettings.json";

extern std::string TokenDriverFullPath;
// "AllSlots": true offers the certificates of every slot that holds a token, not only the first.
extern bool AllSlots;
// "WaitForTokenSeconds": how long the selection window waits for a token when no slot holds one;
// 0 answers at once that there is none.
inline constexpr int kDefaultWaitForTokenSeconds = 120;
extern int WaitForTokenSeconds;

// Reads the settings file of the working directory into AppLogLevel, TokenDriverFullPath,
// AllSlots and WaitForTokenSeconds.
void LoadPVHostSettings();
