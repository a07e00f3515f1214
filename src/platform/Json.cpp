/*
 * Reads one member as text: the number 5 gives "5", and a value that is no object gives an empty
 * text.
 */
#include "platform/Json.h"

std::string JsonText(const Json& object, const std::string& name) {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}
