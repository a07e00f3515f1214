#pragma once

#include <nlohmann/json.hpp>
#include <string>

// Members keep the order in which they were added, which the answers rely on.
using Json = nlohmann::ordered_json;

// The text of a member: strings as they are, other scalars in their JSON form, and an empty
// text for an absent or null member.
std::string JsonText(const Json& object, const std::string& name);
