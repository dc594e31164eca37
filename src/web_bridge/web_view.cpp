// The WebView generation token and the current view. The token is atomic (any thread compares a
// captured value with it); the current view is read and written on the user-interface thread only.
#include "web_bridge/web_view.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "plugins/plugin_gui_manager.h"
#include "video/video_capture_recorder.h"
#include "web_bridge/view_ended.h"

namespace {

constinit std::atomic<uint64_t> g_webview_generation{0};

std::shared_ptr<WebView>& CurrentView() {
    static std::shared_ptr<WebView> view;
    return view;
}

std::vector<MainShellViewEndedListener>& EndedListeners() {
    static std::vector<MainShellViewEndedListener> listeners;
    return listeners;
}

// `ended` keeps the view alive while the listeners hear of it.
void NotifyViewEnded(const std::shared_ptr<WebView>& ended) {
    if (ended == nullptr) return;
    for (MainShellViewEndedListener listener : EndedListeners()) listener(ended.get());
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

void SetMainShellWebView(std::shared_ptr<WebView> view) {
    std::shared_ptr<WebView> previous = std::exchange(CurrentView(), std::move(view));
    if (previous != CurrentView()) NotifyViewEnded(previous);
}

void ClearMainShellWebViewIf(const WebView* view) {
    if (CurrentView().get() != view) return;
    NotifyViewEnded(std::exchange(CurrentView(), nullptr));
}

void TearDownMainShellWebView() {
    // A recording in progress is finished (its file completed) before the page goes away.
    GetVideoCaptureRecorder().shutdown();
    AdvanceMainShellWebViewGeneration();
    NotifyViewEnded(std::exchange(CurrentView(), nullptr));
    // An overlay of the page that went can no longer end its editor suspension itself.
    ClearPluginEditorSuspendReasons();
}

void AddMainShellViewEndedListener(MainShellViewEndedListener listener) {
    std::vector<MainShellViewEndedListener>& listeners = EndedListeners();
    if (listener != nullptr && std::find(listeners.begin(), listeners.end(), listener) == listeners.end())
        listeners.push_back(listener);
}
