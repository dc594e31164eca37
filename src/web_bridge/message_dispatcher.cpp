// The message dispatcher. Runs on the user-interface thread for every page message. It is the
// boundary where a handler's failure is contained: whatever one request raises ends that request
// only, so the next message is handled as usual.
#include "web_bridge/message_dispatcher.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "foundation/logging.h"
#include "foundation/ui_command_order.h"
#include "web_bridge/debug_output.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"

namespace {

// What one page message may hold. Uploads of dropped files carry their bytes as one long Base64
// text, so the size bound leaves out the longest string; everything else a request holds is small.
// A message beyond a bound is refused before any document is built: a million members would keep the
// user-interface thread busy for seconds and hold hundreds of megabytes. Copying or serialising a
// value is recursive, so nesting is bounded as well.
// How long a request waits at most for the commands queued before it to be applied.
constexpr std::chrono::milliseconds kRequestOrderWait{500};

constexpr int kMaxMessageNesting = 64;
constexpr std::size_t kMaxMessageValues = std::size_t{1} << 18;
constexpr std::size_t kMaxMessageBytesBesideLongestString = std::size_t{8} << 20;
constexpr std::size_t kMaxFlatMembers = 256;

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
            for (std::size_t count = 1;; ++count) {
                // No request has this many members; the general reader counts them against the bound.
                if (count > kMaxFlatMembers) return false;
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

    // The length of the longest string read (key or value).
    std::size_t longest() const { return longest_; }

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
                longest_ = std::max(longest_, s.size());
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
    std::size_t longest_ = 0;
};

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of the \uXXXX escape at `i`, or -1 when there is none.
int EscapedUnitAt(std::string_view text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        if (!IsHexDigit(text[k])) return -1;
        const char c = text[k];
        unit = unit * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return unit;
}

// Walks the text once without building anything and stops at the first bound it crosses. It also
// notes the top-level "type" and request ids met on the way, for the answer to a refused message.
class MessageBounds {
public:
    explicit MessageBounds(std::size_t text_bytes) : text_bytes_(text_bytes) {}

    bool null() { return Value_(); }
    bool boolean(bool) { return Value_(); }
    bool number_integer(nlohmann::json::number_integer_t) { return Value_(); }
    bool number_unsigned(nlohmann::json::number_unsigned_t) { return Value_(); }
    bool number_float(nlohmann::json::number_float_t, const std::string&) { return Value_(); }
    bool binary(nlohmann::json::binary_t&) { return Value_(); }
    bool string(std::string& s) {
        if (depth_ == 1) {
            if (key_ == "type") type = s;
            if (key_ == "_hostBridgeRequestId") host_bridge_id = s;
            if (key_ == "requestId") request_id = s;
        }
        return Text_(s.size()) && Value_();
    }
    bool key(std::string& s) {
        if (depth_ == 1) key_ = s.size() <= 32 ? s : std::string();
        return Text_(s.size());
    }
    bool start_object(std::size_t) { return Open_(); }
    bool end_object() { return Close_(); }
    bool start_array(std::size_t) { return Open_(); }
    bool end_array() { return Close_(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // Once the whole text has been walked: the bound on the bytes beside the longest string.
    bool SizeWithin() {
        over = over || text_bytes_ - std::min(text_bytes_, longest_) > kMaxMessageBytesBesideLongestString;
        return !over;
    }

    bool over = false;
    std::string type;
    std::string host_bridge_id;
    std::string request_id;

private:
    bool Value_() {
        key_.clear();
        if (++values_ <= kMaxMessageValues) return true;
        over = true;
        return false;
    }
    bool Open_() {
        if (!Value_()) return false;
        if (++depth_ <= kMaxMessageNesting) return true;
        over = true;
        return false;
    }
    bool Close_() {
        --depth_;
        return true;
    }
    // The strings other than the longest already exceed what the message may hold beside it.
    bool Text_(std::size_t bytes) {
        text_ += bytes;
        longest_ = std::max(longest_, bytes);
        if (text_ - longest_ <= kMaxMessageBytesBesideLongestString) return true;
        over = true;
        return false;
    }

    const std::size_t text_bytes_;
    std::size_t values_ = 0;
    std::size_t text_ = 0;
    std::size_t longest_ = 0;
    int depth_ = 0;
    std::string key_;
};

// Reads the last members of a text backwards while they are plain `"key":"value"` pairs: the page
// writes "type" and its request id last, so they can be read even when what comes before them is
// broken or beyond a bound.
void ReadTrailingTextMembers(std::string_view text, std::string& type, std::string& host_bridge_id,
                             std::string& request_id) {
    std::size_t end = text.size();
    auto skip_space = [&] {
        while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' ||
                           text[end - 1] == '\r'))
            --end;
    };
    auto take = [&](char c) {
        skip_space();
        if (end == 0 || text[end - 1] != c) return false;
        --end;
        return true;
    };
    // A plain string: printable ASCII without quotes or backslashes, at most 256 bytes.
    auto take_string = [&](std::string_view& out) {
        if (!take('"')) return false;
        const std::size_t close = end;
        while (end > 0 && close - end <= 256) {
            const auto c = static_cast<unsigned char>(text[end - 1]);
            if (c == '"') {
                out = text.substr(end, close - end);
                --end;
                return true;
            }
            if (c < 0x20 || c >= 0x7f || c == '\\') return false;
            --end;
        }
        return false;
    };
    if (!take('}')) return;
    for (int member = 0; member < 4; ++member) {
        std::string_view value;
        std::string_view key;
        if (!take_string(value) || !take(':') || !take_string(key)) return;
        if (key == "type" && type.empty()) type = value;
        if (key == "_hostBridgeRequestId" && host_bridge_id.empty()) host_bridge_id = value;
        if (key == "requestId" && request_id.empty()) request_id = value;
        if (!take(',')) return;
    }
}

// A page message as read: the document when it is a JSON object within the bounds, else a discarded
// value with whatever envelope could still be recovered from the text.
struct PageMessage {
    nlohmann::json message;
    bool over_bounds = false;
    std::string type;
    std::string request_id;
};

PageMessage ReadPageMessage(std::string_view text) {
    PageMessage read;
    FlatObjectReader flat(text);
    if (flat.Read(read.message) &&
        text.size() - std::min(text.size(), flat.longest()) <= kMaxMessageBytesBesideLongestString)
        return read;
    // The page's JSON.stringify writes a lone surrogate of a string as its escape, which no UTF-8
    // text can hold; like any other text that is not valid UTF-8, it becomes U+FFFD.
    std::string repaired;
    const std::string_view usable = ReplaceLoneSurrogateEscapes(text, repaired);
    MessageBounds bounds(usable.size());
    if (nlohmann::json::sax_parse(usable, &bounds, nlohmann::json::input_format_t::json, true, false) &&
        bounds.SizeWithin()) {
        read.message = nlohmann::json::parse(usable, nullptr, false, false);
        if (read.message.is_object()) return read;
    } else {
        read.message = nlohmann::json(nlohmann::json::value_t::discarded);
    }
    read.over_bounds = bounds.over;
    ReadTrailingTextMembers(usable, bounds.type, bounds.host_bridge_id, bounds.request_id);
    read.type = std::move(bounds.type);
    read.request_id =
        !bounds.host_bridge_id.empty() ? std::move(bounds.host_bridge_id) : std::move(bounds.request_id);
    return read;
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

std::string_view ReplaceLoneSurrogateEscapes(std::string_view text, std::string& storage) {
    std::size_t i = text.find('\\');
    if (i == std::string_view::npos) return text;
    bool copied = false;
    while (i < text.size()) {
        if (text[i] != '\\') {
            ++i;
            continue;
        }
        const int unit = EscapedUnitAt(text, i);
        if (unit < 0xD800 || unit > 0xDFFF) {
            i += unit < 0 ? 2 : 6;  // any other escape, including an escaped backslash, is skipped whole
            continue;
        }
        if (unit <= 0xDBFF) {
            const int next = EscapedUnitAt(text, i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                i += 12;
                continue;
            }
        }
        if (!copied) {
            storage.assign(text);
            copied = true;
        }
        storage.replace(i + 2, 4, "fffd");
        i += 6;
    }
    return copied ? std::string_view(storage) : text;
}

void DispatchWebMessage(const WebRequestTable& table, WebView* main_view, WebView* sender,
                        std::string_view message_text) noexcept {
    try {
        PageMessage read = ReadPageMessage(message_text);
        if (!read.message.is_object()) {
            if (read.over_bounds) {
                QV_LOG(1) << "[WV2] page message refused reason=bounds bytes=" << message_text.size()
                          << " type=" << SanitizeForLogLine(read.type, 64) << std::endl;
            } else {
                WriteDebuggerOutput("[WV2] JSON inválido o no objeto\n");
            }
            // A page that sent an id waits for an answer: it learns that this message was not taken.
            SendCommandAckToWebView(sender, read.request_id, read.type, false, "refused", "invalidRequest");
            return;
        }
        const nlohmann::json& message = read.message;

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

        // The handler reads the session as the requests sent before this one left it: the commands they
        // queued are applied first. Bounded, so that a core thread held up elsewhere (a slow device
        // start) delays the page's requests but never stops them.
        WaitForUiCommandsApplied(UiCommandPushPosition(),
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch() + kRequestOrderWait)
                                     .count());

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
        const PageMessage read = ReadPageMessage(message_text);
        const std::string type = read.message.is_object() ? StringMember(read.message, "type") : read.type;
        const std::string request_id =
            read.message.is_object() ? ReadRequestId(read.message) : read.request_id;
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
