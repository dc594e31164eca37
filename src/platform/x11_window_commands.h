// The main window's own commands (minimise, maximise, fullscreen, move with the mouse) for the page's
// browser app window, which belongs to another process: only its X11 window manager can change it, so
// each command is a request to the window manager (ICCCM WM_CHANGE_STATE, EWMH _NET_WM_STATE and
// _NET_WM_MOVERESIZE). The window manager decides; nothing here waits for it. One short-lived display
// connection per command. User-interface thread.
#pragma once

#include <memory>
#include <string>

// Xlib's own type, declared as Xlib does, so that callers need not include Xlib.
typedef struct _XDisplay Display;

enum class X11WindowCommand { kMinimize, kMaximizeToggle, kFullscreenToggle, kDrag };

// Sends `command` for the page's app window (found as the window recorder finds it). Empty when the
// request went to the window manager, else an error code: "noDisplay" (no DISPLAY, or it cannot be
// opened), "windowSystemUnavailable" (Xlib cannot be loaded), "windowNotFound" (no page app window).
// Maximise leaves fullscreen first; move asks the window manager to follow the mouse from where the
// pointer is now (see StartX11WindowDrag for a move while the button is held).
std::string SendX11WindowCommand(X11WindowCommand command);

// A move of the page's window that follows the pointer while its first button stays down: the
// page asks for the move from its button press, so the browser holds the pointer (the press's
// implicit grab, which only the browser's own connection can let go) and a window manager asked to
// move the window cannot take the pointer over and does nothing. The program therefore follows the
// pointer itself and asks the window manager to place the window (EWMH _NET_MOVERESIZE_WINDOW, the
// client's own position), or places it itself on a display without one.
class X11WindowDrag {
public:
    X11WindowDrag(const X11WindowDrag&) = delete;
    X11WindowDrag& operator=(const X11WindowDrag&) = delete;
    ~X11WindowDrag();

    // Moves the window by how far the pointer went since the start; false once the button is up or
    // the window or the display has gone, after which the drag is over.
    bool Follow();

private:
    friend std::unique_ptr<X11WindowDrag> StartX11WindowDrag(std::string& error);
    X11WindowDrag() = default;

    Display* display_ = nullptr;
    unsigned long window_ = 0;
    bool window_manager_ = false;
    int pointer_x_ = 0;
    int pointer_y_ = 0;
    int window_x_ = 0;
    int window_y_ = 0;
    int last_dx_ = 0;
    int last_dy_ = 0;
};

// The move of the "windowDrag" command. With the first button up, the window manager is asked to
// move the window with the mouse (SendX11WindowCommand) and the result is null with `error` empty;
// with it held, the drag to follow with Follow until it returns false. Null with `error` set to one
// of SendX11WindowCommand's codes when nothing can be moved.
std::unique_ptr<X11WindowDrag> StartX11WindowDrag(std::string& error);
