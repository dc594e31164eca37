// The session-history requests the page sends beside undo and redo: the jump of several steps from
// the history list and the bracket of one undo gesture. Each checks its fields and queues one command
// for the core thread, which owns the history. User-interface thread.
#include "requests/session/session_history_requests.h"

#include <cstdint>
#include <string_view>

#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_runtime.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"

using nlohmann::json;

namespace {

constexpr uint64_t kMaxHistoryJumpSteps = 128;

// A non-negative integer, whether the JSON value was read as signed or unsigned.
bool UnsignedField(const json& request, const char* name, uint64_t& out) {
    auto it = request.find(name);
    if (it == request.end() || !it->is_number_integer()) return false;
    if (!it->is_number_unsigned() && it->get<int64_t>() < 0) return false;
    out = it->get<uint64_t>();
    return true;
}

// Gestures answer nothing, whatever happens: the page does not wait for them.
void PushGesture(const json& request, bool begin) {
    uint64_t id = 0;
    if (!UnsignedField(request, "gestureId", id) || id == 0) return;
    UiCommand cmd;
    if (begin)
        cmd.emplace<123>().gestureId = id;
    else
        cmd.emplace<124>().gestureId = id;
    (void)TryPushUiCommand(cmd);
}

}  // namespace

void ExecuteSessionHistoryJumpRequest(WebView* view, const json& request) {
    constexpr std::string_view op = "sessionHistoryJump";
    uint64_t steps = 0, revision = 0, generation = 0;
    if (GetRuntimeSong() == nullptr || !UnsignedField(request, "steps", steps) ||
        !UnsignedField(request, "revision", revision) ||
        !UnsignedField(request, "sessionGeneration", generation)) {
        return SendAckToWebView(view, op, json{{"ok", false}, {"error", "invalidHistoryRequest"}});
    }
    if (steps == 0 || steps > kMaxHistoryJumpSteps)
        return SendAckToWebView(view, op, json{{"ok", false}, {"error", "invalidStepCount"}});
    auto redo = request.find("redo");
    if (redo != request.end() && !redo->is_boolean())
        return SendAckToWebView(view, op, json{{"ok", false}, {"error", "invalidDirection"}});
    UiCommand cmd;
    auto& payload = cmd.emplace<122>();
    payload.redo = redo != request.end() && redo->get<bool>() ? 1 : 0;
    payload.steps = static_cast<uint32_t>(steps);
    payload.revision = revision;
    payload.sessionGeneration = generation;
    SendAckToWebView(view, op, json{{"ok", TryPushUiCommand(cmd)}});
}

void ExecuteUndoGestureBeginRequest(WebView*, const json& request) { PushGesture(request, true); }

void ExecuteUndoGestureEndRequest(WebView*, const json& request) { PushGesture(request, false); }

void RegisterSessionHistoryRequestHandlers(WebRequestTable& table) {
    auto bind = [&table](std::string_view type, void (*handler)(WebView*, const json&)) {
        table.BindHandler(type, [handler](const WebRequest& r) { handler(r.sender, r.message); });
    };
    bind("sessionHistoryJump", ExecuteSessionHistoryJumpRequest);
    bind("undoGestureBegin", ExecuteUndoGestureBeginRequest);
    bind("undoGestureEnd", ExecuteUndoGestureEndRequest);
}
