#pragma once

#include <wx/string.h>

#include <string>

// Texts from the token, the settings and the browser are UTF-8 as a rule; a text that is not
// (a Latin-1 certificate name, a path in a legacy encoding) is shown byte for byte rather than
// as nothing.
wxString FromHostText(const std::string& text);
