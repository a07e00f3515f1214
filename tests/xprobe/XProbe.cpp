// What a window manager and a compositor see of a window: whether it answers the window
// manager's ping, and whether it draws itself again when part of it must be redrawn. For tests
// that must tell a window that goes on from one that is frozen.
//
//   pvxprobe ping WINDOW        the ping's round trip in milliseconds, or "timeout"
//   pvxprobe repaint WINDOW     the time from an expose to the window's next drawing, or "timeout"
//
// WINDOW is the client window's id (decimal or 0x hex). Gives up after two seconds.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(2);

// Waits for an event that `wanted` accepts; false when none came within the limit.
bool WaitFor(Display* display, const std::function<bool(const XEvent&)>& wanted) {
    const Clock::time_point end = Clock::now() + kLimit;
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (wanted(event)) return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left.count()));
    }
}

bool Ping(Display* display, Window window) {
    const Window root = DefaultRootWindow(display);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    // The client answers to the root, for the window manager: a root listener hears it too.
    XSelectInput(display, root, SubstructureNotifyMask);
    const long stamp = static_cast<long>(Clock::now().time_since_epoch().count() & 0x7FFFFFFF);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ping);
    event.xclient.data.l[1] = stamp;
    event.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    return WaitFor(display, [&](const XEvent& reply) {
        return reply.type == ClientMessage && reply.xclient.message_type == protocols &&
               static_cast<Atom>(reply.xclient.data.l[0]) == ping &&
               reply.xclient.data.l[1] == stamp;
    });
}

bool Repaint(Display* display, Window window) {
    int eventBase = 0, errorBase = 0;
    if (!XDamageQueryExtension(display, &eventBase, &errorBase)) {
        std::fprintf(stderr, "pvxprobe: the X server has no DAMAGE extension\n");
        std::exit(2);
    }
    const Damage damage = XDamageCreate(display, window, XDamageReportNonEmpty);
    XSync(display, False);
    // What was drawn before the expose is not the answer to it.
    XDamageSubtract(display, damage, None, None);
    XSync(display, False);
    while (XPending(display) > 0) {
        XEvent stale;
        XNextEvent(display, &stale);
    }
    XClearArea(display, window, 0, 0, 0, 0, True);
    XFlush(display);
    return WaitFor(display,
                   [&](const XEvent& event) { return event.type == eventBase + XDamageNotify; });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "ping") != 0 && std::strcmp(argv[1], "repaint") != 0)) {
        std::fprintf(stderr, "usage: pvxprobe ping|repaint WINDOW\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "pvxprobe: cannot open the display\n");
        return 2;
    }
    const Window window = std::strtoul(argv[2], nullptr, 0);
    const Clock::time_point start = Clock::now();
    const bool answered =
        std::strcmp(argv[1], "ping") == 0 ? Ping(display, window) : Repaint(display, window);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (answered)
        std::printf("%.1f\n", ms);
    else
        std::printf("timeout\n");
    XCloseDisplay(display);
    return 0;
}
