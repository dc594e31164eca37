// The main window's own commands (minimise, maximise, fullscreen, move with the mouse) for the page's
// browser app window, which belongs to another process: only its X11 window manager can change it, so
// each command is a request to the window manager (ICCCM WM_CHANGE_STATE, EWMH _NET_WM_STATE and
// _NET_WM_MOVERESIZE). The window manager decides; nothing here waits for it. One short-lived display
// connection per command. User-interface thread.
#pragma once

#include <string>

enum class X11WindowCommand { kMinimize, kMaximizeToggle, kFullscreenToggle, kDrag };

// Sends `command` for the page's app window (found as the window recorder finds it). Empty when the
// request went to the window manager, else an error code: "noDisplay" (no DISPLAY, or it cannot be
// opened), "windowSystemUnavailable" (Xlib cannot be loaded), "windowNotFound" (no page app window).
// Maximise leaves fullscreen first; move asks the window manager to follow the mouse from where the
// pointer is now.
std::string SendX11WindowCommand(X11WindowCommand command);
