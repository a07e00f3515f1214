// Watches a program's window from outside its process, as the person and the window manager
// see it: when its list has been drawn, how long it takes to answer the window manager's ping
// and to repaint after being uncovered; and presses keys as a keyboard does (XTEST). Commands
// come one a line on standard input; every answer and event is one JSON object a line on
// standard output. Times are CLOCK_MONOTONIC nanoseconds, the clock of Python's
// time.monotonic_ns(), so that the caller can set them against the moment it sent a request.
//
//   find PID TITLE         {"window": ID}: the top-level window of process PID titled TITLE
//                          (waits up to 10 s for it to exist; {"window": 0} if it never does)
//   watch ID R G B         {"watching": ID}; then {"event": "mapped", "t": T} each time the
//                          window is mapped, and once {"event": "cards", "t": T}: the damage
//                          event after which more than kCardPixels of its pixels have the
//                          colour R G B (the selected card's background). One window at a
//                          time: a watch ends the one before
//   ping ID PERIOD_MS N    {"pinging": ID}; N _NET_WM_PING client messages, one every PERIOD_MS,
//                          as a window manager sends them; then {"event": "pings", "rtt_ns":
//                          [...]} with null for a ping not answered within kPingLimit
//   repaint ID             {"repainting": ID}; covers the window with another, uncovers it and
//                          then {"event": "repaint", "ns": T}: from the uncovering to the damage
//                          event after which the window shows again what it showed before (null
//                          after kRepaintLimit)
//   key KEYSYM             {"key": "KEYSYM", "t": T}: pressed and released; T just before the
//                          press
//
//   pvbench_xwatch         (on $DISPLAY)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kCardPixels = 1000;
constexpr int kColourTolerance = 8;
constexpr auto kFindLimit = std::chrono::seconds(10);
constexpr auto kPingLimit = std::chrono::seconds(10);
constexpr auto kRepaintLimit = std::chrono::seconds(5);

long long Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

[[noreturn]] void Fail(const std::string& text) {
    std::fprintf(stderr, "pvbench_xwatch: %s\n", text.c_str());
    std::exit(2);
}

void Say(const std::string& json) {
    std::fputs((json + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Windows come and go while they are looked at; a request about one that is gone is no fault.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

struct ImageDeleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using Image = std::unique_ptr<XImage, ImageDeleter>;

struct Ping {
    long long sent = 0;
    std::optional<long long> rtt;
};

struct PingRun {
    Window window = 0;
    long long period = 0;
    long count = 0;
    long long nextDue = 0;
    std::vector<Ping> pings;
};

struct Watch {
    Window window = 0;
    Damage damage = 0;
    unsigned long colour[3] = {0, 0, 0};
    bool cardsSeen = false;
};

struct Repaint {
    Window window = 0;
    Image before;
    long long uncovered = 0;
};

class Watcher {
  public:
    Watcher() {
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr) Fail("cannot open the display");
        XSetErrorHandler(&IgnoreErrors);
        int error = 0;
        if (!XDamageQueryExtension(display_, &damageEvent_, &error))
            Fail("the display has no DAMAGE extension");
        int major = 0, minor = 0;
        if (!XTestQueryExtension(display_, &error, &error, &major, &minor))
            Fail("the display has no XTEST extension");
        root_ = DefaultRootWindow(display_);
        protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
        ping_ = XInternAtom(display_, "_NET_WM_PING", False);
        pid_ = XInternAtom(display_, "_NET_WM_PID", False);
        // The answers to pings come to the root window.
        XSelectInput(display_, root_, SubstructureNotifyMask);
        XSync(display_, False);
    }

    int Run() {
        std::string pending;
        for (;;) {
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                Handle(event, Now());
            }
            SendDuePings();
            FinishPingRuns();
            FinishRepaint();
            // Sending may have read an answer off the connection into Xlib's queue, where poll
            // would not see it until its time-out.
            const int timeout = XEventsQueued(display_, QueuedAlready) ? 0 : NextTimeoutMs();
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(display_), POLLIN, 0}};
            if (poll(fds, 2, timeout) < 0) continue;
            if (fds[0].revents & (POLLIN | POLLHUP)) {
                char buffer[512];
                const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
                if (got <= 0) return 0;
                pending.append(buffer, static_cast<size_t>(got));
                for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                    Command(pending.substr(0, end));
                    pending.erase(0, end + 1);
                }
            }
        }
    }

  private:
    void Command(const std::string& line) {
        std::istringstream in(line);
        std::string name;
        in >> name;
        if (name == "find") {
            unsigned long pid = 0;
            in >> pid;
            std::string title;
            std::getline(in >> std::ws, title);
            Say("{\"window\": " + std::to_string(Find(pid, title)) + "}");
        } else if (name == "watch") {
            Watch watch;
            in >> watch.window >> watch.colour[0] >> watch.colour[1] >> watch.colour[2];
            StartWatch(watch);
        } else if (name == "ping") {
            PingRun run;
            long periodMs = 0;
            in >> run.window >> periodMs >> run.count;
            run.period = periodMs * 1000000LL;
            run.nextDue = Now();
            pingRuns_.push_back(std::move(run));
            Say("{\"pinging\": " + std::to_string(pingRuns_.back().window) + "}");
        } else if (name == "repaint") {
            Window window = 0;
            in >> window;
            StartRepaint(window);
        } else if (name == "key") {
            std::string keysym;
            in >> keysym;
            PressKey(keysym);
        } else if (name == "quit") {
            std::exit(0);
        } else {
            Fail("unknown command: " + line);
        }
    }

    // -- finding a window ----------------------------------------------------------------

    Window Find(unsigned long pid, const std::string& title) {
        const auto limit = Clock::now() + kFindLimit;
        for (;;) {
            if (Window found = Search(root_, pid, title)) return found;
            if (Clock::now() >= limit) return 0;
            usleep(10000);
        }
    }

    Window Search(Window window, unsigned long pid, const std::string& title) {
        if (window != root_ && PidOf(window) == pid && NameOf(window) == title) return window;
        Window rootReturn = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, window, &rootReturn, &parent, &children, &count)) return 0;
        Window found = 0;
        for (unsigned i = 0; i < count && !found; ++i) found = Search(children[i], pid, title);
        if (children) XFree(children);
        return found;
    }

    unsigned long PidOf(Window window) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        unsigned long pid = 0;
        if (XGetWindowProperty(display_, window, pid_, 0, 1, False, XA_CARDINAL, &type, &format,
                               &items, &after, &data) == Success &&
            data && items == 1 && format == 32)
            pid = *reinterpret_cast<unsigned long*>(data);
        if (data) XFree(data);
        return pid;
    }

    std::string NameOf(Window window) {
        char* name = nullptr;
        std::string text;
        if (XFetchName(display_, window, &name) && name) text = name;
        if (name) XFree(name);
        return text;
    }

    // -- watching a window's drawing -----------------------------------------------------

    void StartWatch(const Watch& watch) {
        // The window before may be gone with its process, and its damage with it.
        if (watch_.damage) XDamageDestroy(display_, watch_.damage);
        watch_ = watch;
        XSelectInput(display_, watch_.window, StructureNotifyMask);
        watch_.damage = XDamageCreate(display_, watch_.window, XDamageReportNonEmpty);
        XSync(display_, False);
        Say("{\"watching\": " + std::to_string(watch_.window) + "}");
    }

    void Handle(const XEvent& event, long long t) {
        if (event.type == damageEvent_ + XDamageNotify) {
            const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
            XDamageSubtract(display_, damage.damage, None, None);
            Damaged(damage.drawable, t);
        } else if (event.type == MapNotify) {
            if (watch_.window == event.xmap.window)
                Say("{\"event\": \"mapped\", \"t\": " + std::to_string(t) + "}");
        } else if (event.type == ClientMessage && event.xclient.message_type == protocols_ &&
                   static_cast<Atom>(event.xclient.data.l[0]) == ping_) {
            Answered(static_cast<Window>(event.xclient.data.l[2]), event.xclient.data.l[1], t);
        }
    }

    void Damaged(Drawable drawable, long long t) {
        if (watch_.window == drawable && !watch_.cardsSeen &&
            CountColour(watch_.window, watch_.colour) > kCardPixels) {
            watch_.cardsSeen = true;
            Say("{\"event\": \"cards\", \"t\": " + std::to_string(t) + "}");
        }
        if (repaint_ && repaint_->window == drawable && repaint_->uncovered) {
            Image now = Capture(drawable);
            if (now && SameImage(*now, *repaint_->before)) {
                Say("{\"event\": \"repaint\", \"ns\": " + std::to_string(t - repaint_->uncovered) +
                    "}");
                repaint_.reset();
            }
        }
    }

    Image Capture(Window window) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display_, window, &attributes) ||
            attributes.map_state != IsViewable)
            return nullptr;
        return Image(XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                               static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap));
    }

    static unsigned long Channel(unsigned long pixel, unsigned long mask) {
        if (mask == 0) return 0;
        int shift = 0;
        while (!((mask >> shift) & 1)) ++shift;
        const unsigned long value = (pixel & mask) >> shift;
        const unsigned long top = mask >> shift;
        return value * 255 / top;
    }

    long CountColour(Window window, const unsigned long (&colour)[3]) {
        Image image = Capture(window);
        if (!image) return 0;
        long count = 0;
        for (int y = 0; y < image->height; ++y) {
            for (int x = 0; x < image->width; ++x) {
                const unsigned long pixel = XGetPixel(image.get(), x, y);
                const long r = static_cast<long>(Channel(pixel, image->red_mask));
                const long g = static_cast<long>(Channel(pixel, image->green_mask));
                const long b = static_cast<long>(Channel(pixel, image->blue_mask));
                if (std::labs(r - static_cast<long>(colour[0])) <= kColourTolerance &&
                    std::labs(g - static_cast<long>(colour[1])) <= kColourTolerance &&
                    std::labs(b - static_cast<long>(colour[2])) <= kColourTolerance)
                    ++count;
            }
        }
        return count;
    }

    static bool SameImage(const XImage& a, const XImage& b) {
        if (a.width != b.width || a.height != b.height || a.bytes_per_line != b.bytes_per_line)
            return false;
        return std::memcmp(a.data, b.data, static_cast<size_t>(a.bytes_per_line) * a.height) == 0;
    }

    // -- the window manager's ping -------------------------------------------------------

    void SendDuePings() {
        const long long now = Now();
        for (PingRun& run : pingRuns_) {
            if (static_cast<long>(run.pings.size()) >= run.count || now < run.nextDue) continue;
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = run.window;
            event.xclient.message_type = protocols_;
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(ping_);
            // The window answers with the same message; its time field tells the pings apart.
            event.xclient.data.l[1] = static_cast<long>(run.pings.size()) + 1;
            event.xclient.data.l[2] = static_cast<long>(run.window);
            run.pings.push_back(Ping{Now(), std::nullopt});
            XSendEvent(display_, run.window, False, NoEventMask, &event);
            XFlush(display_);
            run.nextDue += run.period;
        }
    }

    void Answered(Window window, long serial, long long t) {
        for (PingRun& run : pingRuns_) {
            if (run.window != window || serial < 1 || serial > static_cast<long>(run.pings.size()))
                continue;
            Ping& ping = run.pings[static_cast<size_t>(serial - 1)];
            if (!ping.rtt) ping.rtt = t - ping.sent;
        }
    }

    void FinishPingRuns() {
        const long long now = Now();
        for (auto it = pingRuns_.begin(); it != pingRuns_.end();) {
            const bool allSent = static_cast<long>(it->pings.size()) >= it->count;
            const bool allAnswered = std::all_of(it->pings.begin(), it->pings.end(),
                                                 [](const Ping& ping) { return ping.rtt; });
            const bool late =
                allSent &&
                now - it->pings.back().sent >
                    std::chrono::duration_cast<std::chrono::nanoseconds>(kPingLimit).count();
            if (!allSent || !(allAnswered || late)) {
                ++it;
                continue;
            }
            std::string list;
            for (const Ping& ping : it->pings)
                list +=
                    (list.empty() ? "" : ", ") + (ping.rtt ? std::to_string(*ping.rtt) : "null");
            Say("{\"event\": \"pings\", \"rtt_ns\": [" + list + "]}");
            it = pingRuns_.erase(it);
        }
    }

    // -- repainting after being uncovered ------------------------------------------------

    void StartRepaint(Window window) {
        Say("{\"repainting\": " + std::to_string(window) + "}");
        auto repaint = std::make_unique<Repaint>();
        repaint->window = window;
        repaint->before = Capture(window);
        XWindowAttributes attributes;
        int x = 0, y = 0;
        Window child = 0;
        if (!repaint->before || !XGetWindowAttributes(display_, window, &attributes) ||
            !XTranslateCoordinates(display_, window, root_, 0, 0, &x, &y, &child)) {
            Say("{\"event\": \"repaint\", \"ns\": null}");
            return;
        }
        // A window of a colour the program never draws, above everything: the server fills it
        // as it maps it, and once it is gone only the program can draw its own window again.
        const Window cover =
            XCreateSimpleWindow(display_, root_, x, y, static_cast<unsigned>(attributes.width),
                                static_cast<unsigned>(attributes.height), 0, 0, 0xFF00FF);
        XSetWindowAttributes overrideRedirect;
        overrideRedirect.override_redirect = True;
        XChangeWindowAttributes(display_, cover, CWOverrideRedirect, &overrideRedirect);
        XMapRaised(display_, cover);
        XSync(display_, False);
        repaint->uncovered = Now();
        XDestroyWindow(display_, cover);
        XSync(display_, False);
        repaint_ = std::move(repaint);
        repaintLimit_ = Clock::now() + kRepaintLimit;
    }

    void FinishRepaint() {
        if (!repaint_ || Clock::now() < repaintLimit_) return;
        Say("{\"event\": \"repaint\", \"ns\": null}");
        repaint_.reset();
    }

    // -- the keyboard --------------------------------------------------------------------

    void PressKey(const std::string& name) {
        const KeySym keysym = XStringToKeysym(name.c_str());
        const KeyCode code = keysym == NoSymbol ? 0 : XKeysymToKeycode(display_, keysym);
        if (code == 0) Fail("no key for " + name);
        const long long t = Now();
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XSync(display_, False);
        Say("{\"key\": \"" + name + "\", \"t\": " + std::to_string(t) + "}");
    }

    int NextTimeoutMs() const {
        long long next = -1;
        for (const PingRun& run : pingRuns_) {
            if (static_cast<long>(run.pings.size()) < run.count)
                next = next < 0 ? run.nextDue : std::min(next, run.nextDue);
        }
        // Pings waiting for their answer and the repaint's limit are looked at every 50 ms.
        if (next < 0) return pingRuns_.empty() && !repaint_ ? -1 : 50;
        const long long wait = (next - Now()) / 1000000;
        return static_cast<int>(std::clamp(wait, 0LL, 50LL));
    }

    Display* display_ = nullptr;
    Window root_ = 0;
    int damageEvent_ = 0;
    Atom protocols_ = 0;
    Atom ping_ = 0;
    Atom pid_ = 0;
    Watch watch_;
    std::deque<PingRun> pingRuns_;
    std::unique_ptr<Repaint> repaint_;
    Clock::time_point repaintLimit_;
};

}  // namespace

int main() {
    Watcher watcher;
    return watcher.Run();
}
