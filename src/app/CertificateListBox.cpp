/*
 * Keeps the certificate cards beside the HTML list box that draws them, and passes changes on to
 * the screen reader's view of the list. Adding and clearing update the box and the cards first and
 * report afterwards, because the accessible rows read their text, place and state back from here.
 * The last reported row is remembered, so that a selection change can be told as a move from one
 * row to another.
 */
#include "app/CertificateListBox.h"

#include "app/CertificateListBoxAccessible.h"
#include "app/HostText.h"
#include "app/PVAccessible.h"

namespace {

const wxColour kSelectionBackground(0xD2, 0xE4, 0xFA);

}  // namespace

CertificateListBox::CertificateListBox(wxWindow* parent, wxWindowID id, const wxPoint& pos,
                                       const wxSize& size)
    : wxSimpleHtmlListBox(parent, id, pos, size, 0, nullptr, wxBORDER_SUNKEN) {
    // Before anything asks for the list's accessible object, which is made on the first ask.
    CertificateListBoxAccessible::Attach(this);
    SetBackgroundColour(*wxWHITE);
    SetSelectionBackground(kSelectionBackground);
    PVAccessible::SetName(this, kName);
    Describe();
    Bind(wxEVT_SET_FOCUS, &CertificateListBox::OnFocus, this);
    Bind(wxEVT_KILL_FOCUS, &CertificateListBox::OnFocus, this);
}

CertificateListBox::~CertificateListBox() { CertificateListBoxAccessible::Detach(this); }

void CertificateListBox::AppendCards(const std::vector<CertCard>& cards) {
    // One append for all: the list measures every row again at each append.
    wxArrayString markup;
    markup.reserve(cards.size());
    for (const CertCard& card : cards) markup.Add(FromHostText(card.html));
    // Taken before the insert: with 3 cards listed and 2 added, first is 3, and rows 3 and 4 are
    // reported as new.
    const int first = RowCount();
    cards_.insert(cards_.end(), cards.begin(), cards.end());
    Append(markup);
    CertificateListBoxAccessible::RowsAdded(this, first);
}

void CertificateListBox::ClearCards() {
    Clear();
    cards_.clear();
    // No move is reported here, since the row objects go away with the cards.
    announced_ = wxNOT_FOUND;
    CertificateListBoxAccessible::RowsCleared(this);
    Describe();
}

void CertificateListBox::SelectionChanged() {
    // A selection beyond the stored cards counts as none; wxNOT_FOUND is -1, so it passes the
    // comparison unchanged.
    const int row = GetSelection() < RowCount() ? GetSelection() : wxNOT_FOUND;
    if (row != announced_) CertificateListBoxAccessible::SelectionMoved(this, announced_, row);
    announced_ = row;
    Describe();
}

std::string CertificateListBox::SelectedNotice() const {
    const int row = GetSelection();
    return row == wxNOT_FOUND || row >= RowCount() ? std::string() : cards_[row].notice;
}

std::string CertificateListBox::RowText(int row) const {
    // at() throws for a row outside the cards, so the index must be a current one.
    return FromHostText(cards_.at(row).text).utf8_string();
}

wxRect CertificateListBox::RowOnScreen(int row) const {
    if (!IsShownOnScreen() || !IsRowVisible(row)) return wxRect();
    // A row partly scrolled out yields just its part inside the client area.
    const wxRect rect = GetItemRect(row).Intersect(wxRect(GetClientSize()));
    return wxRect(ClientToScreen(rect.GetPosition()), rect.GetSize());
}

void CertificateListBox::SelectFromAssistant(int row) {
    if (row < 0 || row >= RowCount()) return;
    SetSelection(row);
    // SetSelection sends no event itself; this one lets handlers react as they would to a click.
    SendSelectedEvent();
}

wxString CertificateListBox::OnGetItemMarkup(size_t n) const {
    return "<table width='100%' cellspacing='0' cellpadding='6'><tr><td>" + OnGetItem(n) +
           "</td></tr></table>";
}

void CertificateListBox::OnFocus(wxFocusEvent& e) {
    CertificateListBoxAccessible::FocusChanged(this, announced_,
                                               e.GetEventType() == wxEVT_SET_FOCUS);
    // Lets the toolkit's own focus handling run too.
    e.Skip();
}

void CertificateListBox::Describe() {
    const std::string notice = SelectedNotice();
    const wxString help(kHelp);
    PVAccessible::SetDescription(this, notice.empty() ? help : FromHostText(notice) + " " + help);
}
