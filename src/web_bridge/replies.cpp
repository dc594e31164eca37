// Replies, receipts, the "uiStateSeq" stamp and the current request id. Posting runs on the
// user-interface thread; the stamp counter and the clock are safe from any thread.
#include "web_bridge/replies.h"

#include <atomic>
#include <chrono>
#include <exception>

#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "web_bridge/debug_output.h"
#include "web_bridge/web_view.h"

namespace {

constinit std::atomic<uint64_t> g_ui_state_seq{0};
thread_local std::string t_current_request_id;
thread_local uint64_t t_acks_sent = 0;

constexpr const char* kRequestIdKey = "_hostBridgeRequestId";

}  // namespace

nlohmann::json StampUiStateSeq(const nlohmann::json& message) {
    if (!message.is_object() || message.contains("uiStateSeq")) return message;
    nlohmann::json stamped = message;
    stamped["uiStateSeq"] = g_ui_state_seq.fetch_add(1, std::memory_order_relaxed) + 1;
    return stamped;
}

void PostJsonToWebView(WebView* view, const nlohmann::json& message) noexcept {
    if (view == nullptr) return;
    try {
        // Replacing ill-formed UTF-8 instead of throwing: text from files and devices reaches the
        // page in names and paths, and one bad byte must neither lose the message nor escape into
        // the event pump.
        std::string text =
            StampUiStateSeq(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        view->PostWebMessageAsJson(std::move(text));
    } catch (const std::exception& e) {
        WriteDebuggerOutput("[WV2] PostJsonToWebView failed: " + SanitizeForLogLine(e.what()) + "\n");
    } catch (...) {
        WriteDebuggerOutput("[WV2] PostJsonToWebView failed\n");
    }
}

void SendAckToWebView(WebView* view, std::string_view op, nlohmann::json payload) noexcept {
    ++t_acks_sent;
    if (view == nullptr) return;
    try {
        nlohmann::json answer = nlohmann::json::object();
        answer["type"] = "ack";
        answer["op"] = std::string(op);
        const std::string& request_id = t_current_request_id;
        if (!request_id.empty()) answer[kRequestIdKey] = request_id;
        if (payload.is_object()) {
            for (auto& [key, value] : payload.items()) answer[key] = std::move(value);
        } else if (!payload.is_null() && !(payload.is_array() && payload.empty())) {
            answer["payload"] = std::move(payload);
        }
        if (!request_id.empty() && !answer.contains(kRequestIdKey)) answer[kRequestIdKey] = request_id;
        PostJsonToWebView(view, answer);
    } catch (...) {
        WriteDebuggerOutput("[WV2] SendAckToWebView failed\n");
    }
}

void SetCurrentHostBridgeRequestId(std::string_view id) { t_current_request_id.assign(id); }

std::string GetCurrentHostBridgeRequestId() { return t_current_request_id; }

void ClearCurrentHostBridgeRequestId() { t_current_request_id.clear(); }

uint64_t GetAcksSentOnThisThread() { return t_acks_sent; }

int64_t MonotonicMsSinceStart() {
    static const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::steady_clock::now() - origin;
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

void SendCommandAckToWebView(WebView* view, std::string_view request_id, std::string_view command_type,
                             bool ok, std::string_view phase, std::string_view error) noexcept {
    if (view == nullptr || request_id.empty()) return;
    try {
        nlohmann::json receipt = nlohmann::json::object();
        receipt["type"] = "commandAck";
        receipt[kRequestIdKey] = std::string(request_id);
        receipt["requestId"] = std::string(request_id);
        receipt["commandType"] = std::string(command_type);
        receipt["ok"] = ok;
        receipt["phase"] = phase.empty() ? std::string("received") : std::string(phase);
        if (!error.empty()) receipt["error"] = std::string(error);
        PostJsonToWebView(view, receipt);
    } catch (...) {
        WriteDebuggerOutput("[WV2] SendCommandAckToWebView failed\n");
    }
}

nlohmann::json BuildUiBusStatsJson() {
    return nlohmann::json{{"cmdDropped", GetUiCommandRingDropCount()},
                          {"evtDropped", GetUiEventRingDropCount()}};
}

void AttachUiBusStats(nlohmann::json& reply) {
    if (reply.is_null()) reply = nlohmann::json::object();
    if (!reply.is_object()) return;
    reply["uiBus"] = BuildUiBusStatsJson();
}

void RequestTrackStatePublish(int32_t track_id) {
    UiCommand cmd;
    cmd.emplace<57>(ui_cmd::PublishTrackStatePayload{track_id});
    (void)TryPushUiCommand(cmd);
}
