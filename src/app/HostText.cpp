/*
 * Decodes host text as UTF-8, or as Latin-1 when that fails.
 */
#include "app/HostText.h"

wxString FromHostText(const std::string& text) {
    wxString converted = wxString::FromUTF8(text.data(), text.size());
    // Invalid UTF-8 converts to an empty string.
    if (converted.empty() && !text.empty())
        converted = wxString(text.data(), wxConvISO8859_1, text.size());
    return converted;
}
