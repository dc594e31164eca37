// The WebView generation token and the current view. The token is atomic (any thread compares a
// captured value with it); the current view is read and written on the user-interface thread only.
#include "web_bridge/web_view.h"

#include <atomic>

#include "video/video_capture_recorder.h"
#include "plugins/plugin_gui_manager.h"

namespace {

constinit std::atomic<uint64_t> g_webview_generation{0};

std::shared_ptr<WebView>& CurrentView() {
    static std::shared_ptr<WebView> view;
    return view;
}

}  // namespace

uint64_t GetMainShellWebViewGeneration() { return g_webview_generation.load(std::memory_order_acquire); }

uint64_t AdvanceMainShellWebViewGeneration() {
    uint64_t next = g_webview_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (next == 0) next = g_webview_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    return next;
}

bool IsWebViewGenerationCurrent(uint64_t token) {
    return token != 0 && token == g_webview_generation.load(std::memory_order_acquire);
}

std::shared_ptr<WebView> GetMainShellWebView() { return CurrentView(); }

void SetMainShellWebView(std::shared_ptr<WebView> view) { CurrentView() = std::move(view); }

void ClearMainShellWebViewIf(const WebView* view) {
    if (CurrentView().get() == view) CurrentView().reset();
}

void TearDownMainShellWebView() {
    // A recording in progress is finished (its file completed) before the page goes away.
    GetVideoCaptureRecorder().shutdown();
    AdvanceMainShellWebViewGeneration();
    CurrentView().reset();
    // An overlay of the page that went can no longer end its editor suspension itself.
    ClearPluginEditorSuspendReasons();
}
