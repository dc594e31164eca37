// The window that shows one plug-in's editor: a top-level tool window of the editor window system
// with a child panel the plug-in's editor attaches to. It drives the editor's idle every 33 ms,
// passes panel size changes to the plug-in (coalesced into one deferred call), hides instead of
// closing when the user closes it, hides and returns with editor suspensions, and tells its creator
// about visibility changes and its destruction. The window deletes itself when it is destroyed.
// Also the free functions the plug-in hosts use on an editor parent handle. User-interface thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/editor_windows.h"
#include "plugins/iplugin.h"

// Shared between the window, the editor manager and the window's deferred resize calls. The manager
// may detach a slot (plug-in null, generation moved on) from any thread while the window reads these
// on the user-interface thread, so every field is atomic.
struct PluginEditorDeferredResizeState {
    std::atomic<int32_t> width{0};
    std::atomic<int32_t> height{0};
    std::atomic<bool> applyPending{false};
    std::atomic<uint64_t> generation{1};
    std::atomic<IPlugin*> plugin{nullptr};
};

class IPluginEditorHost {
public:
    virtual ~IPluginEditorHost() = default;
    // Created under the present main window.
    virtual bool isParentCurrent() = 0;
    virtual void setTitle(const std::string& title) = 0;
    virtual void setPlugin(IPlugin* plugin) = 0;
    virtual void setResizable(bool resizable) = 0;
    virtual void setVisible(bool visible) = 0;
    virtual void setSuspended(bool suspended) = 0;
    virtual void bringToTop() = 0;
    virtual void activate() = 0;
    virtual void moveTo(int x, int y) = 0;
    virtual void preparePanel() = 0;
    virtual EditorParentHandle getEditorParent() = 0;
    virtual std::shared_ptr<PluginEditorDeferredResizeState> getDeferredResizeState() = 0;
    virtual void getClientSize(int& width, int& height) = 0;
    virtual void setClientSize(int width, int height) = 0;
    virtual void relayout() = 0;
    virtual void layoutPanel() = 0;
    virtual void destroy() = 0;
    virtual void setVisibilityCallback(std::function<void(bool)> callback) = 0;
    virtual void setDestroyedCallback(std::function<void()> callback) = 0;
};

// The program installs its window system and names the present main window (a token that changes
// when the main window is made again; 0 while there is none). Tests install the fake.
void SetPluginEditorWindowSystem(EditorWindowSystem* system);
void SetPluginEditorMainWindow(uint64_t token);
// Where the main window's top-left corner is on the screen; false when unknown.
using MainWindowOriginProvider = bool (*)(int& left, int& top);
void SetMainShellWindowOriginProvider(MainWindowOriginProvider provider);
bool GetMainShellWindowOrigin(int& left, int& top);

// A new editor window with a client area of width x height (at least 1 x 1), or null when there is
// no main window or window system, or the window or its panel cannot be made.
IPluginEditorHost* CreatePluginEditorHost(const std::string& title, int width, int height);

// The form a VST 3 view takes its parent in.
struct EditorPlatformView {
    EditorParentHandle handle;
    void* nativeWindow = nullptr;
    const char* type = "";
};
// Shows the panel and gives its view and client size; false for a handle that is not a live panel.
bool PrepareEditorParentForAttach(const EditorParentHandle& parent, EditorPlatformView& view, int& width,
                                  int& height);
// Stretches the plug-in's windows in the panel over width x height.
bool FitEditorChildren(const EditorParentHandle& parent, int width, int height, bool restyle);
double GetEditorParentDpiScale(const EditorParentHandle& parent);
bool RedrawEditorParent(const EditorParentHandle& parent);
bool IsEditorParentValid(const EditorParentHandle& parent);
bool ShowAndFocusEditorParent(const EditorParentHandle& parent, bool focus_first_child);
