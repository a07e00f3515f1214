#include "app/PVDrawWatch.h"

#include <dlfcn.h>
#include <wx/window.h>

namespace {

// GObject is in the process with the toolkit; its headers are not needed for one call, and a
// desktop without it never reports a drawing (the caller's wait then ends at its limit).
using Callback = void (*)();
using DestroyNotify = void (*)(void*, void*);
using ConnectFn = unsigned long (*)(void*, const char*, Callback, void*, DestroyNotify, int);
constexpr int kConnectAfter = 1;

int Drawn(void*, void*, void* data) {
    (*static_cast<std::function<void()>*>(data))();
    // Drawing goes on as if nobody had listened.
    return 0;
}

void Release(void* data, void*) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void PVDrawWatch::Watch(wxWindow* window, std::function<void()> drawn) {
    static const auto connect =
        reinterpret_cast<ConnectFn>(dlsym(RTLD_DEFAULT, "g_signal_connect_data"));
    void* widget = window ? window->GetHandle() : nullptr;
    if (connect == nullptr || widget == nullptr) return;
    connect(widget, "draw", reinterpret_cast<Callback>(&Drawn),
            new std::function<void()>(std::move(drawn)), &Release, kConnectAfter);
}
