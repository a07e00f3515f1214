#include "app/WrappedLabel.h"

#include <wx/tokenzr.h>

#include "app/PVAccessible.h"

WrappedLabel::WrappedLabel(wxWindow* parent, int width)
    : wxStaticText(parent, wxID_ANY, wxEmptyString), width_(width) {}

void WrappedLabel::SetText(const wxString& text) {
    text_ = text;
    SetLabelText(Wrapped(text));
    PVAccessible::SetName(this, text);
}

wxString WrappedLabel::Wrapped(const wxString& text) const {
    wxString lines;
    wxString line;
    for (wxString word : wxStringTokenize(text, " ", wxTOKEN_STRTOK)) {
        const wxString longer = line.empty() ? word : line + " " + word;
        if (Fits(longer)) {
            line = longer;
            continue;
        }
        if (!line.empty()) lines += line + "\n";
        while (!Fits(word)) {
            const size_t cut = FittingStart(word);
            lines += word.substr(0, cut) + "\n";
            word = word.substr(cut);
        }
        line = word;
    }
    return lines + line;
}

size_t WrappedLabel::FittingStart(const wxString& word) const {
    size_t fitting = 1;
    while (fitting < word.length() && Fits(word.substr(0, fitting + 1))) ++fitting;
    // A mark early in the line would leave most of it empty.
    const size_t mark = word.substr(0, fitting).find_last_of(".-/");
    return mark != wxString::npos && 2 * (mark + 1) >= fitting ? mark + 1 : fitting;
}

bool WrappedLabel::Fits(const wxString& line) const { return GetTextExtent(line).x <= width_; }
