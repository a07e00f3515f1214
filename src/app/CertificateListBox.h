#pragma once

#include <wx/htmllbox.h>

#include <string>
#include <vector>

#include "cert/CertCard.h"

// The certificates to choose from: the core's HTML cards, drawn by the toolkit's HTML list box,
// and for a screen reader a list with one item per card, named with the card's plain text.
class CertificateListBox : public wxSimpleHtmlListBox {
  public:
    static constexpr const char* kName = "Certificates";
    static constexpr const char* kHelp =
        "Arrow keys choose a certificate, Enter takes it, Escape cancels.";

    CertificateListBox(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size);
    ~CertificateListBox() override;

    // Puts the cards in, in one go, after those already listed.
    void AppendCards(const std::vector<CertCard>& cards);
    void ClearCards();
    // Tells a screen reader of the row selected now, and says its notice in the list's
    // description; called after every change of the selection.
    void SelectionChanged();
    // The selected row's notice (why it cannot sign now); empty when there is nothing to say.
    std::string SelectedNotice() const;

    // What the list's accessible rows read.
    int RowCount() const { return static_cast<int>(cards_.size()); }
    std::string RowText(int row) const;
    // Where the row is on the screen; empty while it is scrolled out of view or hidden.
    wxRect RowOnScreen(int row) const;
    // A screen reader's choice of a row: selected as a click would select it.
    void SelectFromAssistant(int row);

  protected:
    // Padding keeps the text off the list's edges.
    wxString OnGetItemMarkup(size_t n) const override;
    // A selected card keeps its own colours on a light highlight, so an expired one stays red.
    wxColour GetSelectedTextColour(const wxColour& colFg) const override { return colFg; }

  private:
    void OnFocus(wxFocusEvent& e);
    void Describe();

    std::vector<CertCard> cards_;
    // The row a screen reader was last told was selected.
    int announced_ = wxNOT_FOUND;
};
