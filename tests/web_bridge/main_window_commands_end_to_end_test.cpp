// The page's window commands against the real program. Without a display each is refused with
// "noDisplay". On a private Xvfb, a plain X window titled "Quillvar" stands in for the page's browser
// app window, and the test plays the window manager: it takes the root window's substructure
// redirection, so the requests the program sends for the window come to it. It keeps the window's
// _NET_WM_STATE as a window manager would, so that the program's reading of the state (fullscreen
// left for maximised, maximised toggled back) is checked too. Under openbox, a window pressed with the
// first button (the press's grab held by the window's own client, as the browser holds it) follows
// the pointer after "windowDrag" until the button is let go, twice in a row.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/virtual_display.h"
#include "web_bridge/program_page_steps.h"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

using nlohmann::json;

namespace {

using namespace program_page;

const char* const kWindowCommands[] = {"windowMinimize", "windowMaximizeToggle", "windowFullscreenToggle",
                                       "windowDrag"};

TEST(MainWindowCommandsEndToEnd, WithoutADisplayEachCommandIsRefused) {
    TempAppData app_data;
    Program program(app_data,
                    {"DISPLAY=", NoJackServerEnv()});
    PageClient page;
    std::string why;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;
    for (const char* type : kWindowCommands) {
        const json ack = Ask(page, {{"type", type}});
        ASSERT_TRUE(ack.is_object()) << type << " " << page.Seen();
        EXPECT_EQ(ack["ok"], false) << ack.dump();
        EXPECT_EQ(ack["error"], "noDisplay") << ack.dump();
    }
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
}

int g_x_error = 0;
int RecordXError(Display*, XErrorEvent* e) {
    g_x_error = e->error_code;
    return 0;
}

// The test's side of the display: the stand-in window and the window manager's part.
class StandInWindowManager {
public:
    explicit StandInWindowManager(const std::string& name) : d_(XOpenDisplay(name.c_str())) {
        if (d_ == nullptr) return;
        XSetErrorHandler(RecordXError);
        root_ = DefaultRootWindow(d_);
        window_ = XCreateSimpleWindow(d_, root_, 10, 10, 320, 200, 0, 0, 0);
        XStoreName(d_, window_, "Quillvar");
        XSelectInput(d_, window_, StructureNotifyMask);
        XMapWindow(d_, window_);
        for (XEvent e; XNextEvent(d_, &e) == 0 && e.type != MapNotify;) {
        }
        // Mapped before the redirection is taken: afterwards a map would be asked of this test.
        g_x_error = 0;
        XSelectInput(d_, root_, SubstructureRedirectMask | SubstructureNotifyMask);
        XSync(d_, False);
        redirected_ = g_x_error == 0;
    }
    ~StandInWindowManager() {
        if (d_ != nullptr) XCloseDisplay(d_);
    }
    // False when another window manager holds the display.
    bool ready() const { return d_ != nullptr && redirected_; }
    Atom atom(const char* name) { return XInternAtom(d_, name, False); }

    // The next client message sent for the stand-in window, within 30 s.
    std::optional<XClientMessageEvent> NextWindowManagerRequest() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            while (XPending(d_) > 0) {
                XEvent e;
                XNextEvent(d_, &e);
                if (e.type == ClientMessage && e.xclient.window == window_) {
                    if (e.xclient.message_type == atom("_NET_WM_STATE")) Apply(e.xclient);
                    return e.xclient;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }
    std::vector<Atom> States() {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<Atom> states;
        if (XGetWindowProperty(d_, window_, atom("_NET_WM_STATE"), 0, 64, False, XA_ATOM, &type, &format,
                               &count, &after, &data) == Success &&
            data != nullptr) {
            const auto* atoms = reinterpret_cast<const unsigned long*>(data);
            states.assign(atoms, atoms + count);
            XFree(data);
        }
        return states;
    }
    void Pointer(int& x, int& y) {
        Window root = 0, child = 0;
        int wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(d_, root_, &root, &child, &x, &y, &wx, &wy, &mask);
    }

private:
    // What a window manager does with a state request: the window's _NET_WM_STATE follows it.
    void Apply(const XClientMessageEvent& m) {
        std::vector<Atom> states = States();
        for (int i = 1; i <= 2; ++i) {
            const Atom a = static_cast<Atom>(m.data.l[i]);
            if (a == 0) continue;
            const auto at = std::find(states.begin(), states.end(), a);
            if (m.data.l[0] == 1 && at == states.end()) states.push_back(a);
            if (m.data.l[0] == 0 && at != states.end()) states.erase(at);
        }
        XChangeProperty(d_, window_, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(states.data()),
                        static_cast<int>(states.size()));
        XSync(d_, False);
    }

    Display* d_ = nullptr;
    Window root_ = 0;
    Window window_ = 0;
    bool redirected_ = false;
};

TEST(MainWindowCommandsEndToEnd, OnADisplayTheWindowManagerIsAskedForEachCommand) {
    // A private display, so that no real window manager answers in place of the test.
    const char* outer = std::getenv("DISPLAY");
    const std::string outer_display = outer != nullptr ? outer : "";
    ::unsetenv("DISPLAY");
    {
        VirtualDisplay display;
        ASSERT_FALSE(display.name().empty()) << "no Xvfb to start a display";
        StandInWindowManager wm(display.name());
        ASSERT_TRUE(wm.ready()) << "the display's window manager role is taken";

        TempAppData app_data;
        Program program(app_data, {"DISPLAY=" + display.name(),
                                   NoJackServerEnv()});
        PageClient page;
        std::string why;
        ASSERT_TRUE(StartPageSession(program, page, why)) << why;

        const auto ask = [&](const char* type) {
            const json ack = Ask(page, {{"type", type}});
            EXPECT_EQ(ack.value("ok", false), true) << type << " " << ack.dump() << " " << page.Seen();
            return wm.NextWindowManagerRequest();
        };
        const long fullscreen = static_cast<long>(wm.atom("_NET_WM_STATE_FULLSCREEN"));
        const long vert = static_cast<long>(wm.atom("_NET_WM_STATE_MAXIMIZED_VERT"));
        const long horz = static_cast<long>(wm.atom("_NET_WM_STATE_MAXIMIZED_HORZ"));

        // Fullscreen on.
        auto m = ask("windowFullscreenToggle");
        ASSERT_TRUE(m.has_value()) << "no request reached the window manager";
        EXPECT_EQ(m->message_type, wm.atom("_NET_WM_STATE"));
        EXPECT_EQ(m->data.l[0], 1);
        EXPECT_EQ(m->data.l[1], fullscreen);
        // Maximise from fullscreen: fullscreen is left, then the window is maximised.
        m = ask("windowMaximizeToggle");
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->data.l[0], 0);
        EXPECT_EQ(m->data.l[1], fullscreen);
        m = wm.NextWindowManagerRequest();
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->data.l[0], 1);
        EXPECT_EQ(m->data.l[1], vert);
        EXPECT_EQ(m->data.l[2], horz);
        EXPECT_EQ(wm.States(), (std::vector<Atom>{static_cast<Atom>(vert), static_cast<Atom>(horz)}));
        // Maximised: the toggle restores.
        m = ask("windowMaximizeToggle");
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->data.l[0], 0);
        EXPECT_EQ(m->data.l[1], vert);
        EXPECT_TRUE(wm.States().empty());
        // Minimise: the ICCCM iconify request.
        m = ask("windowMinimize");
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->message_type, wm.atom("WM_CHANGE_STATE"));
        EXPECT_EQ(m->data.l[0], IconicState);
        // Drag: a move that starts where the pointer is.
        int x = -1, y = -1;
        wm.Pointer(x, y);
        m = ask("windowDrag");
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->message_type, wm.atom("_NET_WM_MOVERESIZE"));
        EXPECT_EQ(m->data.l[0], x);
        EXPECT_EQ(m->data.l[1], y);
        EXPECT_EQ(m->data.l[2], 8) << "move";
        EXPECT_EQ(m->data.l[3], 1) << "button 1";

        program.Signal(SIGTERM);
        EXPECT_EQ(program.Wait(), 0);
    }
    if (!outer_display.empty()) ::setenv("DISPLAY", outer_display.c_str(), 1);
}

// openbox on the test's display, started and stopped by its process id; ready once it names its check
// window on the root window, as an EWMH window manager does.
class Openbox {
public:
    Openbox(Display* d) {
        const char* argv[] = {"openbox", "--sm-disable", nullptr};
        if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
            pid_ = -1;
            return;
        }
        const Window root = DefaultRootWindow(d);
        XSelectInput(d, root, PropertyChangeMask);
        const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ready_ && std::chrono::steady_clock::now() < until) {
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d, root, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                                   &data) == Success &&
                data != nullptr) {
                ready_ = count == 1;
                XFree(data);
            }
            if (!ready_) WaitForEvent(d, until);
        }
        XSelectInput(d, root, NoEventMask);
    }
    ~Openbox() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }

    // Reads the display's next events, or returns when `until` has passed.
    static void WaitForEvent(Display* d, std::chrono::steady_clock::time_point until) {
        if (XPending(d) == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
        }
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The client window's top-left corner on the screen.
void WindowOrigin(Display* d, Window w, int& x, int& y) {
    Window child = 0;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
}

TEST(MainWindowCommandsEndToEnd, UnderAWindowManagerTheWindowFollowsThePointerWhileTheButtonIsHeld) {
    const char* outer = std::getenv("DISPLAY");
    const std::string outer_display = outer != nullptr ? outer : "";
    ::unsetenv("DISPLAY");
    {
        VirtualDisplay display;
        ASSERT_FALSE(display.name().empty()) << "no Xvfb to start a display";
        Display* d = XOpenDisplay(display.name().c_str());
        ASSERT_NE(d, nullptr);
        int xtest_event = 0, xtest_error = 0, xtest_major = 0, xtest_minor = 0;
        ASSERT_TRUE(XTestQueryExtension(d, &xtest_event, &xtest_error, &xtest_major, &xtest_minor));
        {
            // The stand-in for the browser's app window: it takes its button presses, so a press on it
            // leaves the pointer grabbed by this client, as a press on the page leaves it with the
            // browser, and the window manager cannot take the pointer over. Mapped before openbox
            // starts, which then takes it over (reparents it into its frame) as it takes every window
            // it finds at its start.
            const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 100, 320, 200, 0, 0, 0);
            XStoreName(d, window, "Quillvar");
            XSelectInput(d, window, StructureNotifyMask | ButtonPressMask | ButtonReleaseMask);
            XMapWindow(d, window);
            for (XEvent e; XNextEvent(d, &e) == 0 && e.type != MapNotify;) {
            }
            Openbox wm(d);
            ASSERT_TRUE(wm.ready()) << "openbox did not start (package openbox)";
            const auto framed = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (;;) {
                Window root = 0, parent = 0, *children = nullptr;
                unsigned count = 0;
                XQueryTree(d, window, &root, &parent, &children, &count);
                if (children != nullptr) XFree(children);
                if (parent != root || std::chrono::steady_clock::now() >= framed) break;
                Openbox::WaitForEvent(d, framed);
            }

            TempAppData app_data;
            Program program(app_data, {"DISPLAY=" + display.name(),
                                       NoJackServerEnv()});
            PageClient page;
            std::string why;
            ASSERT_TRUE(StartPageSession(program, page, why)) << why;

            // Two moves, each pressed on the window and carried over twenty pointer steps.
            for (const auto& [dx, dy] : {std::pair{120, 80}, std::pair{-60, 40}}) {
                int x0 = 0, y0 = 0;
                WindowOrigin(d, window, x0, y0);
                XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x0 + 40, y0 + 40);
                XTestFakeButtonEvent(d, 1, True, CurrentTime);
                XSync(d, False);
                const json ack = Ask(page, {{"type", "windowDrag"}});
                ASSERT_EQ(ack.value("ok", false), true) << ack.dump() << " " << page.Seen();
                for (int step = 1; step <= 20; ++step) {
                    XTestFakeMotionEvent(d, -1, x0 + 40 + dx * step / 20, y0 + 40 + dy * step / 20,
                                         CurrentTime);
                    XSync(d, False);
                }
                int x = 0, y = 0;
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                for (;;) {
                    WindowOrigin(d, window, x, y);
                    if ((x == x0 + dx && y == y0 + dy) || std::chrono::steady_clock::now() >= until) break;
                    Openbox::WaitForEvent(d, until);
                }
                XTestFakeButtonEvent(d, 1, False, CurrentTime);
                XSync(d, False);
                EXPECT_EQ(x, x0 + dx) << "the window did not follow the pointer";
                EXPECT_EQ(y, y0 + dy) << "the window did not follow the pointer";
            }

            program.Signal(SIGTERM);
            EXPECT_EQ(program.Wait(), 0);
        }
        XCloseDisplay(d);
    }
    if (!outer_display.empty()) ::setenv("DISPLAY", outer_display.c_str(), 1);
}

}  // namespace
