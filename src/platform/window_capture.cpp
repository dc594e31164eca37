// The frame sources: the X11 window capture and the test pattern. A capture session runs on the
// recorder's capture thread with its own display connection (Xlib connections are not shared between
// threads here); window lookups run on the user-interface thread with a short-lived connection.
#include "platform/window_capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/x11_library.h"

namespace {

// Xlib's default error handler ends the process; a window that closes while it is read must only
// end the capture. Errors arrive on the thread that made the request, so the code is kept per thread.
thread_local int t_lastXError = 0;

// Keeps just the code of the latest error, or 1 when no event is given, so the value is nonzero
// after a failure. The callers only compare it with zero.
int RecordXError(Display*, XErrorEvent* event) {
    t_lastXError = event != nullptr ? event->error_code : 1;
    return 0;
}

void InstallXErrorHandler() {
    static std::once_flag once;
    std::call_once(once, [] { X11().XSetErrorHandler(RecordXError); });
}

// `why`, when given, says why the libraries could not be loaded.
Display* OpenDisplay(std::string* why = nullptr) {
    const char* name = std::getenv("DISPLAY");
    // An unset or empty DISPLAY returns null and leaves `why` untouched. A failed XOpenDisplay
    // does the same, so only a library that could not be loaded gives a reason.
    if (name == nullptr || *name == '\0') return nullptr;
    std::string error;
    if (LoadX11Library(error) == nullptr) {
        if (why != nullptr) *why = error;
        return nullptr;
    }
    InstallXErrorHandler();
    return X11().XOpenDisplay(name);
}

// Closes the connection on every return path of the short lookups, and at the end of a session
// that took it over.
struct DisplayCloser {
    void operator()(Display* d) const {
        if (d != nullptr) X11().XCloseDisplay(d);
    }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

bool WindowAttributes(Display* d, Window w, XWindowAttributes& attributes) {
    // Cleared first so that an error left by an earlier request is not blamed on this one. The
    // XSync then waits until the server has handled everything sent, so an error has reached the
    // handler before the code is read.
    t_lastXError = 0;
    const Status ok = X11().XGetWindowAttributes(d, w, &attributes);
    X11().XSync(d, False);
    return ok != 0 && t_lastXError == 0;
}

// --- the test pattern ---

class TestPatternSession : public WindowCaptureSession {
public:
    // The picture buffer is allocated once and drawn over by each frame. Widening to size_t before
    // multiplying keeps large sizes from overflowing int32_t; 1280 x 720 takes 3,686,400 bytes.
    TestPatternSession(int32_t w, int32_t h)
        : width_(w),
          height_(h),
          pixels_(static_cast<size_t>(w) * static_cast<size_t>(h) * 4),
          start_(std::chrono::steady_clock::now()) {}
    int32_t width() const override { return width_; }
    int32_t height() const override { return height_; }
    bool tryGetNextFrame(CaptureFrame& frame) override {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
                .count();
        // Colour bars with a white bar that crosses the picture every two seconds.
        const int32_t bar = static_cast<int32_t>((ms % 2000) * width_ / 2000);
        static constexpr uint8_t kBars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                                {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
        for (int32_t y = 0; y < height_; ++y) {
            uint8_t* row = pixels_.data() + static_cast<size_t>(y) * width_ * 4;
            for (int32_t x = 0; x < width_; ++x) {
                // Splits the width into eight equal bars. At width 1280, x = 159 gives 1272 / 1280
                // = 0 and x = 160 gives 1; the last column, 1279, gives 7, so the index stays
                // inside the table.
                const uint8_t* rgb = kBars[(x * 8) / width_];
                const bool marker = x >= bar && x < bar + 16;
                // The frame's byte order is B, G, R, A, so the table's entries are written in
                // reverse.
                row[4 * x + 0] = marker ? 255 : rgb[2];
                row[4 * x + 1] = marker ? 255 : rgb[1];
                row[4 * x + 2] = marker ? 255 : rgb[0];
                row[4 * x + 3] = 255;
            }
        }
        frame = CaptureFrame{pixels_.data(), width_, height_, static_cast<size_t>(width_) * 4};
        return true;
    }

private:
    int32_t width_;
    int32_t height_;
    std::vector<uint8_t> pixels_;
    std::chrono::steady_clock::time_point start_;
};

class TestPatternWindow : public CaptureWindow {
public:
    TestPatternWindow(int32_t w, int32_t h) : width_(w), height_(h) {}
    bool isLive() const override { return true; }
    // Each capture gets its own buffer and start time, so two sessions never share pixels. Nothing
    // here reports an error, so the argument is ignored.
    std::unique_ptr<WindowCaptureSession> createCapture(std::string*) override {
        return std::make_unique<TestPatternSession>(width_, height_);
    }

private:
    int32_t width_;
    int32_t height_;
};

// --- X11 ---

class X11CaptureSession : public WindowCaptureSession {
public:
    X11CaptureSession(DisplayPtr display, Window window, int32_t w, int32_t h, Visual* visual, int depth)
        : display_(std::move(display)),
          window_(window),
          width_(w),
          height_(h),
          visual_(visual),
          depth_(depth) {
        // This only says that the server knows the extension. Whether a segment can really be
        // shared shows when readShm attaches one, and a failure there switches it off.
        shm_ = X11().XShmQueryExtension(display_.get()) != 0;
    }
    // The body runs before the members are destroyed, so the connection is still open for the
    // detach.
    ~X11CaptureSession() override { releaseShm(); }
    int32_t width() const override { return width_; }
    int32_t height() const override { return height_; }

    bool tryGetNextFrame(CaptureFrame& frame) override {
        XWindowAttributes attributes{};
        // Asked again for every frame because the window may be resized, unmapped or closed
        // between two calls. An unmapped window gives no picture now but may give one later in the
        // same session.
        if (!WindowAttributes(display_.get(), window_, attributes) || attributes.map_state != IsViewable) {
            return false;
        }
        const int32_t w = attributes.width;
        const int32_t h = attributes.height;
        if (w <= 0 || h <= 0) return false;
        // A shared-memory failure falls through to the plain read in the same call, so it does not
        // by itself cost a frame.
        if (shm_ && readShm(w, h, frame)) return true;
        return readPlain(w, h, frame);
    }

private:
    bool readShm(int32_t w, int32_t h, CaptureFrame& frame) {
        // The segment fits exactly one picture size, so it is kept while the size stays the same
        // and rebuilt after a resize.
        if (image_ == nullptr || image_->width != w || image_->height != h) {
            releaseShm();
            image_ =
                X11().XShmCreateImage(display_.get(), visual_, static_cast<unsigned>(depth_), ZPixmap,
                                      nullptr, &segment_, static_cast<unsigned>(w), static_cast<unsigned>(h));
            if (image_ == nullptr) return disableShm();
            // Sized by the image's own bytes_per_line, which may include padding. With 5120 bytes
            // per line and 720 rows the segment has 3,686,400 bytes.
            segment_.shmid =
                shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * h, IPC_CREAT | 0600);
            if (segment_.shmid < 0) return disableShm();
            segment_.shmaddr = image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
            segment_.readOnly = False;
            t_lastXError = 0;
            const bool attached = X11().XShmAttach(display_.get(), &segment_) != 0;
            // XShmAttach only queues a request, and a refusal arrives later as an X error. The
            // sync brings that error in, and lets the server attach before the segment is marked
            // for removal.
            X11().XSync(display_.get(), False);
            // Marked for removal at once: the segment goes away with the last detach, even after a crash.
            shmctl(segment_.shmid, IPC_RMID, nullptr);
            if (!attached || t_lastXError != 0) return disableShm();
            attached_ = true;
        }
        t_lastXError = 0;
        const bool ok = X11().XShmGetImage(display_.get(), window_, image_, 0, 0, AllPlanes) != 0;
        X11().XSync(display_.get(), False);
        // A failed read keeps the segment, unlike a failed setup: this frame goes to readPlain and
        // the next call tries shared memory again. Other pixel sizes are refused because
        // CaptureFrame promises 32-bit pixels.
        if (!ok || t_lastXError != 0 || image_->bits_per_pixel != 32) return false;
        frame = CaptureFrame{reinterpret_cast<const uint8_t*>(image_->data), w, h,
                             static_cast<size_t>(image_->bytes_per_line)};
        return true;
    }

    bool readPlain(int32_t w, int32_t h, CaptureFrame& frame) {
        // The previous image is freed only now because the last frame handed out still pointed
        // into it.
        if (plain_ != nullptr) {
            XDestroyImage(plain_);
            plain_ = nullptr;
        }
        t_lastXError = 0;
        plain_ = X11().XGetImage(display_.get(), window_, 0, 0, static_cast<unsigned>(w),
                                 static_cast<unsigned>(h), AllPlanes, ZPixmap);
        X11().XSync(display_.get(), False);
        if (plain_ == nullptr || t_lastXError != 0 || plain_->bits_per_pixel != 32) return false;
        frame = CaptureFrame{reinterpret_cast<const uint8_t*>(plain_->data), w, h,
                             static_cast<size_t>(plain_->bytes_per_line)};
        return true;
    }

    // Gives up shared memory for the rest of the session. Returns false so that readShm can pass
    // the result straight on.
    bool disableShm() {
        releaseShm();
        shm_ = false;
        return false;
    }

    void releaseShm() {
        // The server lets go of the segment first, and the sync makes sure it has done so before
        // the memory is unmapped here.
        if (attached_) {
            X11().XShmDetach(display_.get(), &segment_);
            X11().XSync(display_.get(), False);
            attached_ = false;
        }
        if (image_ != nullptr) {
            // A null address means setup ended before shmat, and -1 is how shmat reports failure;
            // neither may be passed to shmdt.
            if (segment_.shmaddr != nullptr && segment_.shmaddr != reinterpret_cast<char*>(-1))
                shmdt(segment_.shmaddr);
            image_->data = nullptr;
            XDestroyImage(image_);
            image_ = nullptr;
        }
        // Clears the old address, so that a later setup which fails before shmat does not detach
        // it a second time.
        segment_ = XShmSegmentInfo{};
        if (plain_ != nullptr) {
            XDestroyImage(plain_);
            plain_ = nullptr;
        }
    }

    DisplayPtr display_;
    Window window_;
    int32_t width_;
    int32_t height_;
    Visual* visual_;
    int depth_;
    bool shm_ = false;
    bool attached_ = false;
    XShmSegmentInfo segment_{};
    XImage* image_ = nullptr;
    XImage* plain_ = nullptr;
};

class X11Window : public CaptureWindow {
public:
    explicit X11Window(Window window) : window_(window) {}
    // Opens and closes a connection on each call, so no Xlib state is shared between threads that
    // hold the handle. An unmapped window counts as not live.
    bool isLive() const override {
        DisplayPtr d(OpenDisplay());
        if (!d) return false;
        XWindowAttributes attributes{};
        return WindowAttributes(d.get(), window_, attributes) && attributes.map_state == IsViewable;
    }
    std::unique_ptr<WindowCaptureSession> createCapture(std::string* error) override {
        std::string why;
        DisplayPtr d(OpenDisplay(&why));
        if (!d) {
            if (error != nullptr)
                *error =
                    why.empty() ? "Cannot open the X display" : "Cannot open the X display (" + why + ")";
            return nullptr;
        }
        XWindowAttributes attributes{};
        // Existence is enough here. An unmapped window still gets a session, which returns no
        // frames until the window is viewable.
        if (!WindowAttributes(d.get(), window_, attributes)) {
            if (error != nullptr) *error = "The window to capture is gone";
            return nullptr;
        }
        // The Visual belongs to this connection, so it is handed on together with the display.
        Visual* visual = attributes.visual;
        const int depth = attributes.depth;
        return std::make_unique<X11CaptureSession>(std::move(d), window_, attributes.width, attributes.height,
                                                   visual, depth);
    }

private:
    Window window_;
};

// The title as the browser sets it: _NET_WM_NAME, else WM_NAME (Chromium writes both as UTF-8, which
// XFetchName does not return).
std::string WindowTitle(Display* d, Window w) {
    for (const char* property : {"_NET_WM_NAME", "WM_NAME"}) {
        XTextProperty text{};
        if (X11().XGetTextProperty(d, w, &text, X11().XInternAtom(d, property, False)) != 0 &&
            text.value != nullptr) {
            std::string title(reinterpret_cast<const char*>(text.value), text.nitems);
            X11().XFree(text.value);
            // An empty _NET_WM_NAME does not end the search; WM_NAME is tried next.
            if (!title.empty()) return title;
        }
    }
    return {};
}

bool IsPageAppWindow(Display* d, Window w) {
    XWindowAttributes attributes{};
    if (!WindowAttributes(d, w, attributes) || attributes.map_state != IsViewable) return false;
    XClassHint hint{};
    bool match = false;
    if (X11().XGetClassHint(d, w, &hint) != 0) {
        const std::string_view instance = hint.res_name != nullptr ? hint.res_name : "";
        const std::string_view klass = hint.res_class != nullptr ? hint.res_class : "";
        match = klass == "Chromium" && (instance == "127.0.0.1" || instance.rfind("127.0.0.1__", 0) == 0);
        if (hint.res_name != nullptr) X11().XFree(hint.res_name);
        if (hint.res_class != nullptr) X11().XFree(hint.res_class);
    }
    if (!match) match = WindowTitle(d, w) == "Quillvar";
    return match;
}

// Window managers reparent top-level windows into frames, so the search goes two levels down.
Window FindIn(Display* d, Window parent, int depth) {
    Window root_return = 0;
    Window parent_return = 0;
    Window* children = nullptr;
    unsigned count = 0;
    t_lastXError = 0;
    // A window that vanished since its parent was listed fails here and counts as having no match.
    if (X11().XQueryTree(d, parent, &root_return, &parent_return, &children, &count) == 0) return 0;
    Window found = 0;
    // Topmost first: the children come bottom to top.
    for (unsigned i = count; i-- > 0 && found == 0;) {
        if (IsPageAppWindow(d, children[i])) found = children[i];
    }
    // Descends only after all siblings were tested, so a match at this level wins over a deeper
    // one. Starting with depth 2 at the root, the root's children, grandchildren and
    // great-grandchildren are tested.
    for (unsigned i = count; depth > 0 && i-- > 0 && found == 0;) found = FindIn(d, children[i], depth - 1);
    if (children != nullptr) X11().XFree(children);
    return found;
}

// Looks only at the variable, not at whether a server answers.
bool DisplayPresent() {
    const char* name = std::getenv("DISPLAY");
    return name != nullptr && *name != '\0';
}

}  // namespace

CaptureWindowHandle MakeTestPatternWindow(int32_t width, int32_t height) {
    return std::make_shared<TestPatternWindow>(width, height);
}

CaptureWindowHandle MakeX11CaptureWindow(unsigned long window) {
    // Zero is what FindX11PageAppWindow returns for no match, so a failed search becomes a null
    // handle. Any other id is accepted unchecked; isLive and createCapture find out whether the
    // window exists.
    if (window == 0) return nullptr;
    return std::make_shared<X11Window>(static_cast<Window>(window));
}

unsigned long FindX11PageAppWindow() {
    DisplayPtr d(OpenDisplay());
    if (!d) return 0;
    return FindIn(d.get(), DefaultRootWindow(d.get()), 2);
}

CaptureWindowHandle GetMainWindowForCapture() {
    // The pattern is used only when DISPLAY is unset or empty. A display that is named but cannot
    // be opened leads to a null handle instead.
    if (!DisplayPresent()) return MakeTestPatternWindow(1280, 720);
    return MakeX11CaptureWindow(FindX11PageAppWindow());
}
