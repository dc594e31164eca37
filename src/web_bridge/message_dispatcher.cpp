// The message dispatcher. Runs on the user-interface thread for every page message. It is the
// boundary where a handler's failure is contained: whatever one request raises ends that request
// only, so the next message is handled as usual.
#include "web_bridge/message_dispatcher.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "foundation/logging.h"
#include "web_bridge/debug_output.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"

namespace {

// Messages nested deeper than any request needs are refused before parsing: serialising or copying
// a value is recursive, and an echoed field nested a million levels deep would exhaust the stack.
constexpr int kMaxMessageNesting = 64;

bool NestingWithin(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

std::string StringMember(const nlohmann::json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::string ReadRequestId(const nlohmann::json& message) {
    for (const char* key : {"_hostBridgeRequestId", "requestId"}) {
        auto it = message.find(key);
        if (it != message.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

std::string ReadMessageFilePath(const nlohmann::json& message) {
    std::string path = StringMember(message, "filepath");
    if (path.empty()) path = StringMember(message, "path");
    return path;
}

// Clears the current request id on every way out of the routing.
struct CurrentRequestIdScope {
    explicit CurrentRequestIdScope(const std::string& id) { SetCurrentHostBridgeRequestId(id); }
    ~CurrentRequestIdScope() { ClearCurrentHostBridgeRequestId(); }
};

void ReportRequestFailure(const WebRequest& request, const char* what, uint64_t acks_before) noexcept {
    try {
        QV_LOG(1) << "[DIAG] WebRequestError request=" << SanitizeForLogLine(request.type)
                  << " message=" << SanitizeForLogLine(what, 400) << std::endl;
        // A handler that already answered keeps its answer; one that failed before answering gets an
        // error, so that the page never waits for a reply that will not come.
        if (GetAcksSentOnThisThread() == acks_before) {
            SendAckToWebView(request.sender, request.type, {{"ok", false}, {"error", "requestFailed"}});
        }
    } catch (...) {
    }
}

}  // namespace

void DispatchWebMessage(const WebRequestTable& table, WebView* main_view, WebView* sender,
                        std::string_view message_text) noexcept {
    try {
        nlohmann::json message;
        if (NestingWithin(message_text, kMaxMessageNesting)) {
            message = nlohmann::json::parse(message_text, nullptr, false, false);
        }
        if (!message.is_object()) {
            WriteDebuggerOutput("[WV2] JSON inválido o no objeto\n");
            return;
        }

        // A "type" that is not a string names no request: it ends as an unknown type.
        WebRequest request{sender,
                           main_view,
                           StringMember(message, "type"),
                           ReadRequestId(message),
                           ReadMessageFilePath(message),
                           message};
        CurrentRequestIdScope id_scope(request.request_id);

        QV_LOG_AS(3, 1) << "[HOST] RX type=" << SanitizeForLogLine(request.type)
                        << " requestId=" << SanitizeForLogLine(request.request_id, 64) << std::endl;
        SendCommandAckToWebView(sender, request.request_id, request.type, true, "received");

        bool claimed = false;
        uint64_t acks_before = GetAcksSentOnThisThread();
        try {
            claimed = table.Route(request);
        } catch (const std::exception& e) {
            ReportRequestFailure(request, e.what(), acks_before);
            return;
        } catch (...) {
            ReportRequestFailure(request, "unknown", acks_before);
            return;
        }

        if (!claimed) {
            WriteDebuggerOutput("[WV2] Mensaje no manejado: " + SanitizeForLogLine(request.type) + "\n");
            SendCommandAckToWebView(sender, request.request_id, request.type, false, "unhandled",
                                    "unhandledMessageType");
        }
    } catch (...) {
        WriteDebuggerOutput("[WV2] message dropped\n");
    }
}

void RefuseWebMessage(WebView* sender, std::string_view message_text, std::string_view error) noexcept {
    try {
        if (!NestingWithin(message_text, kMaxMessageNesting)) return;
        const nlohmann::json message = nlohmann::json::parse(message_text, nullptr, false, false);
        if (!message.is_object()) return;
        const std::string type = StringMember(message, "type");
        const std::string request_id = ReadRequestId(message);
        QV_LOG(2) << "[HOST] refused type=" << SanitizeForLogLine(type)
                  << " requestId=" << SanitizeForLogLine(request_id, 64) << " error=" << error << std::endl;
        SendCommandAckToWebView(sender, request_id, type, false, "refused", error);
    } catch (...) {
        WriteDebuggerOutput("[WV2] refusal dropped\n");
    }
}

void HandleMainShellWebMessageReceived(WebView* main_view, WebView* sender,
                                       std::string_view message_text) noexcept {
    DispatchWebMessage(GetWebRequestTable(), main_view, sender, message_text);
}
