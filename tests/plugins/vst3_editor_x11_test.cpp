// The VST 3 test plug-in's editor on a real X server (a private Xvfb started here when no display is
// set): it opens in a host window of the size the plug-in asks for, a resize asked by the plug-in
// resizes the window without echoing back, a resize of the window reaches the plug-in's view, and an
// edit made through the editor's component handler reaches processing and is reported once for the
// session history. The editor's timer and descriptor handlers run on the host's run loop, on the
// user-interface thread, until the editor closes. VST 2 editors (the in-tree fake and a Debian DPF
// plug-in's OpenGL editor) open in the host panel, idle on the host window's timer and follow resizes
// both ways.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_runtime.h"
#include "platform/editor_windows.h"
#include "platform/virtual_display.h"
#include "plugins/plugin_editor_host.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_gui_manager.h"
#include "plugins/vst3_module.h"

// Last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

const std::string kGain = std::string(QUILLVAR_TEST_VST3_DIR) + "/QvTestGain.vst3";
constexpr int kBlock = 128;

using Clock = std::chrono::steady_clock;
std::multimap<Clock::time_point, UiCallback> g_timers;
bool OnUi() { return true; }
void Post(UiCallback cb) { g_timers.emplace(Clock::now(), std::move(cb)); }
void Schedule(int32_t delay_ms, UiCallback cb) {
    g_timers.emplace(Clock::now() + std::chrono::milliseconds(delay_ms), std::move(cb));
}

struct GainEditorAccess {
    GainEditorAccess() {
        handle = dlopen(Vst3BinaryPath(kGain).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        requestResize = reinterpret_cast<bool (*)(int, int)>(dlsym(handle, "QvTestGainEditorRequestResize"));
        edit = reinterpret_cast<bool (*)(double)>(dlsym(handle, "QvTestGainEditorEdit"));
        size = reinterpret_cast<bool (*)(int*, int*, int*)>(dlsym(handle, "QvTestGainEditorSize"));
        window = reinterpret_cast<unsigned long (*)()>(dlsym(handle, "QvTestGainEditorWindow"));
        runLoop = reinterpret_cast<bool (*)(int*, int*, int*, int*, int*)>(
            dlsym(handle, "QvTestGainEditorRunLoop"));
        writePipe = reinterpret_cast<bool (*)(int)>(dlsym(handle, "QvTestGainEditorWritePipe"));
        embedder = reinterpret_cast<unsigned long (*)()>(dlsym(handle, "QvTestGainEditorEmbedder"));
    }
    ~GainEditorAccess() {
        if (handle != nullptr) dlclose(handle);
    }
    void* handle = nullptr;
    bool (*requestResize)(int, int) = nullptr;
    bool (*edit)(double) = nullptr;
    bool (*size)(int*, int*, int*) = nullptr;
    unsigned long (*window)() = nullptr;
    bool (*runLoop)(int*, int*, int*, int*, int*) = nullptr;
    bool (*writePipe)(int) = nullptr;
    unsigned long (*embedder)() = nullptr;
};

// What the editor's run-loop handlers have seen so far.
struct RunLoopSeen {
    bool registered = false;
    int ticks = 0, fdCalls = 0, bytes = 0, offThread = 0, held = 0;
};

class Vst3EditorOnX : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = std::make_unique<VirtualDisplay>();
        std::string error;
        windows_ = CreateX11EditorWindowSystem(&error);
        ASSERT_NE(windows_, nullptr) << "no X display and no Xvfb to start one: " << error;
        probe_ = XOpenDisplay(nullptr);
        ASSERT_NE(probe_, nullptr);
        CreateUiBusQueues();
        UiRuntimeHooks hooks;
        hooks.isUiThread = &OnUi;
        hooks.post = &Post;
        hooks.schedule = &Schedule;
        PublishUiRuntimeHooks(hooks);
        UiRuntimeContext context;
        context.published = true;
        SetUiRuntimeContext(context);
        SetPluginEditorWindowSystem(windows_.get());
        SetPluginEditorMainWindow(1);
    }
    void TearDown() override {
        CloseAllPluginEditorWindowsForShutdown();
        holder_.reset();
        g_timers.clear();
        SetPluginEditorWindowSystem(nullptr);
        SetPluginEditorMainWindow(0);
        ClearUiRuntimeContext();
        UnpublishUiRuntimeHooks();
        DestroyUiBusQueues();
        if (probe_ != nullptr) XCloseDisplay(probe_);
        windows_.reset();
        display_.reset();
    }

    // Runs the user-interface thread until `done` holds; false after five seconds.
    bool PumpUntil(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline) {
            windows_->processEvents();
            while (!g_timers.empty() && g_timers.begin()->first <= Clock::now()) {
                UiCallback cb = std::move(g_timers.begin()->second);
                g_timers.erase(g_timers.begin());
                cb();
            }
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Runs the user-interface thread for `ms` milliseconds.
    void PumpFor(int ms) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        PumpUntil([&] { return Clock::now() >= until; });
    }

    // The server's idea of a window's size.
    std::pair<int, int> SizeOf(::Window w) {
        XWindowAttributes a{};
        XSync(probe_, False);
        if (XGetWindowAttributes(probe_, w, &a) == 0) return {-1, -1};
        return {a.width, a.height};
    }
    ::Window ParentOf(::Window w) {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(probe_, w, &root, &parent, &children, &count) == 0) return 0;
        if (children != nullptr) XFree(children);
        return parent;
    }

    std::unique_ptr<VirtualDisplay> display_;
    std::unique_ptr<EditorWindowSystem> windows_;
    Display* probe_ = nullptr;
    std::unique_ptr<PluginFactory> holder_;
};

}  // namespace

TEST_F(Vst3EditorOnX, EditorOpensResizesBothWaysAndEditsReachProcessing) {
    GainEditorAccess access;
    ASSERT_NE(access.requestResize, nullptr);
    holder_ = std::make_unique<PluginFactory>();
    holder_->createPlugin(PluginType::VST3, std::wstring(kGain.begin(), kGain.end()), 44100, kBlock, 0);
    std::shared_ptr<IPlugin> plugin = holder_->getPlugin();
    ASSERT_NE(plugin, nullptr);
    plugin->songInstanceId = 7;

    holder_->Show();
    ASSERT_TRUE(PumpUntil([&] { return plugin->isEditorOpen() && holder_->isEditorWindowOpen(); }));
    const ::Window view = access.window();
    ASSERT_NE(view, 0u);
    const ::Window panel = ParentOf(view);
    const ::Window top = ParentOf(panel);
    ASSERT_NE(top, 0u);
    // The host told the editor's window, the XEmbed way, that it sits in the panel (the editor hears
    // it on its own connection, which it watches through the host's run loop).
    ASSERT_NE(access.embedder, nullptr);
    EXPECT_TRUE(PumpUntil([&] { return access.embedder() == panel; }));
    // The host window takes the size the view asks for at first.
    EXPECT_TRUE(PumpUntil([&] { return SizeOf(top) == std::make_pair(320, 200); }));
    EXPECT_EQ(SizeOf(panel), std::make_pair(320, 200));

    int w = 0, h = 0, on_size = 0;
    ASSERT_TRUE(access.size(&w, &h, &on_size));
    const int on_size_before = on_size;
    // The plug-in asks for more room: the window follows and the view is not told its own size back.
    ASSERT_TRUE(access.requestResize(500, 350));
    EXPECT_TRUE(PumpUntil([&] { return SizeOf(top) == std::make_pair(500, 350); }));
    EXPECT_TRUE(PumpUntil([&] { return SizeOf(view) == std::make_pair(500, 350); }));
    ASSERT_TRUE(access.size(&w, &h, &on_size));
    EXPECT_EQ(on_size, on_size_before);

    // The user resizes the window: the view hears the new size.
    XResizeWindow(probe_, top, 640, 480);
    XSync(probe_, False);
    EXPECT_TRUE(PumpUntil([&] { return access.size(&w, &h, &on_size) && w == 640 && h == 480; }));
    EXPECT_EQ(on_size, on_size_before + 1);
    EXPECT_TRUE(PumpUntil([&] { return SizeOf(view) == std::make_pair(640, 480); }));
    // Within two pixels the view is not told again, only stretched; beyond, it is.
    XResizeWindow(probe_, top, 641, 481);
    XSync(probe_, False);
    EXPECT_TRUE(PumpUntil([&] { return SizeOf(view) == std::make_pair(641, 481); }));
    ASSERT_TRUE(access.size(&w, &h, &on_size));
    EXPECT_EQ(on_size, on_size_before + 1);
    XResizeWindow(probe_, top, 643, 480);
    XSync(probe_, False);
    EXPECT_TRUE(PumpUntil([&] { return access.size(&w, &h, &on_size) && w == 643 && h == 480; }));
    EXPECT_EQ(on_size, on_size_before + 2);

    // Showing an open editor again changes nothing.
    plugin->Show();
    EXPECT_EQ(access.window(), view);
    EXPECT_TRUE(plugin->isEditorOpen());

    // An edit in the editor reaches the next block and is reported once for the history.
    UiCommand drained;
    while (TryPopUiCommand(drained)) drained.reset_payload();
    float left[kBlock], right[kBlock];
    float* in[2] = {left, right};
    auto level = [&] {
        std::fill(left, left + kBlock, 1.0f);
        std::fill(right, right + kBlock, 1.0f);
        float** out = plugin->processChunk(in, 2, 2, kBlock);
        return out != nullptr ? out[0][kBlock - 1] : -1.0f;
    };
    EXPECT_FLOAT_EQ(level(), 0.5f);
    ASSERT_TRUE(access.edit(0.75));
    EXPECT_FLOAT_EQ(level(), 1.5f);
    UiCommand cmd;
    ASSERT_TRUE(TryPopUiCommand(cmd));
    const auto* edited = cmd.get_if<143>();
    ASSERT_NE(edited, nullptr);
    EXPECT_EQ(edited->plugin, static_cast<const void*>(plugin.get()));
    EXPECT_EQ(edited->sessionInstanceId, 7u);
    EXPECT_EQ(edited->parameter, 0u);
    EXPECT_DOUBLE_EQ(edited->oldValue, 0.25);
    EXPECT_DOUBLE_EQ(edited->newValue, 0.75);
    cmd.reset_payload();
    EXPECT_FALSE(TryPopUiCommand(cmd));

    // Closing takes the view down and keeps the window, hidden.
    holder_->Hide();
    EXPECT_TRUE(PumpUntil([&] { return !plugin->isEditorOpen() && access.window() == 0; }));
    EXPECT_FALSE(holder_->isEditorWindowOpen());
    XWindowAttributes a{};
    XSync(probe_, False);
    ASSERT_NE(XGetWindowAttributes(probe_, top, &a), 0);
    EXPECT_NE(a.map_state, IsViewable);
}

TEST_F(Vst3EditorOnX, EditorRunLoopTimerAndDescriptorRunOnTheUiThreadUntilTheEditorCloses) {
    GainEditorAccess access;
    ASSERT_NE(access.runLoop, nullptr);
    ASSERT_NE(access.writePipe, nullptr);
    RunLoopSeen seen;
    auto read = [&] {
        seen.registered =
            access.runLoop(&seen.ticks, &seen.fdCalls, &seen.bytes, &seen.offThread, &seen.held);
        return seen;
    };
    holder_ = std::make_unique<PluginFactory>();
    holder_->createPlugin(PluginType::VST3, std::wstring(kGain.begin(), kGain.end()), 44100, kBlock, 0);
    std::shared_ptr<IPlugin> plugin = holder_->getPlugin();
    ASSERT_NE(plugin, nullptr);
    holder_->Show();
    ASSERT_TRUE(PumpUntil([&] { return plugin->isEditorOpen() && holder_->isEditorWindowOpen(); }));

    // The editor found the run loop on the plug frame and registered a 20 ms timer, a pipe watch and a
    // watch on its X connection; the host holds one reference on each of the first two.
    ASSERT_TRUE(read().registered);
    EXPECT_EQ(seen.held, 2);
    const int ticks_at_open = seen.ticks;
    // Ten ticks of a 20 ms timer, allowed five seconds.
    EXPECT_TRUE(PumpUntil([&] { return read().ticks >= ticks_at_open + 10; }));

    // Writing the pipe calls the watch, which drains it.
    const int bytes_before = read().bytes;
    const int calls_before = seen.fdCalls;
    ASSERT_TRUE(access.writePipe(5));
    EXPECT_TRUE(PumpUntil([&] { return read().bytes >= bytes_before + 5; }));
    EXPECT_GT(seen.fdCalls, calls_before);
    // Every callback ran on the thread that attached the view, the user-interface thread.
    EXPECT_EQ(read().offThread, 0);

    // The editor leaves its handlers registered when it is taken down; the host takes them off and
    // releases them, and neither runs again.
    holder_->Hide();
    ASSERT_TRUE(PumpUntil([&] { return !plugin->isEditorOpen() && access.window() == 0; }));
    EXPECT_EQ(read().held, 0);
    const RunLoopSeen at_close = seen;
    ASSERT_TRUE(access.writePipe(3));
    PumpFor(300);
    read();
    EXPECT_EQ(seen.ticks, at_close.ticks);
    EXPECT_EQ(seen.fdCalls, at_close.fdCalls);
    EXPECT_EQ(seen.bytes, at_close.bytes);

    // Opened again, the editor registers on a fresh run loop and its timer runs again.
    holder_->Show();
    ASSERT_TRUE(PumpUntil([&] { return plugin->isEditorOpen() && holder_->isEditorWindowOpen(); }));
    ASSERT_TRUE(read().registered);
    EXPECT_EQ(seen.held, 2);
    EXPECT_TRUE(PumpUntil([&] { return read().ticks >= at_close.ticks + 3; }));
    // The three bytes written while closed are picked up now.
    EXPECT_TRUE(PumpUntil([&] { return read().bytes >= at_close.bytes + 3; }));
}

// Another program destroys the editor's window (or only the panel the editor sits in): the host
// notices, takes the plug-in's view down, and the next open shows a fresh view in a new window.
TEST_F(Vst3EditorOnX, AnEditorWhoseWindowAnotherProgramDestroyedOpensAfreshNextTime) {
    GainEditorAccess access;
    ASSERT_NE(access.window, nullptr);
    holder_ = std::make_unique<PluginFactory>();
    holder_->createPlugin(PluginType::VST3, std::wstring(kGain.begin(), kGain.end()), 44100, kBlock, 0);
    std::shared_ptr<IPlugin> plugin = holder_->getPlugin();
    ASSERT_NE(plugin, nullptr);
    for (const bool only_panel : {false, true}) {
        SCOPED_TRACE(only_panel ? "the panel destroyed" : "the window destroyed");
        holder_->Show();
        ASSERT_TRUE(PumpUntil([&] { return plugin->isEditorOpen() && holder_->isEditorWindowOpen(); }));
        const ::Window view = access.window();
        ASSERT_NE(view, 0u);
        const ::Window panel = ParentOf(view);
        const ::Window top = ParentOf(panel);
        ASSERT_NE(top, 0u);

        XDestroyWindow(probe_, only_panel ? panel : top);
        XSync(probe_, False);
        EXPECT_TRUE(PumpUntil([&] { return !plugin->isEditorOpen() && access.window() == 0; }))
            << "the view still counts as open in a window that is gone";
        EXPECT_FALSE(holder_->isEditorWindowOpen());

        holder_->Show();
        ASSERT_TRUE(PumpUntil([&] { return plugin->isEditorOpen() && access.window() != 0; }));
        // (The server may hand the view's new window its old id: the editor's connection is new.)
        const ::Window fresh = access.window();
        const ::Window fresh_panel = ParentOf(fresh);
        ASSERT_NE(fresh_panel, 0u);
        EXPECT_NE(fresh_panel, panel);
        XWindowAttributes a{};
        XSync(probe_, False);
        ASSERT_NE(XGetWindowAttributes(probe_, fresh, &a), 0);
        EXPECT_TRUE(PumpUntil([&] {
            XSync(probe_, False);
            return XGetWindowAttributes(probe_, fresh, &a) != 0 && a.map_state == IsViewable;
        })) << "the new view is not shown";
        holder_->Hide();
        ASSERT_TRUE(PumpUntil([&] { return !plugin->isEditorOpen() && access.window() == 0; }));
    }
}

namespace {

// The VST 2 fake module's editor: it records the window it was opened in.
class Vst2EditorOnX : public Vst3EditorOnX {};

}  // namespace

TEST_F(Vst2EditorOnX, TheEditorOpensInTheHostPanelIdlesAndCloses) {
    const std::string fake = std::string(QUILLVAR_TEST_VST2_DIR) + "/QvFakeVst2.so";
    void* module = dlopen(fake.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr);
    auto editor = reinterpret_cast<bool (*)(uintptr_t*, int*, int*, int*)>(dlsym(module, "FakeVst2Editor"));
    ASSERT_NE(editor, nullptr);
    holder_ = std::make_unique<PluginFactory>();
    holder_->createPlugin(PluginType::VST2, std::wstring(fake.begin(), fake.end()), 44100, kBlock, 0);
    std::shared_ptr<IPlugin> plugin = holder_->getPlugin();
    ASSERT_NE(plugin, nullptr);

    holder_->Show();
    ASSERT_TRUE(PumpUntil([&] { return plugin->isEditorOpen() && holder_->isEditorWindowOpen(); }));
    uintptr_t parent = 0;
    int opens = 0, closes = 0, idles = 0;
    ASSERT_TRUE(editor(&parent, &opens, &closes, &idles));
    EXPECT_EQ(opens, 1);
    ASSERT_NE(parent, 0u);
    // The plug-in was handed the X window id of the host window's panel.
    EXPECT_NE(ParentOf(static_cast<::Window>(parent)), 0u) << "not a live window";
    EXPECT_TRUE(plugin->isEditorWindowVisible());
    // The host window's timer keeps the editor idling.
    EXPECT_TRUE(PumpUntil([&] { return editor(&parent, &opens, &closes, &idles) && idles >= 3; }));
    // The editor asks for another size: the host window takes it; a resize by the user reaches the panel
    // the plug-in's windows live in.
    auto request_resize =
        reinterpret_cast<intptr_t (*)(int, int)>(dlsym(module, "FakeVst2EditorRequestResize"));
    ASSERT_NE(request_resize, nullptr);
    const ::Window panel = static_cast<::Window>(parent);
    const ::Window top = ParentOf(panel);
    EXPECT_EQ(SizeOf(top), std::make_pair(800, 600));
    EXPECT_EQ(request_resize(500, 350), 1);
    EXPECT_TRUE(PumpUntil([&] { return SizeOf(top) == std::make_pair(500, 350); }));
    EXPECT_TRUE(PumpUntil([&] { return SizeOf(panel) == std::make_pair(500, 350); }));
    XResizeWindow(probe_, top, 640, 480);
    XSync(probe_, False);
    EXPECT_TRUE(PumpUntil([&] { return SizeOf(panel) == std::make_pair(640, 480); }));
    holder_->Show();  // a second open while open does nothing
    PumpFor(50);
    ASSERT_TRUE(editor(&parent, &opens, &closes, &idles));
    EXPECT_EQ(opens, 1);

    holder_->Hide();
    ASSERT_TRUE(PumpUntil([&] { return !plugin->isEditorOpen(); }));
    ASSERT_TRUE(editor(&parent, &opens, &closes, &idles));
    EXPECT_EQ(closes, 1);
    const int idles_closed = idles;
    PumpFor(150);
    ASSERT_TRUE(editor(&parent, &opens, &closes, &idles));
    EXPECT_EQ(idles, idles_closed) << "a closed editor gets no idle";
    plugin.reset();
    holder_.reset();
    dlclose(module);
}

namespace {

// Colours seen on a grid of points of a window: a window its plug-in has drawn shows more than one.
int ColoursIn(Display* display, ::Window w, int width, int height) {
    XImage* image = XGetImage(display, w, 0, 0, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    std::set<unsigned long> seen;
    for (int y = 0; y < height; y += 7)
        for (int x = 0; x < width; x += 7) seen.insert(XGetPixel(image, x, y));
    XDestroyImage(image);
    return static_cast<int>(seen.size());
}

int g_x_errors = 0;
int CountXError(Display*, XErrorEvent*) {
    ++g_x_errors;
    return 0;
}

}  // namespace

// A Debian VST 2 plug-in's own OpenGL editor on the X server, opened through the editor manager.
TEST_F(Vst2EditorOnX, ADebianPluginsEditorFillsItsHostWindowDrawsFollowsResizesAndCloses) {
    const std::string path = "/usr/lib/vst/3BandEQ-vst.so";
    if (access(path.c_str(), R_OK) != 0) GTEST_SKIP() << "dpf-plugins-vst is not installed (" << path << ")";
    // Kept mapped: the GL driver keeps allocations in its globals past the editor, which the leak
    // checker would report as leaks once the driver is unloaded.
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
    g_x_errors = 0;
    XErrorHandler previous = XSetErrorHandler(&CountXError);
    holder_ = std::make_unique<PluginFactory>();
    holder_->createPlugin(PluginType::VST2, std::wstring(path.begin(), path.end()), 44100, kBlock, 0);
    std::shared_ptr<IPlugin> plugin = holder_->getPlugin();
    ASSERT_NE(plugin, nullptr);
    holder_->Show();
    ASSERT_TRUE(PumpUntil([&] { return plugin->isEditorOpen() && holder_->isEditorWindowOpen(); }));
    EditorPlatformView view;
    int panel_w = 0, panel_h = 0;
    ASSERT_TRUE(PrepareEditorParentForAttach(plugin->getEditorParent(), view, panel_w, panel_h));
    const ::Window panel = static_cast<::Window>(reinterpret_cast<uintptr_t>(view.nativeWindow));
    const ::Window top = ParentOf(panel);
    // The host never asks a VST 2 editor for its size; the window opens at the size the manager asks
    // for, and the plug-in's own window, a child of the panel, is stretched over it.
    EXPECT_EQ(SizeOf(top), std::make_pair(800, 600));
    EXPECT_EQ(SizeOf(panel), std::make_pair(800, 600));
    auto editor_windows = [&] {
        std::vector<::Window> list;
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        XSync(probe_, False);
        if (XQueryTree(probe_, panel, &root, &parent, &children, &count) != 0 && children != nullptr) {
            list.assign(children, children + count);
            XFree(children);
        }
        return list;
    };
    ASSERT_EQ(editor_windows().size(), 1u);
    const ::Window ui = editor_windows().front();
    EXPECT_EQ(ParentOf(ui), panel);
    EXPECT_TRUE(PumpUntil([&] { return SizeOf(ui) == std::make_pair(800, 600); }));
    // The host window's timer idles the editor, which draws its face.
    EXPECT_TRUE(PumpUntil([&] { return ColoursIn(probe_, ui, 392, 372) > 8; }));
    // Painted over and exposed, it draws itself again only when the host window's timer idles it.
    GC gc = XCreateGC(probe_, ui, 0, nullptr);
    XSetForeground(probe_, gc, BlackPixel(probe_, DefaultScreen(probe_)));
    XFillRectangle(probe_, ui, gc, 0, 0, 800, 600);
    XFreeGC(probe_, gc);
    XSync(probe_, False);
    EXPECT_EQ(ColoursIn(probe_, ui, 392, 372), 1);
    XClearArea(probe_, ui, 0, 0, 0, 0, True);
    XSync(probe_, False);
    EXPECT_TRUE(PumpUntil([&] { return ColoursIn(probe_, ui, 392, 372) > 8; }));

    // The user resizes the host window: the plug-in's window follows.
    XResizeWindow(probe_, top, 640, 480);
    XSync(probe_, False);
    EXPECT_TRUE(PumpUntil([&] { return SizeOf(ui) == std::make_pair(640, 480); }));
    EXPECT_EQ(SizeOf(panel), std::make_pair(640, 480));
    PumpFor(100);

    // Closed, the editor takes its window down first; the host window stays, hidden.
    holder_->Hide();
    ASSERT_TRUE(PumpUntil([&] { return !plugin->isEditorOpen(); }));
    EXPECT_TRUE(editor_windows().empty());
    EXPECT_FALSE(holder_->isEditorWindowOpen());
    PumpFor(100);
    // Opened again, it comes back in the same panel; the slot then empties with the editor open.
    holder_->Show();
    ASSERT_TRUE(PumpUntil([&] { return plugin->isEditorOpen() && editor_windows().size() == 1u; }));
    PumpFor(100);
    plugin.reset();
    holder_.reset();
    PumpFor(50);
    XSync(probe_, False);
    EXPECT_EQ(g_x_errors, 0);
    XSetErrorHandler(previous);
}
