#include "app/PVAccessible.h"

#include <gtk/gtk.h>
#include <wx/window.h>

namespace {

// The widget that takes the focus is the one a screen reader reads.
AtkObject* AccessibleOf(wxWindow* window) {
    return gtk_widget_get_accessible(window->GetConnectWidget());
}

}  // namespace

void PVAccessible::SetName(wxWindow* window, const wxString& name) {
    atk_object_set_name(AccessibleOf(window), name.utf8_str());
}

void PVAccessible::SetDescription(wxWindow* window, const wxString& description) {
    atk_object_set_description(AccessibleOf(window), description.utf8_str());
}

void PVAccessible::MarkAsDialog(wxWindow* window) {
    // The window itself, not its client area.
    GtkWidget* widget = static_cast<GtkWidget*>(window->GetHandle());
    atk_object_set_role(gtk_widget_get_accessible(widget), ATK_ROLE_DIALOG);
}
