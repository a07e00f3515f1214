#include "app/PVHostSettings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "app/PVLog.h"
#include "platform/Json.h"

std::string TokenDriverFullPath = "./PVTokenDriver.so";

namespace {

// The file's bytes; a file that cannot be opened or read (a folder of that name, say) gives
// the reason instead.
bool ReadSettingsText(std::string& text, std::string& error) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(kSettingsFileName, "rb"),
                                                            &std::fclose);
    if (!file) {
        error = std::string("Failed to open file for reading: ") + std::strerror(errno);
        return false;
    }
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, got);
    if (std::ferror(file.get())) {
        error = std::string("Failed to read the file: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Parses the file; an unreadable or malformed file gives the reason instead.
bool LoadSettingsObject(Json& settings, std::string& error) {
    std::string text;
    if (!ReadSettingsText(text, error)) return false;
    settings = Json::parse(text, nullptr, false);
    if (settings.is_discarded()) {
        error = "The file does not hold valid JSON.";
        return false;
    }
    if (!settings.is_object()) {
        error = "The file does not hold a JSON object.";
        return false;
    }
    return true;
}

// Each setting is read on its own: one of the wrong type is reported and leaves its start
// value, and the others still apply.
void IgnoreSetting(const char* name, const char* expected, const Json& value) {
    LogTextToFile(std::string("Ignoring \"") + name + "\" in PVHostSettings.json: " + expected +
                      " is expected, not " + value.type_name() + ".",
                  EXCEPTION);
}

void ReadLogLevel(const Json& settings) {
    auto member = settings.find("AppLogLevel");
    if (member == settings.end()) return;
    const bool fits = member->is_number_integer() &&
                      member->get<long long>() >= std::numeric_limits<int>::min() &&
                      (member->is_number_unsigned()
                           ? member->get<unsigned long long>() <=
                                 static_cast<unsigned long long>(std::numeric_limits<int>::max())
                           : member->get<long long>() <= std::numeric_limits<int>::max());
    if (!fits) return IgnoreSetting("AppLogLevel", "an integer", *member);
    AppLogLevel = member->get<int>();
}

void ReadDriverPath(const Json& settings) {
    auto member = settings.find("TokenDriverFullPath");
    if (member == settings.end()) return;
    if (!member->is_string()) return IgnoreSetting("TokenDriverFullPath", "a text", *member);
    const std::string& path = member->get_ref<const std::string&>();
    if (!path.empty()) TokenDriverFullPath = path;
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
        ReadLogLevel(settings);
        ReadDriverPath(settings);
    } catch (const std::exception& e) {
        LogTextToFile(e.what(), EXCEPTION);
    }
}
