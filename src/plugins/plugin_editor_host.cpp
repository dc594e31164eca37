// The editor host window over the editor window system, and the editor parent functions.
// User-interface thread.
#include "plugins/plugin_editor_host.h"

#include <algorithm>

#include "foundation/logging.h"
#include "foundation/ui_runtime.h"

namespace {

// Three plain globals filled by the setters near the end of the file and read throughout. While
// `g_system` is null, no host can be created, `live()` and `LivePanel` answer false, and the
// parent functions refuse or fall back to a default.
EditorWindowSystem* g_system = nullptr;
uint64_t g_main_window = 0;
MainWindowOriginProvider g_origin = nullptr;

// Each idle call arms the next one only after it has finished, so the real spacing is 33 ms plus
// the time the plug-in spends in `OnEditorIdle`.
constexpr int kIdleTimerMs = 33;

// The reverse of `getEditorParent()`: for kind 1 the pointer field carries the panel's window id
// itself and is never dereferenced here. Any other kind gives 0, which counts as no window.
EditorWindowId PanelOf(const EditorParentHandle& parent) {
    return parent.kind == 1 ? reinterpret_cast<EditorWindowId>(parent.window) : 0;
}

bool LivePanel(const EditorParentHandle& parent) {
    return g_system != nullptr && PanelOf(parent) != 0 && g_system->isAlive(PanelOf(parent));
}

// A host lives on the heap and deletes itself in `onDestroyed`, so whoever holds the pointer must
// drop it once the window goes. Work queued for later captures the shared resize state or the
// shared alive flag, because both can outlive the host. Changing the plug-in, closing and
// destruction all raise `generation`, which turns an already queued resize into a no-op.
class PluginEditorHost final : public IPluginEditorHost, public EditorWindowListener {
public:
    PluginEditorHost(uint64_t parent, const std::string& title, int width, int height)
        : parentWindow_(parent), resizeState_(std::make_shared<PluginEditorDeferredResizeState>()) {
        window_ = g_system->createTopLevel(title, std::max(1, width), std::max(1, height), this);
        // A constructor cannot return failure, so the ids stay 0 and `CreatePluginEditorHost`
        // reads the outcome through `complete()` and `hasWindow()`.
        if (window_ == 0) return;
        panel_ = g_system->createPanel(window_);
        if (panel_ == 0) {
            QV_LOG_AS(3, 1) << "Win32PluginEditorHost ctor - failed to create child panel" << std::endl;
            return;
        }
        layoutPanel();
        startIdleTimer();
    }
    ~PluginEditorHost() override {
        *alive_ = false;
        resizeState_->plugin = nullptr;
        resizeState_->applyPending = false;
        // A queued resize may still hold this state after the host is gone; the null plug-in and
        // the new generation each make it return without acting.
        ++resizeState_->generation;
    }

    bool complete() const { return window_ != 0 && panel_ != 0; }
    bool hasWindow() const { return window_ != 0; }

    // Turns false once `SetPluginEditorMainWindow` installs another token, since the host keeps
    // the one it was created under.
    bool isParentCurrent() override { return parentWindow_ != 0 && parentWindow_ == g_main_window; }
    void setTitle(const std::string& title) override {
        if (live()) g_system->setTitle(window_, title);
    }
    void setPlugin(IPlugin* plugin) override {
        plugin_ = plugin;
        resizeState_->plugin = plugin;
        // A resize queued for the previous plug-in compares its saved generation with this one and
        // is dropped instead of reaching the new plug-in.
        ++resizeState_->generation;
        if (plugin == nullptr) resizeState_->applyPending = false;
    }
    void setResizable(bool resizable) override { resizable_ = resizable; }
    void setVisible(bool visible) override {
        if (!live()) return;
        // During suspension the window is left alone: the wish is stored for the resume and
        // reported at once. For example, `setVisible(true)` while suspended calls the visibility
        // callback with true, yet the window appears only at `setSuspended(false)`.
        if (suspended_) {
            restoreOnResume_ = visible;
            reportShown(visible);
            return;
        }
        g_system->setVisible(window_, visible);
        if (visible) g_system->redraw(window_);
    }
    void setSuspended(bool suspended) override {
        if (!live() || suspended == suspended_) return;
        if (suspended) {
            suspended_ = true;
            // Visibility has to be read before the hide below, or the resume would always find a
            // hidden window and restore nothing.
            restoreOnResume_ = g_system->isVisible(window_);
            if (restoreOnResume_) showBySuspension(false);
        } else {
            suspended_ = false;
            // Both flags must hold. A close during suspension clears them, so the resume does not
            // bring back an editor the user has closed.
            const bool restore = restoreOnResume_ && shown_;
            restoreOnResume_ = false;
            if (restore) showBySuspension(true);
        }
    }
    void bringToTop() override {
        if (live() && !suspended_) {
            g_system->raise(window_, false);
            if (!g_system->isVisible(window_)) g_system->setVisible(window_, true);
        }
    }
    void activate() override {
        // Unlike `setVisible`, a request made during suspension is dropped here, not remembered
        // for the resume.
        if (!live() || suspended_) return;
        g_system->setVisible(window_, true);
        g_system->raise(window_, true);
    }
    void moveTo(int x, int y) override {
        if (live()) g_system->move(window_, x, y);
    }
    void preparePanel() override {
        if (live() && g_system->isAlive(panel_)) g_system->setVisible(panel_, true);
    }
    EditorParentHandle getEditorParent() override {
        // A panel that has died yields the empty handle, so a caller never receives the id of a
        // dead window.
        if (g_system == nullptr || panel_ == 0 || !g_system->isAlive(panel_)) return {};
        return {1, reinterpret_cast<void*>(panel_)};
    }
    std::shared_ptr<PluginEditorDeferredResizeState> getDeferredResizeState() override {
        return resizeState_;
    }
    void getClientSize(int& width, int& height) override {
        width = height = 0;
        if (live()) g_system->clientSize(window_, width, height);
    }
    void setClientSize(int width, int height) override {
        if (live()) g_system->setClientSize(window_, std::max(1, width), std::max(1, height));
    }
    void relayout() override {
        int w = 0, h = 0;
        getClientSize(w, h);
        // Takes the same path as a real size change: the panel is fitted first, then the plug-in
        // is told.
        if (live()) onClientResized(w, h);
    }
    void layoutPanel() override {
        int w = 0, h = 0;
        getClientSize(w, h);
        if (live() && g_system->isAlive(panel_)) {
            // The panel fills the whole client area, with at least 1x1. `handleResize` measures
            // the panel, not the window, so this has to run before it.
            g_system->setClientSize(panel_, std::max(1, w), std::max(1, h));
            g_system->setVisible(panel_, true);
        }
    }
    void destroy() override {
        // The host is deleted when the destruction is reported to `onDestroyed`; do not use the
        // pointer after this call.
        if (live()) g_system->destroy(window_);
    }
    void setVisibilityCallback(std::function<void(bool)> callback) override {
        visibilityCallback_ = std::move(callback);
    }
    void setDestroyedCallback(std::function<void()> callback) override {
        destroyedCallback_ = std::move(callback);
    }

    // EditorWindowListener.
    void onClientResized(int, int) override {
        layoutPanel();
        handleResize();
    }
    void onCloseRequested() override { handleClose(); }
    void onShownChanged(bool shown) override {
        // Hides and shows made by a suspension are not passed on, so listeners keep seeing the
        // editor as open while it is only suspended.
        if (!suspendShowing_) reportShown(shown);
    }
    void onDestroyed() override {
        *alive_ = false;
        // Our own destroy paths take the plug-in off first. A plug-in still here lost its window to
        // someone else (another program, the window manager): its view sits in a window that no
        // longer exists, so it is detached now, and the next open makes a fresh one instead of
        // counting the dead view as open.
        if (IPlugin* plugin = resizeState_->plugin.exchange(nullptr)) {
            plugin_ = nullptr;
            // `Hide()` below runs foreign code, so queued resizes are invalidated before it is
            // called.
            ++resizeState_->generation;
            resizeState_->applyPending = false;
            QV_LOG(1) << "[PLUGIN][GUI] editor window destroyed from outside; detaching the editor"
                      << std::endl;
            try {
                plugin->Hide();
            } catch (...) {
                // The window is gone either way; a plug-in that throws here is not asked again.
            }
            plugin->setEditorParent({});
        }
        // Listeners get a final false only if they were last told true.
        if (shown_) {
            shown_ = false;
            if (visibilityCallback_) visibilityCallback_(false);
        }
        if (destroyedCallback_) {
            // Moved to a local first, so the callback runs at most once and does not execute from
            // a member it might replace.
            std::function<void()> callback = std::move(destroyedCallback_);
            destroyedCallback_ = nullptr;
            callback();
        }
        window_ = 0;
        panel_ = 0;
        // Must stay the last statement, as no member may be touched afterwards.
        delete this;
    }

private:
    bool live() const { return g_system != nullptr && window_ != 0 && g_system->isAlive(window_); }

    // Filters repeats: the callback fires only on a change. `shown_` starts false, so an initial
    // report of false is silent.
    void reportShown(bool shown) {
        if (shown == shown_) return;
        shown_ = shown;
        if (visibilityCallback_) visibilityCallback_(shown);
    }

    // The flag covers just this one call, so shown-changes reported while it runs are swallowed by
    // `onShownChanged`.
    void showBySuspension(bool visible) {
        suspendShowing_ = true;
        g_system->setVisible(window_, visible);
        suspendShowing_ = false;
    }

    // The idle timer runs while the window lives; it stops by itself once the window is gone.
    void startIdleTimer() {
        std::shared_ptr<bool> alive = alive_;
        std::shared_ptr<PluginEditorDeferredResizeState> state = resizeState_;
        // The lambda holds its own reference to the alive flag, so it can test it even after the
        // host is deleted; `this` is used only once the flag has proved true. The second test is
        // needed because `OnEditorIdle` may itself lead to the window's destruction.
        ScheduleUiCall(kIdleTimerMs, [this, alive, state] {
            if (!*alive) return;
            if (IPlugin* plugin = state->plugin.load()) plugin->OnEditorIdle();
            if (*alive) startIdleTimer();
        });
    }

    // Closing detaches the plug-in and hides the window but does not destroy it, so the host
    // remains usable for another plug-in.
    void handleClose() {
        QV_LOG_AS(3, 1) << "Win32PluginEditorHost::HandleClose() START" << std::endl;
        // The attached plug-in is taken from the shared state, not from plugin_: a slot released on
        // another thread clears only the shared state, and its plug-in may be gone by now.
        IPlugin* plugin = resizeState_->plugin.exchange(nullptr);
        plugin_ = nullptr;
        ++resizeState_->generation;
        resizeState_->applyPending = false;
        if (plugin != nullptr) {
            // The view is hidden while its parent handle is still set; the handle is cleared only
            // afterwards.
            plugin->Hide();
            plugin->setEditorParent({});
        }
        if (live()) {
            // A suspended window is already hidden, so hiding it again could not be relied on to
            // announce the close. It is reported directly, and the pending restore is cancelled.
            if (suspended_) {
                restoreOnResume_ = false;
                reportShown(false);
            } else {
                g_system->setVisible(window_, false);
            }
        }
        QV_LOG_AS(3, 1) << "Win32PluginEditorHost::HandleClose() END" << std::endl;
    }

    void handleResize() {
        QV_LOG_AS(3, 1) << "Win32PluginEditorHost::HandleResize START allow resizing: "
                        << (resizable_ ? 1 : 0) << std::endl;
        // The setting governs only whether the plug-in is told; `onClientResized` has already
        // fitted the panel by now.
        if (!resizable_) {
            QV_LOG_AS(3, 1) << "Win32PluginEditorHost::HandleResize END (resizing not allowed)" << std::endl;
            return;
        }
        if (g_system == nullptr || !g_system->isAlive(panel_)) {
            QV_LOG_AS(3, 1) << "Win32PluginEditorHost::HandleResize END (invalid panel)" << std::endl;
            return;
        }
        IPlugin* plugin = resizeState_->plugin.load();
        if (plugin == nullptr) {
            QV_LOG_AS(3, 1) << "Win32PluginEditorHost::HandleResize END (no plugin)" << std::endl;
            return;
        }
        int w = 0, h = 0;
        if (!g_system->clientSize(panel_, w, h) || w < 1 || h < 1) {
            QV_LOG_AS(3, 1) << "Win32PluginEditorHost::HandleResize END (invalid panel size)" << std::endl;
            return;
        }
        // The size is stored before the pending test so that a call already queued picks up the
        // newest one. If 800x600 queues a call and 820x610 and 900x700 follow before it runs, the
        // plug-in gets a single `UpdateWindowSize(900, 700)`.
        resizeState_->width = w;
        resizeState_->height = h;
        // Only a log line: the flow continues, and the size is queued for a closed editor as well.
        if (!plugin->isEditorOpen()) {
            QV_LOG_AS(3, 1)
                << "Win32PluginEditorHost::HandleResize NOTE (editor not shown yet) - size cached " << w
                << "x" << h << std::endl;
        }
        if (resizeState_->applyPending.exchange(true)) {
            QV_LOG_AS(3, 1)
                << "Win32PluginEditorHost::HandleResize coalesced (deferred apply already pending)"
                << std::endl;
            return;
        }
        std::shared_ptr<PluginEditorDeferredResizeState> state = resizeState_;
        const uint64_t generation = state->generation;
        // Captures the state and not `this`, since the host may be deleted before the call runs.
        ScheduleUiCall(0, [state, generation] {
            // Cleared before the plug-in is called, so a resize that `UpdateWindowSize` itself
            // triggers can queue a fresh call instead of being taken as already pending.
            state->applyPending = false;
            IPlugin* target = state->plugin.load();
            const int32_t width = state->width;
            const int32_t height = state->height;
            if (state->generation != generation || target == nullptr || width < 1 || height < 1) return;
            QV_LOG_AS(3, 1) << "Win32PluginEditorHost::HandleResize APPLY UpdateWindowSize " << width << "x"
                            << height << std::endl;
            target->UpdateWindowSize(width, height);
        });
        QV_LOG_AS(3, 1) << "Win32PluginEditorHost::HandleResize END" << std::endl;
    }

    uint64_t parentWindow_;
    EditorWindowId window_ = 0;
    EditorWindowId panel_ = 0;
    bool resizable_ = true;
    // The last visibility reported to the callback, which during suspension can differ from what
    // is on screen.
    bool shown_ = false;
    bool suspended_ = false;
    // Meaningful only while `suspended_` is true: whether the resume should show the window again.
    bool restoreOnResume_ = false;
    bool suspendShowing_ = false;
    IPlugin* plugin_ = nullptr;
    // Also handed out through `getDeferredResizeState()`, so code outside the host can clear the
    // plug-in in it.
    std::shared_ptr<PluginEditorDeferredResizeState> resizeState_;
    std::function<void(bool)> visibilityCallback_;
    std::function<void()> destroyedCallback_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

void SetPluginEditorWindowSystem(EditorWindowSystem* system) { g_system = system; }
void SetPluginEditorMainWindow(uint64_t token) { g_main_window = token; }
void SetMainShellWindowOriginProvider(MainWindowOriginProvider provider) { g_origin = provider; }

bool GetMainShellWindowOrigin(int& left, int& top) {
    // On this early return `left` and `top` keep the caller's values.
    if (g_main_window == 0 || g_origin == nullptr) return false;
    return g_origin(left, top);
}

// Answers null when the main window token or the window system is not set, or when either window
// cannot be made. The caller receives a raw pointer it must not delete, because the host ends with
// its window.
IPluginEditorHost* CreatePluginEditorHost(const std::string& title, int width, int height) {
    if (g_main_window == 0 || g_system == nullptr) return nullptr;
    auto* host = new PluginEditorHost(g_main_window, title, width, height);
    if (host->complete()) return host;
    // With a top-level window but no panel, the host must go through the window's destruction;
    // without any window no such notice will come, so it is deleted directly.
    if (host->hasWindow()) {
        host->destroy();  // its destruction deletes it
    } else {
        delete host;
    }
    return nullptr;
}

bool PrepareEditorParentForAttach(const EditorParentHandle& parent, EditorPlatformView& view, int& width,
                                  int& height) {
    // The outputs are reset first, so a refusal leaves an empty view and a size of 0x0 rather than
    // stale values.
    width = height = 0;
    view = {};
    if (!LivePanel(parent)) return false;
    const EditorWindowId panel = PanelOf(parent);
    view = {parent, g_system->nativeHandle(panel), g_system->platformType()};
    // The panel is made visible before the caller attaches the plug-in's view to it.
    g_system->setVisible(panel, true);
    g_system->clientSize(panel, width, height);
    return true;
}

bool FitEditorChildren(const EditorParentHandle& parent, int width, int height, bool restyle) {
    if (width <= 0 || height <= 0 || !LivePanel(parent)) return false;
    const EditorWindowId panel = PanelOf(parent);
    if (restyle) g_system->setVisible(panel, true);
    const std::vector<EditorWindowId> children = g_system->descendants(panel);
    // Every descendant gets the same full size, nested ones included: at 640x480, a child and its
    // own child are both fitted to 640x480. A panel without children still counts as success.
    for (EditorWindowId child : children) g_system->fitChild(child, width, height);
    if (!children.empty()) g_system->focus(children.front());
    g_system->redraw(panel);
    return true;
}

double GetEditorParentDpiScale(const EditorParentHandle& parent) {
    if (!LivePanel(parent)) return 1.0;
    const double scale = g_system->dpiScale(PanelOf(parent));
    // Callers always get a positive factor; a dead panel or an unusable answer from the window
    // system counts as 1.0.
    return scale > 0.0 ? scale : 1.0;
}

bool RedrawEditorParent(const EditorParentHandle& parent) {
    if (!LivePanel(parent)) return false;
    g_system->redraw(PanelOf(parent));
    return true;
}

bool IsEditorParentValid(const EditorParentHandle& parent) { return LivePanel(parent); }

bool ShowAndFocusEditorParent(const EditorParentHandle& parent, bool focus_first_child) {
    if (!LivePanel(parent)) return false;
    const EditorWindowId panel = PanelOf(parent);
    g_system->setVisible(panel, true);
    // The panel takes the focus first, so it keeps it when there is no child to pass it on to.
    g_system->focus(panel);
    if (focus_first_child) {
        const std::vector<EditorWindowId> children = g_system->descendants(panel);
        if (!children.empty()) g_system->focus(children.front());
    }
    return true;
}
