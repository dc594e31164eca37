// The X11 editor window system: one display connection of its own, top-level tool windows with a
// child panel a plug-in embeds into by window id. A plug-in window that appears in a panel (made there
// or reparented into it) is told it is embedded, the XEmbed way. The connection may be lost (a window
// killed with xkill ends it): its windows count as destroyed and a new connection serves the next
// window. User-interface thread; the program watches the connection's descriptor and calls
// processEvents when it is readable.
#include <X11/Xatom.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>

#include "platform/editor_windows.h"
#include "platform/x11_library.h"

namespace {

// XEmbed: the message the embedder sends a client once it sits in the embedder's window, the
// protocol version this side speaks, and the client's "map me" flag in its _XEMBED_INFO.
constexpr long kXEmbedEmbeddedNotify = 0;
constexpr long kXEmbedVersion = 0;
constexpr unsigned long kXEmbedMapped = 1;

// A plug-in's window may vanish between a query and a call on it; such errors are expected here and
// must not end the process the way the library's default handler does.
std::atomic<uint64_t> g_ignored_x_errors{0};
int IgnoreXError(Display*, XErrorEvent*) {
    g_ignored_x_errors.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Xlib's own handler for a broken connection ends the process itself. This one returns, which since
// libX11 1.7 hands the connection to its exit handler: the editor connection's returns, so losing it
// costs only its windows; every other connection (a plug-in's own, the window capture's) keeps Xlib's
// exit handler and ends the process as before.
int ReportBrokenXConnection(Display* display) {
    std::fprintf(stderr, "Quillvar: X connection to %s broken\n", DisplayString(display));
    return 0;
}

class X11EditorWindowSystem final : public EditorWindowSystem {
public:
    explicit X11EditorWindowSystem(Display* display) { attach(display); }
    ~X11EditorWindowSystem() override {
        // Windows still here (a slot holder that went without closing its editor) are destroyed like
        // any other, so their owners hear it and free themselves.
        while (!tops_.empty()) destroy(tops_.begin()->first);
        if (display_ != nullptr) X11().XCloseDisplay(display_);
    }

    EditorWindowId createTopLevel(const std::string& title, int width, int height,
                                  EditorWindowListener* listener) override {
        // The connection lost earlier could not be made again then (the server was gone).
        if (display_ == nullptr) attach(X11().XOpenDisplay(nullptr));
        if (!connected()) return 0;
        width = std::max(1, width);
        height = std::max(1, height);
        const int screen = DefaultScreen(display_);
        const ::Window w = X11().XCreateSimpleWindow(
            display_, RootWindow(display_, screen), 0, 0, static_cast<unsigned>(width),
            static_cast<unsigned>(height), 0, BlackPixel(display_, screen), BlackPixel(display_, screen));
        if (w == 0) return 0;
        X11().XSelectInput(display_, w, StructureNotifyMask);
        Atom protocols[] = {deleteWindow_};
        X11().XSetWMProtocols(display_, w, protocols, 1);
        X11().XChangeProperty(display_, w, windowType_, XA_ATOM, 32, PropModeReplace,
                              reinterpret_cast<const unsigned char*>(&utilityType_), 1);
        tops_[w] = {listener, width, height, false};
        setTitle(w, title);
        X11().XFlush(display_);
        return w;
    }

    EditorWindowId createPanel(EditorWindowId parent) override {
        if (!isAlive(parent)) return 0;
        const int screen = DefaultScreen(display_);
        const ::Window w =
            X11().XCreateSimpleWindow(display_, static_cast<::Window>(parent), 0, 0, 1, 1, 0,
                                      BlackPixel(display_, screen), BlackPixel(display_, screen));
        if (w == 0) return 0;
        // Hears the plug-in's windows arrive in the panel, and the panel's own destruction.
        X11().XSelectInput(display_, w, SubstructureNotifyMask | StructureNotifyMask);
        X11().XMapWindow(display_, w);
        X11().XFlush(display_);
        panels_[w] = parent;
        return w;
    }

    bool isAlive(EditorWindowId id) const override {
        return connected() && (tops_.count(id) != 0 || panels_.count(id) != 0);
    }

    void setTitle(EditorWindowId id, const std::string& title) override {
        if (!isAlive(id)) return;
        X11().XStoreName(display_, static_cast<::Window>(id), title.c_str());
        X11().XChangeProperty(display_, static_cast<::Window>(id), netName_, utf8_, 8, PropModeReplace,
                              reinterpret_cast<const unsigned char*>(title.data()),
                              static_cast<int>(title.size()));
        X11().XFlush(display_);
    }

    void setVisible(EditorWindowId id, bool visible) override {
        auto it = tops_.find(id);
        if (it == tops_.end()) {
            if (panels_.count(id) == 0) return;
            if (visible)
                X11().XMapWindow(display_, static_cast<::Window>(id));
            else
                X11().XUnmapWindow(display_, static_cast<::Window>(id));
            X11().XFlush(display_);
            return;
        }
        if (it->second.visible == visible) return;
        it->second.visible = visible;
        if (visible)
            X11().XMapRaised(display_, static_cast<::Window>(id));
        else
            X11().XUnmapWindow(display_, static_cast<::Window>(id));
        X11().XFlush(display_);
        if (it->second.listener != nullptr) it->second.listener->onShownChanged(visible);
    }

    bool isVisible(EditorWindowId id) const override {
        auto it = tops_.find(id);
        return it != tops_.end() && it->second.visible;
    }

    void raise(EditorWindowId id, bool activate) override {
        if (!isAlive(id)) return;
        X11().XRaiseWindow(display_, static_cast<::Window>(id));
        if (activate && isVisible(id))
            X11().XSetInputFocus(display_, static_cast<::Window>(id), RevertToParent, CurrentTime);
        X11().XFlush(display_);
    }

    void move(EditorWindowId id, int x, int y) override {
        if (!isAlive(id)) return;
        // A window manager places a new window where it likes unless its hints say the position
        // was asked for; the editors' cascade depends on it.
        XSizeHints hints{};
        hints.flags = PPosition | USPosition;
        hints.x = x;
        hints.y = y;
        X11().XSetWMNormalHints(display_, static_cast<::Window>(id), &hints);
        X11().XMoveWindow(display_, static_cast<::Window>(id), x, y);
        X11().XFlush(display_);
    }

    void setClientSize(EditorWindowId id, int width, int height) override {
        width = std::max(1, width);
        height = std::max(1, height);
        auto it = tops_.find(id);
        if (it == tops_.end()) {
            if (panels_.count(id) == 0) return;
            X11().XMoveResizeWindow(display_, static_cast<::Window>(id), 0, 0, static_cast<unsigned>(width),
                                    static_cast<unsigned>(height));
            X11().XFlush(display_);
            return;
        }
        X11().XResizeWindow(display_, static_cast<::Window>(id), static_cast<unsigned>(width),
                            static_cast<unsigned>(height));
        X11().XFlush(display_);
        noteSize(id, width, height);
    }

    bool clientSize(EditorWindowId id, int& width, int& height) const override {
        auto it = tops_.find(id);
        if (it != tops_.end()) {
            width = it->second.width;
            height = it->second.height;
            return true;
        }
        XWindowAttributes a{};
        if (panels_.count(id) == 0 ||
            X11().XGetWindowAttributes(display_, static_cast<::Window>(id), &a) == 0) {
            return false;
        }
        width = a.width;
        height = a.height;
        return true;
    }

    void destroy(EditorWindowId id) override {
        auto it = tops_.find(id);
        if (it == tops_.end()) return;
        EditorWindowListener* listener = it->second.listener;
        tops_.erase(it);
        for (auto p = panels_.begin(); p != panels_.end();)
            p = p->second == id ? panels_.erase(p) : std::next(p);
        X11().XDestroyWindow(display_, static_cast<::Window>(id));
        X11().XFlush(display_);
        if (listener != nullptr) listener->onDestroyed();
    }

    std::vector<EditorWindowId> descendants(EditorWindowId id) override {
        std::vector<EditorWindowId> out;
        if (!connected()) return out;
        std::vector<::Window> frontier{static_cast<::Window>(id)};
        while (!frontier.empty()) {
            const ::Window w = frontier.back();
            frontier.pop_back();
            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (X11().XQueryTree(display_, w, &root, &parent, &children, &count) == 0) continue;
            for (unsigned i = 0; i < count; ++i) {
                out.push_back(children[i]);
                frontier.push_back(children[i]);
            }
            if (children != nullptr) X11().XFree(children);
        }
        return out;
    }

    void fitChild(EditorWindowId child, int width, int height) override {
        if (!connected()) return;
        X11().XMoveResizeWindow(display_, static_cast<::Window>(child), 0, 0,
                                static_cast<unsigned>(std::max(1, width)),
                                static_cast<unsigned>(std::max(1, height)));
        X11().XMapWindow(display_, static_cast<::Window>(child));
        X11().XFlush(display_);
    }

    void focus(EditorWindowId id) override {
        XWindowAttributes a{};
        if (connected() && X11().XGetWindowAttributes(display_, static_cast<::Window>(id), &a) != 0 &&
            a.map_state == IsViewable) {
            X11().XSetInputFocus(display_, static_cast<::Window>(id), RevertToParent, CurrentTime);
            X11().XFlush(display_);
        }
    }

    void redraw(EditorWindowId id) override {
        if (!connected()) return;
        X11().XClearArea(display_, static_cast<::Window>(id), 0, 0, 0, 0, True);
        X11().XFlush(display_);
    }

    int connectionFd() const override { return connected() ? ConnectionNumber(display_) : -1; }

    void processEvents() override {
        while (connected() && X11().XPending(display_) > 0) {
            XEvent e{};
            X11().XNextEvent(display_, &e);
            if (e.type == ConfigureNotify) {
                if (tops_.count(e.xconfigure.window) != 0)
                    noteSize(e.xconfigure.window, e.xconfigure.width, e.xconfigure.height);
            } else if (e.type == ClientMessage) {
                auto it = tops_.find(e.xclient.window);
                if (it != tops_.end() && e.xclient.message_type == protocols_ &&
                    static_cast<Atom>(e.xclient.data.l[0]) == deleteWindow_ &&
                    it->second.listener != nullptr) {
                    it->second.listener->onCloseRequested();
                }
            } else if (e.type == CreateNotify) {
                if (panels_.count(e.xcreatewindow.parent) != 0)
                    embed(e.xcreatewindow.window, e.xcreatewindow.parent);
            } else if (e.type == ReparentNotify) {
                if (panels_.count(e.xreparent.parent) != 0) embed(e.xreparent.window, e.xreparent.parent);
            } else if (e.type == DestroyNotify) {
                // A panel destroyed from outside leaves a window no editor can live in: its top-level
                // goes too, so the owner hears of it the same way.
                auto panel = panels_.find(e.xdestroywindow.window);
                if (panel != panels_.end() && e.xdestroywindow.event == e.xdestroywindow.window) {
                    const EditorWindowId top = panel->second;
                    panels_.erase(panel);
                    destroy(top);
                    continue;
                }
                // Destroyed from outside (the server or another client): the owner hears it once.
                auto it = tops_.find(e.xdestroywindow.window);
                if (it != tops_.end()) {
                    EditorWindowListener* listener = it->second.listener;
                    const EditorWindowId id = it->first;
                    tops_.erase(it);
                    for (auto p = panels_.begin(); p != panels_.end();)
                        p = p->second == id ? panels_.erase(p) : std::next(p);
                    if (listener != nullptr) listener->onDestroyed();
                }
            }
        }
        if (lost_) reconnect();
    }

private:
    struct TopLevel {
        EditorWindowListener* listener = nullptr;
        int width = 1, height = 1;
        bool visible = false;
    };

    // Tells a client window that it is embedded in `panel`, and maps it when its _XEMBED_INFO asks to
    // be mapped. A client without _XEMBED_INFO ignores the message; the panel's fitting maps it.
    void embed(::Window client, ::Window panel) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long version = kXEmbedVersion;
        bool map = false;
        if (X11().XGetWindowProperty(display_, client, xembedInfo_, 0, 2, False, xembedInfo_, &type, &format,
                                     &count, &after, &data) == Success &&
            data != nullptr && type == xembedInfo_ && format == 32 && count >= 2) {
            const auto* info = reinterpret_cast<const unsigned long*>(data);
            version = std::min(version, static_cast<long>(info[0]));
            map = (info[1] & kXEmbedMapped) != 0;
        }
        if (data != nullptr) X11().XFree(data);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = client;
        ev.xclient.message_type = xembed_;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = CurrentTime;
        ev.xclient.data.l[1] = kXEmbedEmbeddedNotify;
        ev.xclient.data.l[2] = 0;
        ev.xclient.data.l[3] = static_cast<long>(panel);
        ev.xclient.data.l[4] = version;
        X11().XSendEvent(display_, client, False, NoEventMask, &ev);
        if (map) X11().XMapWindow(display_, client);
        X11().XFlush(display_);
    }

    bool connected() const { return display_ != nullptr && !lost_; }

    // Null leaves the system without a connection until the next window asks for one.
    void attach(Display* display) {
        display_ = display;
        lost_ = false;
        if (display_ == nullptr) return;
        X11().XSetIOErrorExitHandler(display_, &ConnectionLost, this);
        deleteWindow_ = X11().XInternAtom(display_, "WM_DELETE_WINDOW", False);
        protocols_ = X11().XInternAtom(display_, "WM_PROTOCOLS", False);
        windowType_ = X11().XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
        utilityType_ = X11().XInternAtom(display_, "_NET_WM_WINDOW_TYPE_UTILITY", False);
        netName_ = X11().XInternAtom(display_, "_NET_WM_NAME", False);
        utf8_ = X11().XInternAtom(display_, "UTF8_STRING", False);
        xembed_ = X11().XInternAtom(display_, "_XEMBED", False);
        xembedInfo_ = X11().XInternAtom(display_, "_XEMBED_INFO", False);
    }

    // Called inside whichever Xlib call found the connection broken, with the owners' calls possibly
    // still on the stack: only marks it. Every later call on the connection fails at once without
    // touching the socket, and the next processEvents tears down and reconnects.
    static void ConnectionLost(Display*, void* self) {
        static_cast<X11EditorWindowSystem*>(self)->lost_ = true;
    }

    // The server freed every window of the lost connection. Their owners hear it as a destruction
    // from outside, which closes their editors the way the user's close does; they are told while the
    // dead connection is still in place, so what they call on the way is a harmless no-op.
    void reconnect() {
        std::map<EditorWindowId, TopLevel> gone;
        gone.swap(tops_);
        panels_.clear();
        for (auto& [id, top] : gone)
            if (top.listener != nullptr) top.listener->onDestroyed();
        X11().XCloseDisplay(display_);
        attach(X11().XOpenDisplay(nullptr));
    }

    void noteSize(EditorWindowId id, int width, int height) {
        auto it = tops_.find(id);
        if (it == tops_.end() || (it->second.width == width && it->second.height == height)) return;
        it->second.width = width;
        it->second.height = height;
        if (it->second.listener != nullptr) it->second.listener->onClientResized(width, height);
    }

    Display* display_ = nullptr;
    bool lost_ = false;
    Atom deleteWindow_ = 0, protocols_ = 0, windowType_ = 0, utilityType_ = 0, netName_ = 0, utf8_ = 0,
         xembed_ = 0, xembedInfo_ = 0;
    std::map<EditorWindowId, TopLevel> tops_;
    std::map<EditorWindowId, EditorWindowId> panels_;  // panel -> its top-level
};

}  // namespace

std::unique_ptr<EditorWindowSystem> CreateX11EditorWindowSystem(std::string* error) {
    std::string why;
    if (LoadX11Library(why) == nullptr) {
        if (error != nullptr) *error = "no X display could be opened (" + why + ")";
        return nullptr;
    }
    Display* display = X11().XOpenDisplay(nullptr);
    if (display == nullptr) {
        if (error != nullptr) *error = "no X display could be opened";
        return nullptr;
    }
    X11().XSetErrorHandler(&IgnoreXError);
    X11().XSetIOErrorHandler(&ReportBrokenXConnection);
    return std::make_unique<X11EditorWindowSystem>(display);
}
