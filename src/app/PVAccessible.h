#pragma once

#include <wx/string.h>

class wxWindow;

// Names and descriptions that screen readers read for a window. The toolkit has no portable way
// to set them on GTK, so they go to the GTK widget's accessible object directly.
class PVAccessible {
  public:
    static void SetName(wxWindow* window, const wxString& name);
    static void SetDescription(wxWindow* window, const wxString& description);
};
