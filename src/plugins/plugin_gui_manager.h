// PluginGuiManager: owns the plug-in editor windows, one per slot holder. It creates a slot's window,
// opens the plug-in's editor in it with timed retries, hides it when the editor is closed, destroys it
// when the slot empties, lays it out and resizes it, keeps every editor window hidden while a prompt
// or a page overlay is up, and closes them all at shut-down. Window work runs on the user-interface
// thread; operations called elsewhere post themselves there. One manager for the whole process.
#pragma once

#include <memory>
#include <string>

class IPlugin;
class PluginFactory;

namespace PluginGuiManager {

void openEditor(IPlugin* plugin);
void closeEditor(IPlugin* plugin);
void closeEditorRetained(PluginFactory* factory, std::shared_ptr<IPlugin> plugin);
void destroyEditorWindow(PluginFactory* factory);
// Detaches the slot's entry without touching the window; any thread.
void releaseEditorWindowState(PluginFactory* factory);
bool hasEditorWindow(PluginFactory* factory);
bool isEditorWindowOpen(PluginFactory* factory);
void layoutEditorWindow(PluginFactory* factory);
void resizeEditorWindow(PluginFactory* factory, int width, int height);

}  // namespace PluginGuiManager

// Editor suspension: windows stay hidden while the count is above 0 or a reason ("app", "topbar") is
// set. User-interface thread only; calls from elsewhere do nothing.
void PushPluginEditorSuspend();
void PopPluginEditorSuspend();
void SetPluginEditorSuspendReason(const std::string& reason, bool active);
void ClearPluginEditorSuspendReasons();
void ApplyPluginEditorSuspendState();
bool ArePluginEditorsSuspended();
// Closes and destroys every editor window. User-interface thread only.
void CloseAllPluginEditorWindowsForShutdown();

// Ends one suspension when it goes out of scope (unless released).
class EndPluginEditorSuspendGuard {
public:
    EndPluginEditorSuspendGuard() = default;
    ~EndPluginEditorSuspendGuard() {
        if (armed_) PopPluginEditorSuspend();
    }
    EndPluginEditorSuspendGuard(const EndPluginEditorSuspendGuard&) = delete;
    EndPluginEditorSuspendGuard& operator=(const EndPluginEditorSuspendGuard&) = delete;
    void release() { armed_ = false; }

private:
    bool armed_ = true;
};
