#include "app/PVHostSettingsFile.h"

#include <fstream>

#include "platform/Json.h"

namespace {

// Parses the file; an unreadable or malformed file gives the parser's diagnostic instead.
bool LoadSettingsObject(const std::string& fileName, Json& settings, std::string& error) {
    std::ifstream in(fileName, std::ios::binary);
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

PVHostSettingsFile PVHostSettingsFile::Read(const std::string& fileName) {
    PVHostSettingsFile file;
    Json settings;
    file.loaded = LoadSettingsObject(fileName, settings, file.error);
    if (!file.loaded) return file;
    try {
        if (settings.contains("AppLogLevel")) file.appLogLevel = settings["AppLogLevel"].get<int>();
        if (settings.contains("TokenDriverFullPath"))
            file.tokenDriverFullPath = JsonText(settings, "TokenDriverFullPath");
        // Only a JSON true turns it on: anything else keeps the first slot's behaviour.
        auto allSlots = settings.find("AllSlots");
        file.allSlots =
            allSlots != settings.end() && allSlots->is_boolean() && allSlots->get<bool>();
    } catch (const std::exception& e) {
        file.exceptionText = e.what();
    }
    return file;
}
