// The session-history requests the page sends beside undo and redo: the jump of several steps from
// the history list and the bracket of one undo gesture. Each checks its fields and queues one command
// for the core thread, which owns the history; the gesture a page holds open is ended here when that
// page goes away. User-interface thread.
#include "requests/session/session_history_requests.h"

#include <cstdint>
#include <string_view>

#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_runtime.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/view_ended.h"
#include "web_bridge/web_view.h"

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

// The gesture a page holds open. The core thread files every value edit into the open gesture, from
// whichever page or controller it comes, so a gesture whose page went away without its end must be
// ended for it. The core thread is given ids of the program's own: a page numbers its gestures from 1
// again after every load, and a reloaded page's gesture would otherwise take in the edits of the
// page before it.
struct OpenGesture {
    const WebView* view = nullptr;
    uint64_t pageId = 0;
    uint64_t coreId = 0;
};
OpenGesture g_open;
// Far below the ids the core thread gives its own gestures.
uint64_t g_last_core_id = 0;

void PushGestureCommand(bool begin, uint64_t core_id) {
    UiCommand cmd;
    if (begin)
        cmd.emplace<123>().gestureId = core_id;
    else
        cmd.emplace<124>().gestureId = core_id;
    (void)TryPushUiCommand(cmd);
}

void EndOpenGesture() {
    if (g_open.coreId != 0) PushGestureCommand(false, g_open.coreId);
    g_open = OpenGesture{};
}

void EndGestureOfEndedView(const WebView* view) {
    if (g_open.coreId == 0 || g_open.view != view) return;
    QV_LOG(1) << "[DIAG] UndoGestureEnded reason=pageGone gestureId=" << g_open.pageId << std::endl;
    EndOpenGesture();
}

// Gestures answer nothing, whatever happens: the page does not wait for them.
void PushGesture(WebView* view, const json& request, bool begin) {
    uint64_t id = 0;
    if (!UnsignedField(request, "gestureId", id) || id == 0) return;
    if (!begin) {
        if (g_open.coreId != 0 && g_open.view == view && g_open.pageId == id) EndOpenGesture();
        return;
    }
    // A message held while the program started may come from a page that has gone since: nothing
    // would end its gesture.
    if (view == nullptr || GetMainShellWebView().get() != view) return;
    // One gesture is open at a time; the one it replaces is closed as its own end would close it.
    EndOpenGesture();
    g_open = OpenGesture{view, id, ++g_last_core_id};
    PushGestureCommand(true, g_open.coreId);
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

void ExecuteUndoGestureBeginRequest(WebView* view, const json& request) { PushGesture(view, request, true); }

void ExecuteUndoGestureEndRequest(WebView* view, const json& request) { PushGesture(view, request, false); }

void RegisterSessionHistoryRequestHandlers(WebRequestTable& table) {
    auto bind = [&table](std::string_view type, void (*handler)(WebView*, const json&)) {
        table.BindHandler(type, [handler](const WebRequest& r) { handler(r.sender, r.message); });
    };
    bind("sessionHistoryJump", ExecuteSessionHistoryJumpRequest);
    bind("undoGestureBegin", ExecuteUndoGestureBeginRequest);
    bind("undoGestureEnd", ExecuteUndoGestureEndRequest);
    AddMainShellViewEndedListener(EndGestureOfEndedView);
}
