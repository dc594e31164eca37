// Window manager requests for the page's app window. User-interface thread.
#include "platform/x11_window_commands.h"

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <vector>

#include "platform/window_capture.h"
#include "platform/x11_library.h"

// After the Xlib headers: Xatom.h names atoms with macros as well.
#include <X11/Xatom.h>

namespace {

// EWMH actions of _NET_WM_STATE and the move direction of _NET_WM_MOVERESIZE; source 1 is an ordinary
// application.
constexpr long kStateRemove = 0;
constexpr long kStateAdd = 1;
constexpr long kMoveResizeMove = 8;
constexpr long kSourceApplication = 1;
// _NET_MOVERESIZE_WINDOW's first word: the gravity in the low byte, then which of x and y are given,
// then the source. Static gravity: the coordinates are where the client window itself goes, whatever
// frame the window manager draws around it.
constexpr long kMoveWindowFlags = StaticGravity | (1L << 8) | (1L << 9) | (kSourceApplication << 12);

struct DisplayCloser {
    void operator()(Display* d) const {
        if (d != nullptr) X11().XCloseDisplay(d);
    }
};

// The 32-bit items of a window's property of the given name and type, at most `max`; empty when the
// property is missing, of another type, or the window has gone.
std::vector<unsigned long> Property32(Display* d, Window w, const char* name, Atom wanted, long max) {
    const X11Library& x = X11();
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (x.XGetWindowProperty(d, w, x.XInternAtom(d, name, False), 0, max, False, wanted, &type, &format,
                             &count, &after, &data) == Success &&
        data != nullptr) {
        if (type == wanted && format == 32) {
            const auto* values = reinterpret_cast<const unsigned long*>(data);
            items.assign(values, values + count);
        }
        x.XFree(data);
    }
    return items;
}

// The atoms of _NET_WM_STATE the window has now; empty when it has none or has gone.
std::vector<Atom> WindowStates(Display* d, Window w) {
    const std::vector<unsigned long> items = Property32(d, w, "_NET_WM_STATE", XA_ATOM, 64);
    return std::vector<Atom>(items.begin(), items.end());
}

bool Has(const std::vector<Atom>& states, Atom atom) {
    for (Atom a : states) {
        if (a == atom) return true;
    }
    return false;
}

// Window managers take these requests from the root window with the substructure masks (ICCCM 4.1.4,
// EWMH "root window messages").
void SendToWindowManager(Display* d, Window w, const char* message, std::initializer_list<long> data) {
    const X11Library& x = X11();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = x.XInternAtom(d, message, False);
    event.xclient.format = 32;
    int i = 0;
    for (long value : data) event.xclient.data.l[i++] = value;
    x.XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

void ChangeState(Display* d, Window w, long action, const char* first, const char* second = nullptr) {
    const X11Library& x = X11();
    const long a = static_cast<long>(x.XInternAtom(d, first, False));
    const long b = second != nullptr ? static_cast<long>(x.XInternAtom(d, second, False)) : 0;
    SendToWindowManager(d, w, "_NET_WM_STATE", {action, a, b, kSourceApplication, 0});
}

// A display and the page's app window on it; `error` says why not.
std::unique_ptr<Display, DisplayCloser> OpenPageWindow(Window& window, std::string& error) {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        error = "noDisplay";
        return nullptr;
    }
    std::string why;
    if (LoadX11Library(why) == nullptr) {
        error = "windowSystemUnavailable";
        return nullptr;
    }
    std::unique_ptr<Display, DisplayCloser> display(X11().XOpenDisplay(name));
    if (!display) {
        error = "noDisplay";
        return nullptr;
    }
    // The finder also installs the error handler that keeps a window closing meanwhile from ending
    // the program.
    window = static_cast<Window>(FindX11PageAppWindow());
    if (window == 0) {
        error = "windowNotFound";
        return nullptr;
    }
    return display;
}

// Whether an EWMH window manager runs: it names its check window on the root window.
bool WindowManagerPresent(Display* d) {
    return Property32(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1).size() == 1;
}

struct PointerState {
    int x = 0;
    int y = 0;
    unsigned mask = 0;
};

bool QueryPointer(Display* d, PointerState& p) {
    Window root = 0;
    Window child = 0;
    int window_x = 0;
    int window_y = 0;
    return X11().XQueryPointer(d, DefaultRootWindow(d), &root, &child, &p.x, &p.y, &window_x, &window_y,
                               &p.mask) != 0;
}

// The client window's top-left corner on the root window.
bool WindowOrigin(Display* d, Window w, int& x, int& y) {
    Window child = 0;
    return X11().XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child) != 0;
}

}  // namespace

X11WindowDrag::~X11WindowDrag() {
    if (display_ != nullptr) X11().XCloseDisplay(display_);
}

bool X11WindowDrag::Follow() {
    if (display_ == nullptr) return false;
    PointerState p;
    int x = 0;
    int y = 0;
    const Window w = static_cast<Window>(window_);
    // A window that has gone fails the translation (the finder's error handler keeps it quiet).
    if (!QueryPointer(display_, p) || (p.mask & Button1Mask) == 0 || !WindowOrigin(display_, w, x, y)) {
        X11().XCloseDisplay(display_);
        display_ = nullptr;
        return false;
    }
    const int dx = p.x - pointer_x_;
    const int dy = p.y - pointer_y_;
    if (dx == last_dx_ && dy == last_dy_) return true;
    last_dx_ = dx;
    last_dy_ = dy;
    if (window_manager_) {
        SendToWindowManager(display_, w, "_NET_MOVERESIZE_WINDOW",
                            {kMoveWindowFlags, window_x_ + dx, window_y_ + dy, 0, 0});
    } else {
        X11().XMoveWindow(display_, w, window_x_ + dx, window_y_ + dy);
    }
    X11().XFlush(display_);
    return true;
}

std::unique_ptr<X11WindowDrag> StartX11WindowDrag(std::string& error) {
    error.clear();
    Window window = 0;
    std::unique_ptr<Display, DisplayCloser> display = OpenPageWindow(window, error);
    if (!display) return nullptr;
    PointerState p;
    int x = 0;
    int y = 0;
    if (!QueryPointer(display.get(), p) || (p.mask & Button1Mask) == 0 ||
        !WindowOrigin(display.get(), window, x, y)) {
        // Nobody holds the pointer: the window manager's own move follows the mouse.
        display.reset();
        error = SendX11WindowCommand(X11WindowCommand::kDrag);
        return nullptr;
    }
    std::unique_ptr<X11WindowDrag> drag(new X11WindowDrag());
    drag->window_manager_ = WindowManagerPresent(display.get());
    drag->window_ = window;
    drag->pointer_x_ = p.x;
    drag->pointer_y_ = p.y;
    drag->window_x_ = x;
    drag->window_y_ = y;
    drag->display_ = display.release();
    return drag;
}

std::string SendX11WindowCommand(X11WindowCommand command) {
    Window window = 0;
    std::string error;
    std::unique_ptr<Display, DisplayCloser> display = OpenPageWindow(window, error);
    if (!display) return error;
    Display* d = display.get();
    const X11Library& x = X11();
    switch (command) {
        case X11WindowCommand::kMinimize:
            SendToWindowManager(d, window, "WM_CHANGE_STATE", {IconicState, 0, 0, 0, 0});
            break;
        case X11WindowCommand::kMaximizeToggle: {
            const std::vector<Atom> states = WindowStates(d, window);
            const bool fullscreen = Has(states, x.XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False));
            const bool maximized = Has(states, x.XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False)) &&
                                   Has(states, x.XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
            if (fullscreen) ChangeState(d, window, kStateRemove, "_NET_WM_STATE_FULLSCREEN");
            // Leaving fullscreen lands maximised; otherwise the command toggles.
            ChangeState(d, window, fullscreen || !maximized ? kStateAdd : kStateRemove,
                        "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
            break;
        }
        case X11WindowCommand::kFullscreenToggle: {
            const bool fullscreen =
                Has(WindowStates(d, window), x.XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False));
            ChangeState(d, window, fullscreen ? kStateRemove : kStateAdd, "_NET_WM_STATE_FULLSCREEN");
            break;
        }
        case X11WindowCommand::kDrag: {
            Window root = 0;
            Window child = 0;
            int root_x = 0;
            int root_y = 0;
            int window_x = 0;
            int window_y = 0;
            unsigned mask = 0;
            x.XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &window_x, &window_y,
                            &mask);
            // The page's window holds the pointer while its button is down; the window manager can
            // only take the move over once that grab is let go.
            x.XUngrabPointer(d, CurrentTime);
            SendToWindowManager(d, window, "_NET_WM_MOVERESIZE",
                                {root_x, root_y, kMoveResizeMove, Button1, kSourceApplication});
            break;
        }
    }
    x.XSync(d, False);
    return {};
}
