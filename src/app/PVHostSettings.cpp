#include "app/PVHostSettings.h"

#include <fstream>
#include <stdexcept>

#include "app/PVLog.h"
#include "platform/Json.h"

std::string TokenDriverFullPath = "./PVTokenDriver.so";

namespace {

// Parses the file; an unreadable or malformed file gives the parser's diagnostic instead.
bool LoadSettingsObject(Json& settings, std::string& error) {
    std::ifstream in(kSettingsFileName, std::ios::binary);
    if (!in) {
        error = "Failed to open file for reading.";
        return false;
    }
    try {
        settings = Json::parse(in);
    } catch (const Json::exception& e) {
        error = e.what();
        return false;
    }
    if (!settings.is_object()) {
        error = "The file does not hold a JSON object.";
        return false;
    }
    return true;
}

}  // namespace

void LoadPVHostSettings() {
    try {
        Json settings;
        std::string error;
        if (!LoadSettingsObject(settings, error)) {
            LogTextToFile("Cound not Load Settings from PVHostSettings.json - " + error, INFO);
            return;
        }
        LogTextToFile("Loading Settings from PVHostSettings.json", INFO);
        if (settings.contains("AppLogLevel")) AppLogLevel = settings["AppLogLevel"].get<int>();
        if (settings.contains("TokenDriverFullPath")) {
            std::string path = JsonText(settings, "TokenDriverFullPath");
            if (!path.empty()) TokenDriverFullPath = path;
        }
    } catch (const std::exception& e) {
        LogTextToFile(e.what(), EXCEPTION);
    }
}
