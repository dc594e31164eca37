// Scene launch requests: fire, stop and record a whole scene row. User-interface thread; no lock is
// taken, the row's existence and the per-track rules are the core thread's business.
#include "foundation/ui_runtime.h"
#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "requests/request_frame.h"
#include "requests/session/session_requests.h"
#include "web_bridge/replies.h"

using nlohmann::json;

namespace {

enum class SceneOp { kFire, kStop, kRecord };

// Shared body of the three scene handlers. The checks run in a fixed order: field type, scene id,
// Song, queue. The first one that fails sends the answer and ends the request, so each request
// gets one answer and at most one command.
void RunSceneRequest(WebView* view, std::string_view type, const json& request, SceneOp op) {
    std::string text;
    if (!ReadStringField(request, "sceneId", "", text)) return RefuseWronglyTypedField(view, type, "sceneId");
    const char* tag = op == SceneOp::kFire ? " fireSceneStr: "
                                           : (op == SceneOp::kStop ? " stopSceneStr: " : " recordSceneStr: ");
    QV_LOG_AS(3, 1) << tag << text << std::endl;

    // The stop request reports the session and queue failures under "error", the others under "reason".
    const char* failure_key = op == SceneOp::kStop ? "error" : "reason";
    json reply{{"sceneId", text}};
    const int32_t scene = ParseSceneIdString(text);
    // An id that does not parse is answered under "reason" for all three operations; failure_key
    // applies only to the failures after this point. No upper limit is tested here, since the row
    // count is not read.
    if (scene < 0) {
        reply["ok"] = false;
        reply["reason"] = "invalid-scene";
        return SendAckToWebView(view, type, std::move(reply));
    }
    if (GetRuntimeSong() == nullptr) {
        reply["ok"] = false;
        // The wording differs along with the key: a stop gets the shared error constant, while
        // fire and record get "no-song".
        reply[failure_key] = op == SceneOp::kStop ? kErrSongNotAvailable : "no-song";
        return SendAckToWebView(view, type, std::move(reply));
    }
    UiCommand cmd;
    if (op == SceneOp::kFire) {
        cmd.emplace<155>(ui_cmd::FireScenePayload{scene, 1, 0, 1});
    } else if (op == SceneOp::kStop) {
        cmd.emplace<156>(ui_cmd::SceneIndexPayload{scene});
    } else {
        cmd.emplace<157>(ui_cmd::SceneIndexPayload{scene});
    }
    // "ok" means that the command was queued, not that the row has started, stopped or begun
    // recording. The queue figures are attached only when the push fails.
    if (TryPushUiCommand(cmd)) {
        reply["ok"] = true;
    } else {
        reply["ok"] = false;
        reply[failure_key] = kErrQueueUnavailableOrFull;
        AttachUiBusStats(reply);
    }
    SendAckToWebView(view, type, std::move(reply));
}

}  // namespace

void ExecuteFireSceneRequest(WebView* view, const json& request) {
    RunSceneRequest(view, "fireScene", request, SceneOp::kFire);
}
void ExecuteStopSceneRequest(WebView* view, const json& request) {
    RunSceneRequest(view, "stopScene", request, SceneOp::kStop);
}
void ExecuteRecordSceneRequest(WebView* view, const json& request) {
    RunSceneRequest(view, "recordScene", request, SceneOp::kRecord);
}
