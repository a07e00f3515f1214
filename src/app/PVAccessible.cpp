#include "app/PVAccessible.h"

#include <dlfcn.h>
#include <wx/window.h>

namespace {

// GTK and ATK are in the process with the toolkit; their headers are not needed for two calls,
// and a desktop without them simply gets no names.
using GetAccessibleFn = void* (*)(void*);
using SetTextFn = void (*)(void*, const char*);

template <typename Fn>
Fn Lookup(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

void* AccessibleOf(wxWindow* window) {
    static const GetAccessibleFn getAccessible =
        Lookup<GetAccessibleFn>("gtk_widget_get_accessible");
    if (getAccessible == nullptr || window == nullptr) return nullptr;
    // The widget that takes the focus is the one a screen reader reads.
    void* widget = window->GetConnectWidget();
    return widget ? getAccessible(widget) : nullptr;
}

void SetText(const char* function, wxWindow* window, const wxString& text) {
    const SetTextFn set = Lookup<SetTextFn>(function);
    void* accessible = AccessibleOf(window);
    if (set && accessible) set(accessible, text.utf8_str());
}

}  // namespace

void PVAccessible::SetName(wxWindow* window, const wxString& name) {
    SetText("atk_object_set_name", window, name);
}

void PVAccessible::SetDescription(wxWindow* window, const wxString& description) {
    SetText("atk_object_set_description", window, description);
}
