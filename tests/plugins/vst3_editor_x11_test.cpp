// The VST 3 test plug-in's editor on a real X server (a private Xvfb started here when no display is
// set): it opens in a host window of the size the plug-in asks for, a resize asked by the plug-in
// resizes the window without echoing back, a resize of the window reaches the plug-in's view, and an
// edit made through the editor's component handler reaches processing and is reported once for the
// session history.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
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
    }
    ~GainEditorAccess() {
        if (handle != nullptr) dlclose(handle);
    }
    void* handle = nullptr;
    bool (*requestResize)(int, int) = nullptr;
    bool (*edit)(double) = nullptr;
    bool (*size)(int*, int*, int*) = nullptr;
    unsigned long (*window)() = nullptr;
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
