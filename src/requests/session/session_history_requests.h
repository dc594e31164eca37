// The session-history requests: "sessionHistoryJump", "undoGestureBegin" and "undoGestureEnd".
// User-interface thread.
#pragma once

#include <nlohmann/json.hpp>

class WebRequestTable;
class WebView;

// Answers "invalidHistoryRequest", "invalidStepCount" or "invalidDirection" for a bad request, else
// queues the jump and answers whether it was queued. A jump computed from an older history state is
// refused by the core thread, which publishes the current state instead.
void ExecuteSessionHistoryJumpRequest(WebView* view, const nlohmann::json& request);
// Queue the gesture bracket for a non-zero unsigned "gestureId" of the current view; never answer. The
// end closes only the gesture its page began; a gesture still open when its page goes away (closed,
// reloaded, replaced by another page) is ended then.
void ExecuteUndoGestureBeginRequest(WebView* view, const nlohmann::json& request);
void ExecuteUndoGestureEndRequest(WebView* view, const nlohmann::json& request);

// Also makes the program end a page's open gesture when that page goes away.
void RegisterSessionHistoryRequestHandlers(WebRequestTable& table);
