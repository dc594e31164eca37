// "QV Test Gain": a stereo effect whose one parameter (id 0, normalized 0..1) sets a gain of twice
// its value, 0.5 by default; the gain is part of the component state. process runs on the host's
// core thread and allocates nothing. Its editor view is a plain X11 window made inside the parent
// window id the host gives; exported test functions let a test act as the user of that editor: ask
// the host for another size, or move the parameter with a whole edit gesture. When the host's plug
// frame offers the Linux run loop, the editor runs a counting timer on it and watches a pipe the test
// writes to, as real editors watch their own descriptors; it leaves both registered when it is taken
// down, so a test sees that the host itself stops them.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "test_plugin_common.h"

namespace {

using namespace vst3;

class GainPlugin;
class GainView;
GainView* g_view = nullptr;
GainPlugin* g_plugin = nullptr;  // the newest instance

constexpr uint64_t kEditorTimerMs = 20;

// What the editor's run-loop handlers saw. The handlers are process-wide objects; `held` counts the
// references the host keeps on them.
struct RunLoopRecord {
    std::atomic<int> timerTicks{0};
    std::atomic<int> fdCalls{0};
    std::atomic<int> bytesRead{0};
    std::atomic<int> offThreadCalls{0};  // callbacks not on the thread that attached the view
    std::atomic<int> held{0};
    std::atomic<bool> registered{false};  // the last attach found a run loop and registered both
    std::thread::id uiThread;
    int pipe[2] = {-1, -1};  // read end watched by the editor, write end for the test
};
RunLoopRecord g_run_loop;

template <typename Interface>
class CountedHandler : public Interface {
public:
    tresult queryInterface(const char* iid, void** obj) override {
        if (SameId(iid, kFUnknownIid.data()) || SameId(iid, id())) {
            addRef();
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32_t addRef() override { return static_cast<uint32_t>(++g_run_loop.held); }
    uint32_t release() override { return static_cast<uint32_t>(--g_run_loop.held); }

protected:
    virtual const char* id() const = 0;
    static void noteThread() {
        if (std::this_thread::get_id() != g_run_loop.uiThread) ++g_run_loop.offThreadCalls;
    }
};

class EditorTimer final : public CountedHandler<linux_ui::ITimerHandler> {
public:
    void onTimer() override {
        noteThread();
        ++g_run_loop.timerTicks;
    }

protected:
    const char* id() const override { return kTimerHandlerIid.data(); }
};

class EditorPipeWatch final : public CountedHandler<linux_ui::IEventHandler> {
public:
    void onFDIsSet(int fd) override {
        noteThread();
        ++g_run_loop.fdCalls;
        char buffer[64];
        ssize_t n = 0;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) g_run_loop.bytesRead += static_cast<int>(n);
    }

protected:
    const char* id() const override { return kEventHandlerIid.data(); }
};

EditorTimer g_editor_timer;
EditorPipeWatch g_pipe_watch;

// The embedder window named by the host's XEmbed "embedded" message to the newest view, 0 before it.
std::atomic<unsigned long> g_embedder{0};

// Watches the view's own X connection on the run loop, as a real editor does to get its events.
class DisplayWatch final : public linux_ui::IEventHandler {
public:
    explicit DisplayWatch(GainView* view) : view_(view) {}
    tresult queryInterface(const char* iid, void** obj) override {
        if (SameId(iid, kFUnknownIid.data()) || SameId(iid, kEventHandlerIid.data())) {
            addRef();
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    // Owned by its view; the counts only tell whether the host still holds it.
    uint32_t addRef() override { return ++held_; }
    uint32_t release() override { return --held_; }
    void onFDIsSet(int fd) override;

private:
    GainView* view_;
    std::atomic<uint32_t> held_{0};
};

class GainView final : public IPlugView {
public:
    explicit GainView(GainPlugin* plugin) : plugin_(plugin), displayWatch_(this) {}

    tresult queryInterface(const char* iid, void** obj) override {
        if (SameId(iid, kFUnknownIid.data()) || SameId(iid, kPlugViewIid.data())) {
            addRef();
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32_t addRef() override { return ++refs_; }
    uint32_t release() override {
        const uint32_t left = --refs_;
        if (left == 0) {
            if (g_view == this) g_view = nullptr;
            delete this;
        }
        return left;
    }
    tresult isPlatformTypeSupported(const char* type) override {
        return type != nullptr && std::strcmp(type, kPlatformTypeX11EmbedWindowID) == 0 ? kResultOk
                                                                                        : kResultFalse;
    }
    tresult attached(void* parent, const char* type) override {
        if (isPlatformTypeSupported(type) != kResultOk || parent == nullptr) return kResultFalse;
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr) return kResultFalse;
        const int screen = DefaultScreen(display_);
        window_ = XCreateSimpleWindow(display_, reinterpret_cast<::Window>(parent), 0, 0,
                                      static_cast<unsigned>(width_), static_cast<unsigned>(height_), 0,
                                      WhitePixel(display_, screen), WhitePixel(display_, screen));
        // An XEmbed client: protocol version 0, mapped.
        xembed_ = XInternAtom(display_, "_XEMBED", False);
        const Atom info_atom = XInternAtom(display_, "_XEMBED_INFO", False);
        const unsigned long info[2] = {0, 1};
        XChangeProperty(display_, window_, info_atom, info_atom, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(info), 2);
        g_embedder = 0;
        XMapWindow(display_, window_);
        XSync(display_, False);
        useRunLoop();
        qvtest::Log("view.attached");
        return kResultOk;
    }
    // Deliberately no unregistering in removed(): the host must stop the handlers itself.
    void useRunLoop() {
        g_run_loop.registered = false;
        if (frame_ == nullptr) return;
        void* obj = nullptr;
        if (frame_->queryInterface(kRunLoopIid.data(), &obj) != kResultOk || obj == nullptr) return;
        if (runLoop_ != nullptr) runLoop_->release();
        runLoop_ = static_cast<linux_ui::IRunLoop*>(obj);
        g_run_loop.uiThread = std::this_thread::get_id();
        if (g_run_loop.pipe[0] < 0 && pipe2(g_run_loop.pipe, O_NONBLOCK | O_CLOEXEC) != 0) return;
        const bool timer = runLoop_->registerTimer(&g_editor_timer, kEditorTimerMs) == kResultOk;
        const bool fd = runLoop_->registerEventHandler(&g_pipe_watch, g_run_loop.pipe[0]) == kResultOk;
        const bool x =
            runLoop_->registerEventHandler(&displayWatch_, ConnectionNumber(display_)) == kResultOk;
        g_run_loop.registered = timer && fd && x;
    }
    void drainEvents() {
        while (display_ != nullptr && XPending(display_) > 0) {
            XEvent e{};
            XNextEvent(display_, &e);
            if (e.type == ClientMessage && e.xclient.message_type == xembed_ && e.xclient.data.l[1] == 0)
                g_embedder = static_cast<unsigned long>(e.xclient.data.l[3]);
        }
    }
    ~GainView() {
        if (runLoop_ != nullptr) runLoop_->release();
    }
    tresult removed() override {
        // The connection closes here, so its watch goes first (the timer and pipe watch stay).
        if (runLoop_ != nullptr) runLoop_->unregisterEventHandler(&displayWatch_);
        if (display_ != nullptr) {
            if (window_ != 0) XDestroyWindow(display_, window_);
            XCloseDisplay(display_);
        }
        display_ = nullptr;
        window_ = 0;
        qvtest::Log("view.removed");
        return kResultOk;
    }
    tresult onWheel(float) override { return kResultFalse; }
    tresult onKeyDown(char16, int16_t, int16_t) override { return kResultFalse; }
    tresult onKeyUp(char16, int16_t, int16_t) override { return kResultFalse; }
    tresult getSize(ViewRect* size) override {
        if (size == nullptr) return kInvalidArgument;
        *size = {0, 0, width_, height_};
        return kResultOk;
    }
    tresult onSize(ViewRect* size) override {
        if (size == nullptr) return kInvalidArgument;
        width_ = size->right - size->left;
        height_ = size->bottom - size->top;
        ++onSizeCalls_;
        qvtest::Log("view.onSize");
        return kResultOk;
    }
    tresult onFocus(TBool) override { return kResultOk; }
    tresult setFrame(IPlugFrame* frame) override {
        frame_ = frame;
        return kResultOk;
    }
    tresult canResize() override { return kResultOk; }
    tresult checkSizeConstraint(ViewRect*) override { return kResultOk; }

    // The plug-in asks for a new size, as its own resize handle would.
    tresult requestResize(int32_t width, int32_t height) {
        if (frame_ == nullptr) return kResultFalse;
        ViewRect rect{0, 0, width, height};
        const tresult r = frame_->resizeView(this, &rect);
        if (r == kResultOk) {
            width_ = width;
            height_ = height;
        }
        return r;
    }

    GainPlugin* plugin_;
    std::atomic<uint32_t> refs_{1};
    IPlugFrame* frame_ = nullptr;
    linux_ui::IRunLoop* runLoop_ = nullptr;
    DisplayWatch displayWatch_;
    Atom xembed_ = 0;
    Display* display_ = nullptr;
    ::Window window_ = 0;
    int32_t width_ = 320;
    int32_t height_ = 200;
    int onSizeCalls_ = 0;
};

void DisplayWatch::onFDIsSet(int) { view_->drainEvents(); }

class GainPlugin final : public qvtest::PluginBase {
public:
    GainPlugin() {
        value_.store(0.25f);
        controllerValue_ = 0.25;
        g_plugin = this;
    }
    ~GainPlugin() override {
        if (g_plugin == this) g_plugin = nullptr;
    }

    IPlugView* makeView(const char* name) override {
        if (name == nullptr || std::strcmp(name, kEditorViewType) != 0) return nullptr;
        g_view = new GainView(this);
        return g_view;
    }

    // One whole edit gesture, as a knob in the editor makes it.
    bool edit(double value) {
        IComponentHandler* handler = componentHandler();
        if (handler == nullptr) return false;
        handler->beginEdit(0);
        setControllerValue(value);
        handler->performEdit(0, value);
        handler->endEdit(0);
        return true;
    }

protected:
    int32_t audioInputs() override { return 1; }
    int32_t eventInputs() override { return 0; }
    double defaultValue() override { return 0.25; }
    void onEvent(const Event&) override {}
    void render(ProcessData& data) override {
        if (data.numOutputs < 1 || data.outputs == nullptr) return;
        const float gain = 2.0f * value_.load();
        AudioBusBuffers& out = data.outputs[0];
        const AudioBusBuffers* in = data.numInputs > 0 ? &data.inputs[0] : nullptr;
        for (int32_t c = 0; c < out.numChannels; ++c) {
            float* o = out.channelBuffers32[c];
            const float* i = in != nullptr && c < in->numChannels ? in->channelBuffers32[c] : nullptr;
            for (int32_t n = 0; n < data.numSamples; ++n) o[n] = i != nullptr ? i[n] * gain : 0.0f;
        }
    }
};

constexpr Iid kGainCid{0x51564741, 0x494E0001, 0x8A7E5EED, 0x00000001};

}  // namespace

QV_TEST_PLUGIN_ENTRY_POINTS(qvtest::Factory<GainPlugin>, kGainCid, "QV Test Gain", "Fx")

// Test access to the open editor; each answers false (or 0) while no editor view exists.
QV_EXPORT bool QvTestGainEditorRequestResize(int width, int height) {
    return g_view != nullptr && g_view->requestResize(width, height) == vst3::kResultOk;
}
QV_EXPORT bool QvTestGainEditorEdit(double value) {
    return g_view != nullptr && g_view->plugin_->edit(value);
}
QV_EXPORT bool QvTestGainEditorSize(int* width, int* height, int* on_size_calls) {
    if (g_view == nullptr) return false;
    *width = g_view->width_;
    *height = g_view->height_;
    *on_size_calls = g_view->onSizeCalls_;
    return true;
}
// The component handler the host gave the newest instance, or null.
QV_EXPORT vst3::IComponentHandler* QvTestGainComponentHandler() {
    return g_plugin != nullptr ? g_plugin->componentHandler() : nullptr;
}
QV_EXPORT unsigned long QvTestGainEditorWindow() { return g_view != nullptr ? g_view->window_ : 0; }
// The editor's run-loop record: whether the last attach registered its timer and pipe watch, the
// timer ticks and pipe callbacks so far, callbacks seen off the attaching thread, and the references
// the host still holds on the two handlers.
QV_EXPORT bool QvTestGainEditorRunLoop(int* timer_ticks, int* fd_calls, int* bytes_read, int* off_thread,
                                       int* held) {
    *timer_ticks = g_run_loop.timerTicks;
    *fd_calls = g_run_loop.fdCalls;
    *bytes_read = g_run_loop.bytesRead;
    *off_thread = g_run_loop.offThreadCalls;
    *held = g_run_loop.held;
    return g_run_loop.registered;
}
// Writes bytes into the pipe the editor watches; false before any editor made it.
QV_EXPORT bool QvTestGainEditorWritePipe(int bytes) {
    if (g_run_loop.pipe[1] < 0) return false;
    char buffer[64] = {};
    return bytes > 0 && bytes <= 64 && write(g_run_loop.pipe[1], buffer, static_cast<size_t>(bytes)) == bytes;
}
// The embedder window the host named in its XEmbed "embedded" message to the newest view, or 0.
QV_EXPORT unsigned long QvTestGainEditorEmbedder() { return g_embedder; }
