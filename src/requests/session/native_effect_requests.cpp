// The built-in effects' parameter requests. User-interface thread; the handlers share only the
// command ring. The value goes on as received: the effect clamps it when the core thread applies it.
#include "requests/session/native_effect_requests.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_runtime.h"
#include "requests/request_frame.h"
#include "requests/session/session_requests.h"
#include "song/song.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/song_request_lookup.h"

using nlohmann::json;

namespace {

// Handles the parameter requests of nine effects with a single routine, driven by a table that
// holds each effect's request type, parameter count and error code. The public handlers pass their
// table row to that routine, which reads the fields, checks them together, and queues a command
// whose kind is the row number plus the first kind. Table order, handler numbers and command kinds
// must therefore stay in step. Missing fields are given values that fail the common check, while
// wrongly typed ones are refused by name.
struct Member {
    const char* type;
    // Valid parameter numbers run from 0 to one less than this: a count of 4 admits 0..3.
    int parameter_count;
    // One code covers every value that fails the common check, so the page is not told which field
    // it was.
    const char* error;
};

// The request types in command kind order (134 .. 142).
constexpr Member kMembers[] = {
    {"trackSetNativeFilterParameter", 4, "invalidNativeFilterParameter"},
    {"trackSetNativeReverbParameter", 9, "invalidNativeReverbParameter"},
    {"trackSetNativeDelayParameter", 9, "invalidNativeDelayParameter"},
    {"trackSetNativeEqParameter", 8, "invalidNativeEqParameter"},
    {"trackSetNativePhaserParameter", 6, "invalidNativePhaserParameter"},
    {"trackSetNativeChorusParameter", 6, "invalidNativeChorusParameter"},
    {"trackSetNativeFlangerParameter", 6, "invalidNativeFlangerParameter"},
    {"trackSetNativeGainParameter", 1, "invalidNativeGainParameter"},
    {"trackSetNativeCompressorParameter", 7, "invalidNativeCompressorParameter"},
};
// Added to the table row to get the command kind: the Eq row is 3, which gives 137.
constexpr int kFirstKind = 134;

// There is no separate result for a missing field. It reads as kOk with a default that the later
// check rejects.
enum class Read { kOk, kWrongType };

// An integer key: any number (cut toward zero) or a boolean. Kept as a double so that a number far
// outside the 32-bit range fails the range check instead of wrapping onto a valid slot.
Read ReadIntegerKey(const json& request, const char* name, double& out) {
    // Below every valid slot and parameter, so a missing key is refused by the range check.
    out = -1.0;
    auto it = request.find(name);
    if (it == request.end()) return Read::kOk;
    if (it->is_boolean()) {
        out = it->get<bool>() ? 1.0 : 0.0;
        return Read::kOk;
    }
    if (!it->is_number()) return Read::kWrongType;
    const double v = it->get<double>();
    // Cutting comes before the range check: 31.9 counts as slot 31, and 4294967296 stays far above
    // 31 instead of turning into 0 in a 32-bit cast.
    out = std::isfinite(v) ? std::trunc(v) : -1.0;
    return Read::kOk;
}

// The instance id: any number but no boolean; a number that is not a whole id reads as 0.
Read ReadInstanceId(const json& request, uint64_t& out) {
    out = 0;
    auto it = request.find("instanceId");
    if (it == request.end()) return Read::kOk;
    if (!it->is_number()) return Read::kWrongType;
    // Tested first because the JSON library also reports unsigned numbers as integers. Taking them
    // through int64_t would spoil ids above its maximum.
    if (it->is_number_unsigned()) {
        out = it->get<uint64_t>();
    } else if (it->is_number_integer()) {
        const int64_t v = it->get<int64_t>();
        // Negative ids become 0, which Execute treats as no instance.
        out = v > 0 ? static_cast<uint64_t>(v) : 0;
    } else if (it->is_number_float()) {
        const double v = std::trunc(it->get<double>());
        // The upper bound is 2 to the power of 64, the first value that no longer fits, so the
        // cast stays defined. An id of 7.9 is read as 7; 0.5 is cut to 0 and fails the lower
        // bound.
        if (v >= 1.0 && v < 18446744073709551616.0) out = static_cast<uint64_t>(v);
    }
    return Read::kOk;
}

// Field types are judged before ranges, in the order slot, parameter, instanceId, value. The first
// wrong type ends the request with that field's name; range failures are answered afterwards with
// the row's own error code.
void Execute(WebView* view, int member_index, const json& request) {
    const Member& member = kMembers[member_index];
    const std::string_view type = member.type;
    Song* song = GetRuntimeSong();
    SongRequestLookup lookup{song};
    // The lookup is passed on only when there is a Song behind it; otherwise the track id is
    // parsed with a null lookup.
    const int32_t track_id = ParseTrackIdField(song != nullptr ? &lookup : nullptr, request, "trackId");
    double slot = -1.0;
    double parameter = -1.0;
    if (ReadIntegerKey(request, "slot", slot) == Read::kWrongType) return RefuseWronglyTypedField(view, type, "slot");
    if (ReadIntegerKey(request, "parameter", parameter) == Read::kWrongType) {
        return RefuseWronglyTypedField(view, type, "parameter");
    }
    uint64_t instance_id = 0;
    if (ReadInstanceId(request, instance_id) == Read::kWrongType) {
        return RefuseWronglyTypedField(view, type, "instanceId");
    }
    // Not-a-number marks a missing value, and the isfinite test below rejects it. Zero could not
    // serve here, because it is an acceptable value.
    double value = std::numeric_limits<double>::quiet_NaN();
    if (auto it = request.find("value"); it != request.end()) {
        if (!it->is_number()) return RefuseWronglyTypedField(view, type, "value");
        value = it->get<double>();
    }
    // Negative track ids are refused except the one that stands for the master. For the filter,
    // with its count of 4, parameter 3 passes and 4 fails.
    const bool valid = (track_id >= 0 || track_id == kMasterTrackRef) && slot >= 0.0 && slot <= 31.0 &&
                       parameter >= 0.0 && parameter <= member.parameter_count - 1 && std::isfinite(value) &&
                       instance_id != 0;
    if (!valid) {
        SendAckToWebView(view, type, json{{"ok", false}, {"error", member.error}});
        return;
    }
    UiCommand cmd;
    // The casts to 32 bits rely on the check above, which has already held slot and parameter to
    // small whole numbers.
    const ui_cmd::NativeEffectParameterPayload payload{track_id, static_cast<int32_t>(slot), instance_id,
                                                       static_cast<int32_t>(parameter), value};
    // The index of emplace must be known at compile time, while the row is known only at run time,
    // hence one case for each kind. The last row, 8, takes the default branch and becomes 142.
    switch (kFirstKind + member_index) {
        case 134: cmd.emplace<134>(payload); break;
        case 135: cmd.emplace<135>(payload); break;
        case 136: cmd.emplace<136>(payload); break;
        case 137: cmd.emplace<137>(payload); break;
        case 138: cmd.emplace<138>(payload); break;
        case 139: cmd.emplace<139>(payload); break;
        case 140: cmd.emplace<140>(payload); break;
        case 141: cmd.emplace<141>(payload); break;
        default: cmd.emplace<142>(payload); break;
    }
    // True means that the command was queued. A refused push gives false without an error code.
    SendAckToWebView(view, type, json{{"ok", TryPushUiCommand(cmd)}});
}

}  // namespace

// The number in this handler and the ones below is the row in kMembers; a row moved in the table
// needs its number changed here too.
void ExecuteTrackSetNativeFilterParameterRequest(WebView* view, const json& request) { Execute(view, 0, request); }
void ExecuteTrackSetNativeReverbParameterRequest(WebView* view, const json& request) { Execute(view, 1, request); }
void ExecuteTrackSetNativeDelayParameterRequest(WebView* view, const json& request) { Execute(view, 2, request); }
void ExecuteTrackSetNativeEqParameterRequest(WebView* view, const json& request) { Execute(view, 3, request); }
void ExecuteTrackSetNativePhaserParameterRequest(WebView* view, const json& request) { Execute(view, 4, request); }
void ExecuteTrackSetNativeChorusParameterRequest(WebView* view, const json& request) { Execute(view, 5, request); }
void ExecuteTrackSetNativeFlangerParameterRequest(WebView* view, const json& request) { Execute(view, 6, request); }
void ExecuteTrackSetNativeGainParameterRequest(WebView* view, const json& request) { Execute(view, 7, request); }
void ExecuteTrackSetNativeCompressorParameterRequest(WebView* view, const json& request) {
    Execute(view, 8, request);
}

void RegisterNativeEffectRequestHandlers(WebRequestTable& table) {
    // Listed in the same order as kMembers, since the loop below pairs a type name with the
    // handler at the same position. A swapped entry would make one effect's request run with
    // another's limits and command.
    static void (*const kHandlers[])(WebView*, const json&) = {
        ExecuteTrackSetNativeFilterParameterRequest,  ExecuteTrackSetNativeReverbParameterRequest,
        ExecuteTrackSetNativeDelayParameterRequest,   ExecuteTrackSetNativeEqParameterRequest,
        ExecuteTrackSetNativePhaserParameterRequest,  ExecuteTrackSetNativeChorusParameterRequest,
        ExecuteTrackSetNativeFlangerParameterRequest, ExecuteTrackSetNativeGainParameterRequest,
        ExecuteTrackSetNativeCompressorParameterRequest,
    };
    for (int i = 0; i < 9; ++i) {
        auto handler = kHandlers[i];
        table.BindHandler(kMembers[i].type, [handler](const WebRequest& r) { handler(r.sender, r.message); });
    }
}
