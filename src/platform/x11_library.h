// Xlib and its shared-memory extension, loaded when the program first talks to an X server (a
// display for plug-in editors, a window capture) rather than at start-up: a run without a display
// never maps them. Any thread; the entry points are read-only once loaded.
#pragma once

// Xlib defines macros (None, Bool, Status) that other headers use as names: a file includes this after
// any header that might use them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <string>

// Every entry point the program calls, with the library that holds it.
#define QV_X11_ENTRY_POINTS(X)    \
    X(xlib, XChangeProperty)      \
    X(xlib, XClearArea)           \
    X(xlib, XCloseDisplay)        \
    X(xlib, XCreateSimpleWindow)  \
    X(xlib, XDestroyWindow)       \
    X(xlib, XFlush)               \
    X(xlib, XFree)                \
    X(xlib, XGetClassHint)        \
    X(xlib, XGetImage)            \
    X(xlib, XGetTextProperty)     \
    X(xlib, XGetWindowAttributes) \
    X(xlib, XGetWindowProperty)   \
    X(xlib, XInternAtom)          \
    X(xlib, XMapRaised)           \
    X(xlib, XMapWindow)           \
    X(xlib, XMoveResizeWindow)    \
    X(xlib, XMoveWindow)          \
    X(xlib, XNextEvent)           \
    X(xlib, XOpenDisplay)         \
    X(xlib, XPending)             \
    X(xlib, XQueryPointer)        \
    X(xlib, XQueryTree)           \
    X(xlib, XRaiseWindow)         \
    X(xlib, XResizeWindow)        \
    X(xlib, XSelectInput)         \
    X(xlib, XSendEvent)           \
    X(xlib, XSetErrorHandler)     \
    X(xlib, XSetIOErrorExitHandler) \
    X(xlib, XSetIOErrorHandler)   \
    X(xlib, XSetInputFocus)       \
    X(xlib, XSetWMNormalHints)    \
    X(xlib, XSetWMProtocols)      \
    X(xlib, XStoreName)           \
    X(xlib, XSync)                \
    X(xlib, XTranslateCoordinates) \
    X(xlib, XUngrabPointer)       \
    X(xlib, XUnmapWindow)         \
    X(xext, XShmAttach)           \
    X(xext, XShmCreateImage)      \
    X(xext, XShmDetach)           \
    X(xext, XShmGetImage)         \
    X(xext, XShmQueryExtension)

struct X11Library {
#define QV_X11_MEMBER(library, name) decltype(&::name) name = nullptr;
    QV_X11_ENTRY_POINTS(QV_X11_MEMBER)
#undef QV_X11_MEMBER
};

// The loaded libraries, or null with `error` saying which library or entry point is missing. Loads
// on the first call; a failed load is tried again on the next call.
const X11Library* LoadX11Library(std::string& error);

// The loaded libraries, for code that already holds a display (which only a load can have opened).
const X11Library& X11();
