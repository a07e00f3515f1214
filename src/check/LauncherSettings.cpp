#include "check/LauncherSettings.h"

#include <stdexcept>

#include "platform/Json.h"

std::string LauncherSettings::Text(const std::string& defaults, const std::string& module) {
    Json settings;
    try {
        settings = Json::parse(defaults);
    } catch (const Json::exception& e) {
        throw std::runtime_error(std::string("the default settings are not JSON: ") + e.what());
    }
    if (!settings.is_object())
        throw std::runtime_error("the default settings are not a JSON object");
    settings[kMember] = module;
    try {
        // Laid out as the shipped file is, so that a person can edit it.
        return settings.dump(4) + "\n";
    } catch (const Json::exception&) {
        throw std::runtime_error("the module's path is not UTF-8 text: " + module);
    }
}
