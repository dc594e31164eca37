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
// Queue the gesture bracket for a non-zero unsigned "gestureId"; never answer.
void ExecuteUndoGestureBeginRequest(WebView* view, const nlohmann::json& request);
void ExecuteUndoGestureEndRequest(WebView* view, const nlohmann::json& request);

void RegisterSessionHistoryRequestHandlers(WebRequestTable& table);
