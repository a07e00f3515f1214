/*
 * Breaks a text into lines no wider than width_, measuring each candidate line in the label's
 * current font. SetText passes the broken text to the label and the unbroken one to the screen
 * reader; Wrapped fills the lines word by word, and FittingStart cuts a word that is too wide even
 * alone.
 */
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
        const wxString lead = line.empty() ? wxString() : line + " ";
        if (Fits(lead + word)) {
            line = lead + word;
        } else if (Fits(word)) {
            // The line is never empty here: on an empty one the first test would already have
            // taken the word.
            lines += line + "\n";
            line = word;
        } else {
            // A word longer than a line begins where the line stands and goes on over the next.
            line = lead;
            // A cut of 0 just ends the started line; on an empty line at least one character goes,
            // so the loop ends at any width.
            while (!Fits(line + word)) {
                const size_t cut = FittingStart(line, word);
                lines += wxString(line + word.substr(0, cut)).Trim() + "\n";
                word = word.substr(cut);
                line.clear();
            }
            line += word;
        }
    }
    return lines + line;
}

size_t WrappedLabel::FittingStart(const wxString& line, const wxString& word) const {
    size_t fitting = line.empty() ? 1 : 0;
    while (fitting < word.length() && Fits(line + word.substr(0, fitting + 1))) ++fitting;
    // A mark early in the line would leave most of it empty.
    const size_t mark = word.substr(0, fitting).find_last_of(".-/");
    // With 10 characters fitting, a mark at index 4 cuts after 5, while one at index 3 is ignored
    // and the cut falls at 10.
    return mark != wxString::npos && 2 * (mark + 1) >= fitting ? mark + 1 : fitting;
}

bool WrappedLabel::Fits(const wxString& line) const { return GetTextExtent(line).x <= width_; }
