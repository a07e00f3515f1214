/*
 * Turns a settings file into checked values: the bytes are read whole, parsed into a JSON object,
 * then looked up member by member. A failure before the lookup ends the reading with loaded false
 * and a reason in error. After that, a member of the wrong type costs only itself.
 */
#include "app/PVHostSettingsFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/Json.h"

namespace {

// The file's bytes; a file that cannot be opened or read (a folder of that name, say) gives
// the reason instead.
bool ReadSettingsText(const std::string& fileName, std::string& text, std::string& error) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(fileName.c_str(), "rb"),
                                                            &std::fclose);
    if (!file) {
        error = "Failed to open file for reading.";
        return false;
    }
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, got);
    // fread returns 0 both at the end and on a failure; only ferror tells a complete text from one
    // cut off.
    if (std::ferror(file.get())) {
        error = std::string("Failed to read the file: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Parses the file; an unreadable or malformed file gives the reason instead.
bool LoadSettingsObject(const std::string& fileName, Json& settings, std::string& error) {
    std::string text;
    if (!ReadSettingsText(fileName, text, error)) return false;
    try {
        settings = Json::parse(text);
    } catch (const Json::exception& e) {
        error = e.what();
        return false;
    }
    // Valid JSON may still be a list or a bare number, which has no members to look up.
    if (!settings.is_object()) {
        error = "The file does not hold a JSON object.";
        return false;
    }
    return true;
}

// An AppLogLevel of "high" gives: Ignoring "AppLogLevel" in PVHostSettings.json: an integer is
// expected, not string.
std::string Ignored(const char* name, const char* expected, const Json& value) {
    return std::string("Ignoring \"") + name + "\" in PVHostSettings.json: " + expected +
           " is expected, not " + value.type_name() + ".";
}

bool FitsInt(const Json& value) {
    // Parsed whole numbers without a minus sign are stored unsigned and are compared that way:
    // 18446744073709551615 read as long long would become -1 and seem to fit. 2147483647 passes,
    // 2147483648 does not, and 2.0 is refused as a floating-point number.
    if (value.is_number_unsigned())
        return value.get<unsigned long long>() <=
               static_cast<unsigned long long>(std::numeric_limits<int>::max());
    return value.is_number_integer() && value.get<long long>() >= std::numeric_limits<int>::min() &&
           value.get<long long>() <= std::numeric_limits<int>::max();
}

}  // namespace

PVHostSettingsFile PVHostSettingsFile::Read(const std::string& fileName) {
    PVHostSettingsFile file;
    Json settings;
    file.loaded = LoadSettingsObject(fileName, settings, file.error);
    if (!file.loaded) return file;
    try {
        auto level = settings.find("AppLogLevel");
        if (level != settings.end()) {
            if (FitsInt(*level))
                file.appLogLevel = level->get<int>();
            else
                file.ignored.push_back(Ignored("AppLogLevel", "an integer", *level));
        }
        auto path = settings.find("TokenDriverFullPath");
        if (path != settings.end()) {
            if (path->is_string())
                file.tokenDriverFullPath = path->get<std::string>();
            else
                file.ignored.push_back(Ignored("TokenDriverFullPath", "a text", *path));
        }
        auto wait = settings.find("WaitForTokenSeconds");
        if (wait != settings.end()) {
            // FitsInt comes first, so the conversion to int cannot lose digits. 0 is kept as a
            // value, while -5 is listed as ignored.
            if (FitsInt(*wait) && wait->get<int>() >= 0)
                file.waitForTokenSeconds = wait->get<int>();
            else
                file.ignored.push_back(
                    Ignored("WaitForTokenSeconds", "a whole number of seconds from 0", *wait));
        }
        // Only a JSON true turns it on: anything else keeps the first slot's behaviour.
        auto allSlots = settings.find("AllSlots");
        file.allSlots =
            allSlots != settings.end() && allSlots->is_boolean() && allSlots->get<bool>();
    } catch (const std::exception& e) {
        // Members read before the exception are kept and loaded stays true, so the caller still
        // applies them.
        file.exceptionText = e.what();
    }
    return file;
}
