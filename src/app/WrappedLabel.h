#pragma once

#include <wx/stattext.h>

// A text that wraps at a width rather than being cut off: between words, and inside a word too
// long for a line (an origin, say) after a dot, hyphen or slash where one fits. The text is
// plain, never markup or mnemonics, and a screen reader reads it whole, as one line.
class WrappedLabel : public wxStaticText {
  public:
    WrappedLabel(wxWindow* parent, int width);

    // Wrapped with the label's font as it is now: set the font first.
    void SetText(const wxString& text);
    const wxString& Text() const { return text_; }

  private:
    wxString Wrapped(const wxString& text) const;
    // The longest start of `word` that fits a line, ending after a dot, hyphen or slash in
    // its second half when there is one; at least one character.
    size_t FittingStart(const wxString& word) const;
    bool Fits(const wxString& line) const;

    int width_;
    wxString text_;
};
