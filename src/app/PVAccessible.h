#pragma once

#include <wx/string.h>

class wxWindow;

// What screen readers read of a window that the toolkit does not say itself: names,
// descriptions and roles, set on the GTK widget's accessible object.
class PVAccessible {
  public:
    static void SetName(wxWindow* window, const wxString& name);
    static void SetDescription(wxWindow* window, const wxString& description);
    // A top-level window that is a dialog, which GTK calls a frame when the toolkit makes it.
    static void MarkAsDialog(wxWindow* window);
};
