#pragma once

#include <functional>

class wxWindow;

// Tells when GTK has drawn a window on the screen: the toolkit's own paint events come only for
// the windows it draws itself, and not at all for native widgets.
class PVDrawWatch {
  public:
    // `drawn` runs each time the window has been drawn, on the desktop's thread.
    static void Watch(wxWindow* window, std::function<void()> drawn);
};
