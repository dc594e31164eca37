// The frame source of the window recorder: a window that can be captured, and one capture of it that
// hands out the newest picture on request. On a display the page's browser app window is read through
// X11 (MIT-SHM when the server offers it); without a display a moving test pattern stands in, so that
// recording works headless. A capture session belongs to the thread that created it; a window handle
// may be shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One picture: rows top first, 32-bit pixels in byte order B, G, R, A. Valid until the next call on
// the session that produced it.
struct CaptureFrame {
    const uint8_t* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    size_t rowPitch = 0;
};

class WindowCaptureSession {
public:
    virtual ~WindowCaptureSession() = default;
    // The window's size when the capture began.
    virtual int32_t width() const = 0;
    virtual int32_t height() const = 0;
    // The newest picture, or false when none is available now. A picture whose size differs from the
    // size at start is still handed out; the caller decides what to do with it.
    virtual bool tryGetNextFrame(CaptureFrame& frame) = 0;
};

class CaptureWindow {
public:
    virtual ~CaptureWindow() = default;
    // Whether the window still exists and can be captured.
    virtual bool isLive() const = 0;
    // Starts a capture on the calling thread; null with the reason in *error when it cannot.
    virtual std::unique_ptr<WindowCaptureSession> createCapture(std::string* error) = 0;
};

using CaptureWindowHandle = std::shared_ptr<CaptureWindow>;

// A window of the given size whose picture is a test pattern that moves with time.
CaptureWindowHandle MakeTestPatternWindow(int32_t width, int32_t height);
// The X11 window `window` on the display named by DISPLAY.
CaptureWindowHandle MakeX11CaptureWindow(unsigned long window);

// The top-level X11 window of the page's browser app window: a mapped window of class "Chromium"
// whose instance name is the page's host ("127.0.0.1"), else one titled "Quillvar". 0 when there is
// no display or no such window.
unsigned long FindX11PageAppWindow();

// The main window as the recorder sees it: the page's app window when a display is present (null when
// it cannot be found), the 1280 x 720 test pattern when there is no display.
CaptureWindowHandle GetMainWindowForCapture();
