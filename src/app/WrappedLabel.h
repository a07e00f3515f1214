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

  protected:
    // GTK measures a label in the font it had before the last change until it has drawn it
    // once, and the window would be laid out for the old font; the toolkit measures the text
    // in the font it is shown in.
    wxSize DoGetBestSize() const override { return GetTextExtent(GetLabelText()); }

  private:
    wxString Wrapped(const wxString& text) const;
    // The longest start of `word` that fits on `line`, ending after a dot, hyphen or slash in
    // its second half when there is one; at least one character on an empty line.
    size_t FittingStart(const wxString& line, const wxString& word) const;
    bool Fits(const wxString& line) const;

    int width_;
    wxString text_;
};
