#pragma once

class CertificateListBox;

// The certificate list as GTK's accessibility layer gives it to screen readers: a list with one
// list item per row (its card's text, its place, selected or not, where it is on the screen),
// instead of the plain panel that GTK makes of a window the toolkit draws itself. The rows'
// objects read the list as they are asked; the list reports each change here.
class CertificateListBoxAccessible {
  public:
    // Before anything has asked for the list's accessible object.
    static void Attach(CertificateListBox* list);
    // While the list and its widget are still whole.
    static void Detach(CertificateListBox* list);

    // The list's rows from `first` on are new.
    static void RowsAdded(CertificateListBox* list, int first);
    // The list's rows are all gone.
    static void RowsCleared(CertificateListBox* list);
    // The selection went from row `from` to row `to` (either may be none, wxNOT_FOUND).
    static void SelectionMoved(CertificateListBox* list, int from, int to);
    // The list took or lost the keyboard focus, with the row `selected` selected.
    static void FocusChanged(CertificateListBox* list, int selected, bool focused);
};
