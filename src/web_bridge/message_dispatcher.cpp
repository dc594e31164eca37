// The message dispatcher. Runs on the user-interface thread for every page message. It is the
// boundary where a handler's failure is contained: whatever one request raises ends that request
// only, so the next message is handled as usual.
#include "web_bridge/message_dispatcher.h"

#include <charconv>
#include <cstdint>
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

// The page's requests are almost always flat objects of ASCII text: string keys, and values that are
// short strings, numbers, true, false or null. Such a text is read here straight into the document,
// which takes a fraction of the general parser's time, and every request pays that time before it is
// answered. Anything else (nesting, escapes, non-ASCII text, a number that might not fit, any
// irregularity) returns false, and the general parser reads the text with its own verdict. What is
// accepted reads exactly as the general parser reads it: the same members, the same number kinds (a
// non-negative integer unsigned, a negative one signed, a fraction or exponent a double), and a
// repeated key keeps its last value.
class FlatObjectReader {
public:
    explicit FlatObjectReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool Read(nlohmann::json& out) {
        SkipSpace_();
        if (!Take_('{')) return false;
        nlohmann::json object = nlohmann::json::object();
        auto& members = object.get_ref<nlohmann::json::object_t&>();
        SkipSpace_();
        if (!Take_('}')) {
            for (;;) {
                SkipSpace_();
                std::string_view key;
                if (!ReadString_(key)) return false;
                SkipSpace_();
                if (!Take_(':')) return false;
                SkipSpace_();
                nlohmann::json value;
                if (!ReadValue_(value)) return false;
                members[std::string(key)] = std::move(value);
                SkipSpace_();
                if (Take_(',')) continue;
                if (Take_('}')) break;
                return false;
            }
        }
        SkipSpace_();
        if (p_ != end_) return false;
        out = std::move(object);
        return true;
    }

private:
    void SkipSpace_() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool Take_(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool TakeWord_(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }
    static bool IsDigit_(char c) { return c >= '0' && c <= '9'; }

    // Printable ASCII without a backslash: nothing to unescape and no UTF-8 to check.
    bool ReadString_(std::string_view& s) {
        if (!Take_('"')) return false;
        const char* start = p_;
        for (; p_ < end_; ++p_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                s = std::string_view(start, static_cast<std::size_t>(p_ - start));
                ++p_;
                return true;
            }
            if (c < 0x20 || c >= 0x80 || c == '\\') return false;
        }
        return false;
    }

    bool ReadValue_(nlohmann::json& value) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '"': {
                std::string_view s;
                if (!ReadString_(s)) return false;
                value = std::string(s);
                return true;
            }
            case 't':
                value = true;
                return TakeWord_("true");
            case 'f':
                value = false;
                return TakeWord_("false");
            case 'n':
                value = nullptr;
                return TakeWord_("null");
            default:
                return ReadNumber_(value);
        }
    }

    // JSON's number grammar. Integers of up to 18 digits cannot overflow; longer ones are left to the
    // general parser, as is a double out of range.
    bool ReadNumber_(nlohmann::json& value) {
        const char* start = p_;
        const bool negative = Take_('-');
        const char* digits = p_;
        if (p_ == end_ || !IsDigit_(*p_)) return false;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && IsDigit_(*p_)) ++p_;
        }
        const std::size_t integer_digits = static_cast<std::size_t>(p_ - digits);
        bool fraction_or_exponent = false;
        if (Take_('.')) {
            if (p_ == end_ || !IsDigit_(*p_)) return false;
            while (p_ < end_ && IsDigit_(*p_)) ++p_;
            fraction_or_exponent = true;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !IsDigit_(*p_)) return false;
            while (p_ < end_ && IsDigit_(*p_)) ++p_;
            fraction_or_exponent = true;
        }
        if (fraction_or_exponent) {
            double d = 0;
            const auto [end, ec] = std::from_chars(start, p_, d);
            if (ec != std::errc() || end != p_) return false;
            value = d;
            return true;
        }
        if (integer_digits > 18) return false;
        uint64_t magnitude = 0;
        for (const char* c = digits; c < p_; ++c)
            magnitude = magnitude * 10 + static_cast<uint64_t>(*c - '0');
        if (negative) {
            value = -static_cast<int64_t>(magnitude);
        } else {
            value = magnitude;
        }
        return true;
    }

    const char* p_;
    const char* const end_;
};

// The message as a document: discarded when it is not JSON.
nlohmann::json ParseMessage(std::string_view text) {
    nlohmann::json message;
    if (FlatObjectReader(text).Read(message)) return message;
    return nlohmann::json::parse(text, nullptr, false, false);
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
        if (NestingWithin(message_text, kMaxMessageNesting)) message = ParseMessage(message_text);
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
        const nlohmann::json message = ParseMessage(message_text);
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
