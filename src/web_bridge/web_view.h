// The view: the page's connection as the rest of the program sees it, the WebView generation token
// and the current view. Everything here runs on the user-interface thread, except the generation
// token, which any thread may read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// One page connection. The page host implements it over a WebSocket; tests implement it in memory.
class WebView {
public:
    virtual ~WebView() = default;
    // Queues one compact JSON text for the page. Never throws; a view that has been replaced or
    // closed drops the text. User-interface thread only.
    virtual void PostWebMessageAsJson(std::string json_utf8) = 0;
};

// The process-wide WebView generation token. It rises when a view is about to be created and when
// one is torn down; 0 is never a valid token.
uint64_t GetMainShellWebViewGeneration();
// Raises the token and returns the new value.
uint64_t AdvanceMainShellWebViewGeneration();
// A captured token is valid while it is not 0 and still equals the current value.
bool IsWebViewGenerationCurrent(uint64_t token);

// The view that the rest of the program posts to; null while no page is connected.
std::shared_ptr<WebView> GetMainShellWebView();
// Set by the page host when a connection becomes the view, cleared when it goes away.
void SetMainShellWebView(std::shared_ptr<WebView> view);
// Clears the current view if it is still `view` (a connection that closes after it was replaced
// must not clear its successor).
void ClearMainShellWebViewIf(const WebView* view);

// Takes the view down: raises the token, so that every callback made for the old view does
// nothing, and drops the current view.
void TearDownMainShellWebView();
