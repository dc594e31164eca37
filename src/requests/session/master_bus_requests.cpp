// Master and PFL bus requests. User-interface thread. The levels, returns and outputs are queued
// without looking at the Song (the core thread ignores them when there is none); the tone control and
// the soft limiter need the Song's master. The soft limiter is a preference: its change travels as the
// runtime-preferences command and is then published and saved with the preferences.
#include "requests/session/master_bus_requests.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_server.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_runtime.h"
#include "requests/project/preferences_persist.h"
#include "requests/request_frame.h"
#include "requests/session/session_requests.h"
#include "song/song.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"

using nlohmann::json;

namespace {

// Turns the page's master and PFL messages into commands for the core thread and answers each
// message. A handler type-checks its fields, checks or limits the value, queues the command and
// reports whether the queue took it. Levels and outputs each share one routine for both buses,
// which differ in the command index. Soft limiter changes start from a copy of the preferences,
// and that copy is written back after the command has been queued. The inspector width queues
// nothing and goes straight to the preferences.
constexpr const char* kErrInvalidValue = "invalidValue";
constexpr const char* kErrMasterNotAvailable = "masterNotAvailable";
constexpr const char* kErrInvalidChannels = "invalidChannels";
constexpr float kLimiterMax = 0.9999f;
// The distance restored when a new threshold meets or passes the ceiling, or the other way round.
// Close to 0 or to kLimiterMax the range limit wins and the distance shrinks.
constexpr float kLimiterGap = 0.001f;
constexpr int32_t kInspectorWidthMin = 140;
constexpr int32_t kInspectorWidthMax = 670;

// The filter parameters in the order of their command index.
constexpr std::array<std::string_view, 6> kFilterParams = {"loCutOn",     "hiCutOn",   "loCutAmount",
                                                           "hiCutAmount", "loCutFreq", "hiCutFreq"};
// The position is the return index sent in the command, so "return_FX3" travels as 2. Reordering
// the names would send levels to other returns.
constexpr std::array<std::string_view, 4> kReturnParams = {"return_FX1", "return_FX2", "return_FX3",
                                                           "return_FX4"};

// A number field: missing gives the default; any other JSON type (booleans included) fails.
bool ReadNumber(const json& request, const char* name, double default_value, double& out) {
    auto it = request.find(name);
    if (it == request.end()) {
        out = default_value;
        return true;
    }
    // A wrong type leaves the output untouched; callers refuse the request at once and don't use
    // it.
    if (!it->is_number()) return false;
    out = it->get<double>();
    return true;
}

// "channels": missing gives an empty list; anything but an array of 32-bit integers fails.
bool ReadChannels(const json& request, std::vector<int32_t>& out) {
    out.clear();
    auto it = request.find("channels");
    if (it == request.end()) return true;
    if (!it->is_array()) return false;
    for (const json& v : *it) {
        if (!v.is_number_integer()) return false;
        // Read as 64 bits first, so that 2147483648 is seen as too large instead of being narrowed
        // to a negative channel. A number written as 3.0 has already failed, because JSON holds it
        // as a float.
        const int64_t n = v.get<int64_t>();
        if (n < INT32_MIN || n > INT32_MAX) return false;
        out.push_back(static_cast<int32_t>(n));
    }
    return true;
}

// Both pointers are needed: there may be no Song, or a Song without a master. The Song is fetched
// anew on each call, so nothing is held between requests.
bool MasterAvailable() {
    Song* song = GetRuntimeSong();
    return song != nullptr && song->master != nullptr;
}

void Reply(WebView* view, const char* type, json reply) { SendAckToWebView(view, type, std::move(reply)); }

// Adds the failure fields to whatever the caller has collected so far, so that the page still gets
// its echoed "param" or "channels" along with the error.
void Refuse(WebView* view, const char* type, json reply, const char* error) {
    reply["ok"] = false;
    reply["error"] = error;
    Reply(view, type, std::move(reply));
}

// A level ("volume" of either bus): the number as read, refused when the float cannot hold it.
void RunLevel(WebView* view, const char* type, const json& request, const std::string& param, bool pfl) {
    double value = 1.0;
    if (!ReadNumber(request, "value", 1.0, value)) return RefuseWronglyTypedField(view, type, "value");
    json reply{{"param", param}, {"value", value}};
    // A double such as 1e39 is finite in the JSON but becomes infinite as a float, so the check
    // has to follow the conversion. The refusal then carries the number as it was sent.
    float level = static_cast<float>(value);
    if (!std::isfinite(level)) return Refuse(view, type, std::move(reply), kErrInvalidValue);
    // The bus floors a level at 0: the answer carries the level it keeps.
    level = std::max(level, 0.0f);
    reply["value"] = level;
    UiCommand cmd;
    // Both buses use the same payload type, so only the command index tells them apart: 53 for
    // PFL, 45 for the master.
    if (pfl) {
        cmd.emplace<53>(ui_cmd::MasterLevelPayload{level});
    } else {
        cmd.emplace<45>(ui_cmd::MasterLevelPayload{level});
    }
    // "ok" is set here for an accepted push alone. After a failed one the reply goes out as
    // PushRequestCommand left it.
    if (PushRequestCommand(cmd, reply)) reply["ok"] = true;
    Reply(view, type, std::move(reply));
}

// The command carries the whole set of runtime preferences, not just the limiter, so every field
// is filled from the same settings. The limits applied here touch the payload only; the settings
// passed in, which are saved later, stay as they are.
ui_cmd::PreferencesRuntimePayload RuntimePreferencesFrom(const SongSettings& s) {
    ui_cmd::PreferencesRuntimePayload p;
    p.metronomeRouteToPfl = s.metronomeRouteToPfl ? 1 : 0;
    p.pflMutesTrack = s.pflMutesTrack ? 1 : 0;
    p.bpmNoteMode = s.bpmNoteMode;
    p.bpmNoteRoot = std::clamp(s.bpmNoteRoot, 0, 127);
    // A channel outside 0..15 becomes -1, while the note root above is moved to the nearest edge:
    // a root of 130 is sent as 127, but a channel of 16 as -1.
    p.bpmNoteChannel = s.bpmNoteChannel >= 0 && s.bpmNoteChannel <= 15 ? s.bpmNoteChannel : -1;
    p.softLimiterEnabled = s.masterSoftLimiterEnabled ? 1 : 0;
    p.softLimiterThreshold = s.masterSoftLimiterThreshold;
    p.softLimiterCeiling = s.masterSoftLimiterCeiling;
    p.qRandomLayerSavePolicy = s.qRandomLayerSavePolicy;
    p.qRandomLayerSaveFeedbackThresholdPercent = s.qRandomLayerSaveFeedbackThresholdPercent;
    p.hasMidiRouting = 0;  // the routing stays as it is
    return p;
}

// Used on the new value and also on its stored partner, so that an old setting outside the range
// is brought in before the two are compared.
float ClampLimiter(float v) { return std::clamp(v, 0.0f, kLimiterMax); }

void RunSoftLimiter(WebView* view, const char* type, const json& request, const std::string& param) {
    if (!MasterAvailable()) return Refuse(view, type, json{{"param", param}}, kErrMasterNotAvailable);
    // A working copy: a refusal or a failed push below simply drops it, and the preferences keep
    // their former values.
    SongSettings s = GetPreferencesSnapshot();
    json stored;
    if (param == "softLimiterOn") {
        bool on = s.masterSoftLimiterEnabled;
        // The present state is handed in as the default, so a request without "value" leaves the
        // switch as it was.
        if (!ReadBoolField(request, "value", on, on)) return RefuseWronglyTypedField(view, type, "value");
        s.masterSoftLimiterEnabled = on;
        stored = on;
    } else {
        double value = 0.0;
        const bool threshold = param == "softLimiterThreshold";
        const float current = threshold ? s.masterSoftLimiterThreshold : s.masterSoftLimiterCeiling;
        if (!ReadNumber(request, "value", current, value))
            return RefuseWronglyTypedField(view, type, "value");
        float v = static_cast<float>(value);
        // Unlike a bus level, a number too large for a float is not refused here; the current
        // setting stands in for it.
        if (!std::isfinite(v)) v = current;
        // The value the page moved wins and the other one gives way. With a ceiling of 0.9, a
        // threshold of 0.95 lifts the ceiling to 0.951. A threshold of 2 is cut to 0.9999, and the
        // ceiling stops there as well.
        if (threshold) {
            s.masterSoftLimiterThreshold = ClampLimiter(v);
            s.masterSoftLimiterCeiling = ClampLimiter(s.masterSoftLimiterCeiling);
            if (s.masterSoftLimiterThreshold >= s.masterSoftLimiterCeiling) {
                s.masterSoftLimiterCeiling =
                    std::min(s.masterSoftLimiterThreshold + kLimiterGap, kLimiterMax);
            }
            stored = s.masterSoftLimiterThreshold;
        } else {
            s.masterSoftLimiterCeiling = ClampLimiter(v);
            s.masterSoftLimiterThreshold = ClampLimiter(s.masterSoftLimiterThreshold);
            if (s.masterSoftLimiterThreshold >= s.masterSoftLimiterCeiling) {
                // The same rule downwards: with a threshold of 0.8, a ceiling of 0.5 pulls the
                // threshold to 0.499. A ceiling of 0 leaves both at 0, since the threshold cannot
                // go below it.
                s.masterSoftLimiterThreshold = std::max(s.masterSoftLimiterCeiling - kLimiterGap, 0.0f);
            }
            stored = s.masterSoftLimiterCeiling;
        }
    }
    UiCommand cmd;
    cmd.emplace<17>(RuntimePreferencesFrom(s));
    json reply{{"param", param}};
    // The push comes before the save. If the queue refuses the command, nothing is persisted, and
    // the saved preferences do not run ahead of what the core thread was told.
    if (!PushRequestCommand(cmd, reply)) return Reply(view, type, std::move(reply));
    PersistPreferencesFromUi(s);
    reply["ok"] = true;
    // The answer holds the limited value of the parameter asked for. A partner value that was
    // pushed aside is saved and sent to the core thread, but is not part of this reply.
    reply["value"] = stored;
    Reply(view, type, std::move(reply));
}

void RunOutputChannels(WebView* view, const char* type, const json& request, bool pfl) {
    std::vector<int32_t> channels;
    if (!ReadChannels(request, channels)) return RefuseWronglyTypedField(view, type, "channels");
    // The reply takes its copy of the list now, because the list itself is moved into the command
    // below.
    json reply{{"channels", channels}};
    // An empty list passes this check, so a request without "channels" queues an empty output
    // list, even when there is no audio server.
    if (!DeviceHasChannels(channels, false)) return Refuse(view, type, std::move(reply), kErrInvalidChannels);
    UiCommand cmd;
    if (pfl) {
        cmd.emplace<54>(ui_cmd::MasterOutputChannelsPayload{std::move(channels)});
    } else {
        cmd.emplace<47>(ui_cmd::MasterOutputChannelsPayload{std::move(channels)});
    }
    if (PushRequestCommand(cmd, reply)) reply["ok"] = true;
    Reply(view, type, std::move(reply));
}

}  // namespace

// Without an audio server the count is 0 and any non-empty list fails. With two channels, {0, 1}
// passes and {2} does not; repeated numbers are not looked for, so {0, 0} passes too.
bool DeviceHasChannels(const std::vector<int32_t>& channels, bool input) {
    AudioServer* server = AudioServer::instance();
    const int count = server == nullptr ? 0 : (input ? server->getNumInputChannels() : server->getNumOutputChannels());
    return std::all_of(channels.begin(), channels.end(), [count](int32_t c) { return c >= 0 && c < count; });
}

// Tries the parameter names group by group, and each group answers for itself and returns. The
// groups differ in what they do with odd numbers: an infinite volume or filter value is refused,
// while an infinite return level is limited to the range.
void ExecuteMasterSetParamRequest(WebView* view, const json& request) {
    constexpr const char* kType = "master:setParam";
    std::string param;
    if (!ReadStringField(request, "param", "", param)) return RefuseWronglyTypedField(view, kType, "param");
    if (param == "volume") return RunLevel(view, kType, request, param, false);

    for (size_t i = 0; i < kFilterParams.size(); ++i) {
        if (param != kFilterParams[i]) continue;
        // Asked before the value is read, so without a master the page gets this error even if
        // "value" has the wrong type.
        if (!MasterAvailable()) return Refuse(view, kType, json{{"param", param}}, kErrMasterNotAvailable);
        double value = 0.0;
        if (!ReadNumber(request, "value", 0.0, value)) return RefuseWronglyTypedField(view, kType, "value");
        const float v = static_cast<float>(value);
        if (!std::isfinite(v)) return Refuse(view, kType, json{{"param", param}}, kErrInvalidValue);
        UiCommand cmd;
        // The loop position is the parameter number: "loCutOn" is sent as 0 and "hiCutFreq" as 5.
        // The value is checked for being finite but not limited here, and the reply does not
        // repeat it.
        cmd.emplace<51>(ui_cmd::MasterFilterParamPayload{static_cast<int32_t>(i), v});
        // A refused push answers without an error code: the page only learns it was not accepted.
        const bool pushed = TryPushUiCommand(cmd);
        return Reply(view, kType, json{{"ok", pushed}, {"param", param}, {"accepted", pushed}});
    }

    if (param == "softLimiterOn" || param == "softLimiterThreshold" || param == "softLimiterCeiling") {
        return RunSoftLimiter(view, kType, request, param);
    }

    for (size_t i = 0; i < kReturnParams.size(); ++i) {
        if (param != kReturnParams[i]) continue;
        double value = 0.0;
        if (!ReadNumber(request, "value", 0.0, value)) return RefuseWronglyTypedField(view, kType, "value");
        const float requested = static_cast<float>(value);
        json reply{{"param", param}, {"value", requested}};
        // A level that is not a number is none the master would keep; the rest is held to 0..1 and
        // answered with the level kept.
        if (std::isnan(requested)) return Refuse(view, kType, std::move(reply), kErrInvalidValue);
        // Infinity is handled here as well: 1e39 becomes infinite as a float and is kept as 1, and
        // -0.2 is kept as 0.
        const float level = std::clamp(requested, 0.0f, 1.0f);
        reply["value"] = level;
        UiCommand cmd;
        cmd.emplace<46>(ui_cmd::MasterReturnLevelPayload{static_cast<int32_t>(i), level});
        if (PushRequestCommand(cmd, reply)) reply["ok"] = true;
        return Reply(view, kType, std::move(reply));
    }

    // Reached when no branch above knew the name.
    Refuse(view, kType, json{{"param", param}}, "unsupportedMasterParam");
}

void ExecutePflSetParamRequest(WebView* view, const json& request) {
    constexpr const char* kType = "pfl:setParam";
    std::string param;
    if (!ReadStringField(request, "param", "", param)) return RefuseWronglyTypedField(view, kType, "param");
    if (param == "volume") return RunLevel(view, kType, request, param, true);
    Refuse(view, kType, json{{"param", param}}, "unsupportedPflParam");
}

void ExecuteMasterSetOutputChannelsRequest(WebView* view, const json& request) {
    RunOutputChannels(view, "master:setOutputChannels", request, false);
}

void ExecutePflSetOutputChannelsRequest(WebView* view, const json& request) {
    RunOutputChannels(view, "pfl:setOutputChannels", request, true);
}

void ExecuteSetUiLayoutStateRequest(WebView* view, const json& request) {
    constexpr const char* kType = "setUiLayoutState";
    // Reading the field, taking the snapshot and saving all sit inside the try, so a standard
    // exception from any of them still ends in a reply.
    try {
        SongSettings s = GetPreferencesSnapshot();
        int32_t width = s.masterInspectorWidth;
        auto it = request.find("masterInspectorWidth");
        if (it != request.end()) {
            if (!it->is_number()) throw std::invalid_argument("masterInspectorWidth is not a number");
            // The wide limit comes before the cast, since converting a double outside the int32_t
            // range is undefined in C++. The panel's own limits follow: 700.6 is cut to 700 and
            // then becomes 670.
            const double raw = it->get<double>();
            // A fraction is cut off; anything beyond the clamp range lands on its edge.
            width = std::isfinite(raw) ? static_cast<int32_t>(std::clamp(std::trunc(raw), -1.0e9, 1.0e9))
                                       : s.masterInspectorWidth;
        }
        // Applied even when the field is missing, so a stored width outside the limits is
        // corrected and saved by such a request.
        width = std::clamp(width, kInspectorWidthMin, kInspectorWidthMax);
        // An unchanged width skips the save; "persisted" tells the page which of the two happened.
        if (width == s.masterInspectorWidth) {
            return Reply(view, kType,
                         json{{"ok", true}, {"masterInspectorWidth", width}, {"persisted", false}});
        }
        s.masterInspectorWidth = width;
        PersistPreferencesFromUi(s);
        Reply(view, kType, json{{"ok", true}, {"masterInspectorWidth", width}, {"persisted", true}});
    } catch (const std::exception& e) {
        QV_LOG(1) << "[DIAG] WebRequestError request=setUiLayoutState message=" << e.what() << std::endl;
        // Answered all the same, so that the page does not wait for a reply that will never come.
        Refuse(view, kType, json::object(), "requestFailed");
    }
}

void RegisterMasterBusRequestHandlers(WebRequestTable& table) {
    auto bind = [&table](std::string_view type, void (*handler)(WebView*, const json&)) {
        // The inner lambda copies the function pointer and refers to nothing local, so it can be
        // called after registration has returned.
        table.BindHandler(type, [handler](const WebRequest& r) { handler(r.sender, r.message); });
    };
    bind("master:setParam", ExecuteMasterSetParamRequest);
    bind("master:setOutputChannels", ExecuteMasterSetOutputChannelsRequest);
    bind("pfl:setParam", ExecutePflSetParamRequest);
    bind("pfl:setOutputChannels", ExecutePflSetOutputChannelsRequest);
    bind("setUiLayoutState", ExecuteSetUiLayoutStateRequest);
}
