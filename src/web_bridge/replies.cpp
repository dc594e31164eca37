// Replies, receipts, the "uiStateSeq" stamp and the current request id. Posting runs on the
// user-interface thread; the stamp counter and the clock are safe from any thread.
#include "web_bridge/replies.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iterator>
#include <string>
#include <utility>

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

namespace {

uint64_t NextUiStateSeq() { return g_ui_state_seq.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace

nlohmann::json StampUiStateSeq(const nlohmann::json& message) {
    if (!message.is_object() || message.contains("uiStateSeq")) return message;
    nlohmann::json stamped = message;
    stamped["uiStateSeq"] = NextUiStateSeq();
    return stamped;
}

namespace {

// Replacing ill-formed UTF-8 instead of throwing: text from files and devices reaches the page in
// names and paths, and one bad byte must neither lose the message nor escape into the event pump.
std::string DumpForPage(const nlohmann::json& message) {
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void PostText(WebView* view, std::string text) { view->PostWebMessageAsJson(std::move(text)); }

void ReportPostFailure(const char* what) noexcept {
    try {
        WriteDebuggerOutput("[WV2] PostJsonToWebView failed: " + SanitizeForLogLine(what) + "\n");
    } catch (...) {
    }
}

template <typename Integer>
void AppendDecimal(std::string& out, Integer value) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Appends `value` as a JSON string exactly as the serialiser above writes it. Printable ASCII without
// quote or backslash (request ids and types) is copied; anything else goes through the serialiser.
void AppendJsonString(std::string& out, std::string_view value) {
    bool plain = true;
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (!plain) {
        out += DumpForPage(nlohmann::json(std::string(value)));
        return;
    }
    out += '"';
    out.append(value);
    out += '"';
}

// Appends `value` as the serialiser writes it. The scalars a reply carries most (true and false,
// null, integers, plain text) are written directly; a serialiser set up for each of them would cost
// more than the rest of the reply.
void AppendJsonValue(std::string& out, const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case nlohmann::json::value_t::null:
            out += "null";
            return;
        case nlohmann::json::value_t::number_integer:
            AppendDecimal(out, value.get<int64_t>());
            return;
        case nlohmann::json::value_t::number_unsigned:
            AppendDecimal(out, value.get<uint64_t>());
            return;
        case nlohmann::json::value_t::string:
            AppendJsonString(out, value.get_ref<const std::string&>());
            return;
        default:
            out += DumpForPage(value);
            return;
    }
}

// The text of an "ack": the payload's members and the reply's own keys ("_hostBridgeRequestId" when
// there is a current request id, "op", "type" and the "uiStateSeq" stamp), exactly as serialising the
// merged object would write it. A payload member of the same name wins over the reply's key, and one
// named "uiStateSeq" takes no stamp. Written without building the merged document: every request is
// answered through here.
std::string AckText(const nlohmann::json& members, std::string_view op, std::string_view request_id) {
    static constexpr std::string_view kReplyKeys[] = {kRequestIdKey, "op", "type", "uiStateSeq"};
    std::string text;
    text.reserve(112 + request_id.size() + op.size());
    text += '{';
    const auto append_key = [&text](std::string_view key) {
        if (text.size() > 1) text += ',';
        AppendJsonString(text, key);
        text += ':';
    };
    const auto append_reply_key = [&](std::size_t index) {
        append_key(kReplyKeys[index]);
        switch (index) {
            case 0:
                AppendJsonString(text, request_id);
                break;
            case 1:
                AppendJsonString(text, op);
                break;
            case 2:
                text += "\"ack\"";
                break;
            default:
                AppendDecimal(text, NextUiStateSeq());
                break;
        }
    };
    // The members come in the order the serialiser writes them, byte order of the keys.
    std::size_t next = request_id.empty() ? 1 : 0;
    for (auto it = members.begin(); it != members.end(); ++it) {
        const std::string& key = it.key();
        while (next < std::size(kReplyKeys) && kReplyKeys[next] < key) append_reply_key(next++);
        if (next < std::size(kReplyKeys) && kReplyKeys[next] == key) ++next;
        append_key(key);
        AppendJsonValue(text, it.value());
    }
    while (next < std::size(kReplyKeys)) append_reply_key(next++);
    text += '}';
    return text;
}

}  // namespace

void PostJsonToWebView(WebView* view, const nlohmann::json& message) noexcept {
    if (view == nullptr) return;
    try {
        if (message.is_object() && !message.contains("uiStateSeq")) {
            // Only the stamped copy is serialised; the caller's message stays as it was.
            nlohmann::json stamped = message;
            stamped["uiStateSeq"] = NextUiStateSeq();
            PostText(view, DumpForPage(stamped));
        } else {
            PostText(view, DumpForPage(message));
        }
    } catch (const std::exception& e) {
        ReportPostFailure(e.what());
    } catch (...) {
        ReportPostFailure("unknown");
    }
}

void PostJsonToWebView(WebView* view, nlohmann::json&& message) noexcept {
    if (view == nullptr) return;
    try {
        if (message.is_object() && !message.contains("uiStateSeq")) message["uiStateSeq"] = NextUiStateSeq();
        PostText(view, DumpForPage(message));
    } catch (const std::exception& e) {
        ReportPostFailure(e.what());
    } catch (...) {
        ReportPostFailure("unknown");
    }
}

void SendAckToWebView(WebView* view, std::string_view op, nlohmann::json payload) noexcept {
    ++t_acks_sent;
    if (view == nullptr) return;
    try {
        // A payload that is not an object goes under "payload", unless it is empty.
        if (!payload.is_object()) {
            nlohmann::json members = nlohmann::json::object();
            if (!payload.is_null() && !(payload.is_array() && payload.empty()))
                members["payload"] = std::move(payload);
            payload = std::move(members);
        }
        PostText(view, AckText(payload, op, t_current_request_id));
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
        // Written directly, as the serialiser would write the object: keys in byte order, compact.
        // Every request sends one, so it is worth skipping the document.
        std::string text;
        text.reserve(160 + 2 * request_id.size() + command_type.size() + phase.size() + error.size());
        text += "{\"_hostBridgeRequestId\":";
        AppendJsonString(text, request_id);
        text += ",\"commandType\":";
        AppendJsonString(text, command_type);
        if (!error.empty()) {
            text += ",\"error\":";
            AppendJsonString(text, error);
        }
        text += ok ? ",\"ok\":true,\"phase\":" : ",\"ok\":false,\"phase\":";
        AppendJsonString(text, phase.empty() ? std::string_view("received") : phase);
        text += ",\"requestId\":";
        AppendJsonString(text, request_id);
        text += ",\"type\":\"commandAck\",\"uiStateSeq\":";
        AppendDecimal(text, NextUiStateSeq());
        text += '}';
        PostText(view, std::move(text));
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
