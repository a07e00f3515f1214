/*
 * Holds the host's settings as globals with built-in defaults, which stay in force unless
 * PVHostSettingsFile::Read brings back values to replace them.
 */
#include "app/PVHostSettings.h"

#include "app/PVHostSettingsFile.h"
#include "app/PVLog.h"

std::string TokenDriverFullPath = "./PVTokenDriver.so";
bool AllSlots = false;
int WaitForTokenSeconds = kDefaultWaitForTokenSeconds;

void LoadPVHostSettings() {
    try {
        PVHostSettingsFile file = PVHostSettingsFile::Read(kSettingsFileName);
        if (!file.loaded) {
            LogTextToFile("Cound not Load Settings from PVHostSettings.json - " + file.error, INFO);
            return;
        }
        LogTextToFile("Loading Settings from PVHostSettings.json", INFO);
        // Logged before the file's own level applies, so an AppLogLevel of 4, which is above
        // EXCEPTION, cannot silence these lines on a first load.
        for (const std::string& ignored : file.ignored) LogTextToFile(ignored, EXCEPTION);
        if (file.appLogLevel) AppLogLevel = *file.appLogLevel;
        if (!file.tokenDriverFullPath.empty()) TokenDriverFullPath = file.tokenDriverFullPath;
        // Assigned unconditionally, unlike its neighbours: a loaded file without this member sets
        // it to false.
        AllSlots = file.allSlots;
        if (file.waitForTokenSeconds) WaitForTokenSeconds = *file.waitForTokenSeconds;
        if (!file.exceptionText.empty()) LogTextToFile(file.exceptionText, EXCEPTION);
    } catch (const std::exception& e) {
        LogTextToFile(e.what(), EXCEPTION);
    }
}
