// Transport, tempo, swing, time-stretch and metronome requests. User-interface thread; the Song is
// only tested for presence (and for its metronome), every effect travels as one command.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/core_commands.h"
#include "foundation/audio_levels.h"
#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_event.h"
#include "foundation/ui_runtime.h"
#include "requests/request_frame.h"
#include "requests/session/session_requests.h"
#include "song/song.h"
#include "web_bridge/replies.h"
#include "web_bridge/session_refresh.h"
#include "web_bridge/ui_event_to_json.h"

using nlohmann::json;

namespace {

void Reply(WebView* view, std::string_view type, json reply) {
    SendAckToWebView(view, type, std::move(reply));
}

// Pushes the command and answers: the success reply, or the queue-full reply with the echoed keys.
void PushAndReply(WebView* view, std::string_view type, UiCommand& cmd, json success,
                  const json& echo_on_full) {
    // The ok in this answer means the command entered the queue, not that the core thread has run
    // it. It is added here, so callers pass only the fields of their own request.
    if (TryPushUiCommand(cmd)) {
        success["ok"] = true;
        Reply(view, type, std::move(success));
        return;
    }
    // Callers with nothing to echo pass nullptr, which arrives as a JSON null and is swapped for
    // an empty object, so the error fields always go into an object.
    json reply = echo_on_full.is_object() ? echo_on_full : json::object();
    reply["ok"] = false;
    reply["error"] = kErrQueueUnavailableOrFull;
    AttachUiBusStats(reply);
    Reply(view, type, std::move(reply));
}

void HandleGetMetronomeState(WebView* view) {
    // Asked through the command ring, so the answer comes after every edit the page sent before it;
    // the cached state may not have seen those yet.
    const std::string request_id = GetCurrentHostBridgeRequestId();
    // The second call runs only when the first returns false, so the cached state is a fallback
    // for a failed push to the core. Both receive the request id, and the error below is sent only
    // when neither could take the request.
    if (RequestMetronomeStateFromCore(request_id) || SendMainShellMetronomeStateToWebView(view, request_id))
        return;
    json reply{{"ok", false}, {"error", "queueUnavailableOrFull"}};
    AttachUiBusStats(reply);
    Reply(view, "getMetronomeState", std::move(reply));
}

// A ratio field takes precedence and swing is then not looked at. Without it, swing from 0 to 1 is
// mapped onto 0.5 to about 0.667: a swing of 0.5 gives 0.5 / 6 + 0.5 = 0.583. With neither field
// the ratio is 0.5.
void HandleSwing(WebView* view, std::string_view type, const json& request) {
    double ratio = 0.5;
    if (auto it = request.find("ratio"); it != request.end()) {
        if (!it->is_number()) return RefuseWronglyTypedField(view, type, "ratio");
        ratio = it->get<double>();
    } else {
        double swing = 0.0;
        if (auto s = request.find("swing"); s != request.end()) {
            if (!s->is_number()) return RefuseWronglyTypedField(view, type, "swing");
            swing = s->get<double>();
        }
        // Tested before the clamp, because std::clamp hands NaN through unchanged and would
        // quietly turn an infinity into a bound.
        if (!std::isfinite(swing)) return Reply(view, type, json{{"ok", false}, {"error", "invalidSwing"}});
        ratio = std::clamp(swing, 0.0, 1.0) / 6.0 + 0.5;
    }
    if (!std::isfinite(ratio)) return Reply(view, type, json{{"ok", false}, {"error", "invalidSwingRatio"}});
    // A ratio sent directly may reach 0.75, further than the swing field can go; 0.9 is stored as
    // 0.75. Both bounds are exact in a float, so narrowing after the clamp cannot leave the range.
    const float ratio32 = static_cast<float>(std::clamp(ratio, 0.5, 0.75));
    int32_t resolution = 0;
    if (!ReadInt32Field(request, "resolution", 0, resolution))
        return RefuseWronglyTypedField(view, type, "resolution");
    // A number outside the range is corrected, not refused: 7 becomes 2 and -1 becomes 0.
    resolution = std::clamp(resolution, 0, 2);
    UiCommand cmd;
    cmd.emplace<12>(ui_cmd::GlobalMidiSwingPayload{ratio32, resolution});
    // The echo is built from the corrected values, widened back from the float, so a requested 0.6
    // is answered as roughly 0.60000002. A page comparing it with what it sent needs a tolerance.
    json echo{{"ratio", static_cast<double>(ratio32)}, {"resolution", resolution}};
    PushAndReply(view, type, cmd, echo, echo);
}

}  // namespace

// The field name goes only to the log; the page receives ok false without an error text. Returning
// void lets a handler refuse and leave in one return statement.
void RefuseWronglyTypedField(WebView* view, std::string_view type, std::string_view field) {
    QV_LOG(1) << "[DIAG] WebRequestError request=" << type << " message=field " << field
              << " has the wrong type" << std::endl;
    SendAckToWebView(view, type, json{{"ok", false}});
}

// The result tells whether the type belongs to this function, not whether the request succeeded:
// refused requests return true as well. False means that nothing was answered or queued.
bool ExecuteTransportAndMetronomeWebRequest(WebView* view, std::string_view type, const json& request) {
    // This list has to match the branches below. A type listed without a branch would return true
    // with no answer, and a branch whose type is not listed would never be reached.
    static constexpr std::string_view kTypes[] = {
        "transportPlay",        "transportPause",      "transportToggle",    "transportStop",
        "transportFullStop",    "midiPanic",           "tempo:set",          "globalTimeStretch:set",
        "globalMidiSwing:set",  "tempo:reset",         "tempo:tap",          "bpmNote:captureBase",
        "metronome:setEnabled", "metronome:setVolume", "metronome:setRoute", "getMetronomeState"};
    bool known = false;
    for (std::string_view t : kTypes) known = known || t == type;
    if (!known) return false;

    // Handled before the Song is fetched, so the state can be asked for while no Song exists.
    if (type == "getMetronomeState") {
        HandleGetMetronomeState(view);
        return true;
    }

    Song* song = GetRuntimeSong();
    // Setting the route is left out, as it needs only a Song. This test comes before the general
    // Song test, so without a Song these two types answer metronomeNotAvailable.
    const bool needs_metronome = type == "metronome:setEnabled" || type == "metronome:setVolume";
    if (needs_metronome && (song == nullptr || song->metro == nullptr)) {
        Reply(view, type, json{{"ok", false}, {"error", "metronomeNotAvailable"}});
        return true;
    }
    if (song == nullptr) {
        json reply{{"ok", false}, {"error", kErrSongNotAvailable}};
        if (type == "bpmNote:captureBase") reply["baseBpm"] = 0.0;
        Reply(view, type, std::move(reply));
        return true;
    }

    // Shared by the branches below; each one that pushes it must emplace its own command first.
    // The number given to emplace selects the command, and the payload type has to fit it.
    UiCommand cmd;
    if (type == "transportPlay") {
        cmd.emplace<0>(ui_cmd::TransportPlayPayload{0});
        PushAndReply(view, type, cmd, json::object(), nullptr);
    } else if (type == "transportPause") {
        cmd.emplace<3>();
        PushAndReply(view, type, cmd, json::object(), nullptr);
    } else if (type == "transportToggle") {
        cmd.emplace<4>();
        // The answer leaves as soon as the command is queued, hence accepted true with applied
        // false.
        PushAndReply(view, type, cmd, json{{"accepted", true}, {"applied", false}, {"operation", "toggle"}},
                     json{{"operation", "toggle"}});
    } else if (type == "transportStop") {
        cmd.emplace<1>();
        PushAndReply(view, type, cmd, json::object(), nullptr);
    } else if (type == "transportFullStop") {
        cmd.emplace<2>();
        PushAndReply(view, type, cmd, json{{"accepted", true}, {"applied", false}}, nullptr);
    } else if (type == "midiPanic" || type == "bpmNote:captureBase") {
        // Answered by the event pump when the core thread reports completion.
        if (type == "midiPanic") {
            cmd.emplace<5>();
        } else {
            cmd.emplace<6>();
        }
        // PushAndReply is not used here, since its success reply would come in addition to the one
        // sent on completion. Only a failed push is answered at once, because no completion will
        // follow it.
        if (!TryPushUiCommand(cmd)) {
            json reply{{"ok", false}, {"error", kErrQueueUnavailableOrFull}};
            if (type == "bpmNote:captureBase") reply["baseBpm"] = 0.0;
            AttachUiBusStats(reply);
            Reply(view, type, std::move(reply));
        }
    } else if (type == "tempo:set") {
        // The 120 never reaches the engine for a request that lacks the key: the contains test
        // below refuses it first.
        double bpm = 120.0;
        if (!ReadDoubleField(request, "bpm", 120.0, bpm)) {
            RefuseWronglyTypedField(view, type, "bpm");
            return true;
        }
        // A tempo request without a tempo is a page fault, not a wish for the default tempo.
        if (!request.contains("bpm")) {
            Reply(view, type, json{{"ok", false}, {"error", "missingValue"}});
            return true;
        }
        if (!std::isfinite(bpm)) {
            Reply(view, type, json{{"ok", false}, {"error", "invalidValue"}});
            return true;
        }
        // The engine holds the tempo to its range; the answer says which tempo the session will have.
        const double stored = ClampTempo(bpm);
        cmd.emplace<10>(ui_cmd::TempoSetPayload{stored, 0});
        // The comparison is exact, so corrected is true as soon as ClampTempo returns a number
        // other than the requested one. The full-queue reply carries the same fields, though that
        // tempo was not queued.
        json echo{{"bpm", stored}, {"corrected", stored != bpm}};
        PushAndReply(view, type, cmd, echo, echo);
    } else if (type == "globalTimeStretch:set") {
        auto it = request.find("enabled");
        // There is no default here: a missing field is refused just like one of the wrong type.
        if (it == request.end() || !it->is_boolean()) {
            Reply(view, type, json{{"ok", false}, {"error", "invalidEnabled"}});
            return true;
        }
        const bool enabled = it->get<bool>();
        cmd.emplace<11>(ui_cmd::GlobalTimeStretchPayload{static_cast<uint8_t>(enabled)});
        PushAndReply(view, type, cmd, json{{"enabled", enabled}}, nullptr);
    } else if (type == "globalMidiSwing:set") {
        HandleSwing(view, type, request);
    } else if (type == "tempo:reset") {
        cmd.emplace<13>();
        PushAndReply(view, type, cmd, json::object(), nullptr);
    } else if (type == "tempo:tap") {
        cmd.emplace<14>();
        PushAndReply(view, type, cmd, json::object(), nullptr);
    } else if (type == "metronome:setEnabled") {
        bool enabled = false;
        if (!ReadBoolField(request, "enabled", false, enabled)) {
            RefuseWronglyTypedField(view, type, "enabled");
            return true;
        }
        // The command carries mute, the opposite of the request's field, so enabled true is sent
        // as 0 and false as 1.
        cmd.emplace<18>(ui_cmd::MetronomeMutePayload{static_cast<uint8_t>(!enabled)});
        PushAndReply(view, type, cmd, json{{"enabled", enabled}}, json{{"enabled", enabled}});
    } else if (type == "metronome:setVolume") {
        double volume = 1.0;
        if (!ReadDoubleField(request, "volume", 1.0, volume)) {
            RefuseWronglyTypedField(view, type, "volume");
            return true;
        }
        // The metronome keeps no level that is not a number and holds the rest to its range: a level
        // it would not keep is refused (with the level it has, when known), a clamped one is answered
        // with the level it will keep.
        const float volume32 = static_cast<float>(volume);
        // The test is made on the float, not the double: 1e39 is a finite double but becomes
        // infinity in 32 bits, and is refused here.
        if (!std::isfinite(volume32)) {
            json reply{{"ok", false}, {"error", "invalidValue"}};
            MetronomeState state;
            // Without a cached state the volume key is left out, so the page must not count on it
            // in this error.
            if (TryGetCachedMetronomeState(state)) reply["volume"] = static_cast<double>(state.volume);
            Reply(view, type, std::move(reply));
            return true;
        }
        // A negative level becomes 0 and is accepted, with the echo showing the change.
        const float stored = std::clamp(volume32, 0.0f, kMaxAudioLevel);
        cmd.emplace<15>(ui_cmd::MetronomeVolumePayload{stored});
        json echo{{"volume", static_cast<double>(stored)}};
        PushAndReply(view, type, cmd, echo, echo);
    } else if (type == "metronome:setRoute") {
        bool to_pfl = true;
        if (!ReadBoolField(request, "toPfl", true, to_pfl)) {
            RefuseWronglyTypedField(view, type, "toPfl");
            return true;
        }
        cmd.emplace<16>(ui_cmd::MetronomeRoutePayload{static_cast<uint8_t>(to_pfl)});
        PushAndReply(view, type, cmd, json{{"toPfl", to_pfl}}, json{{"toPfl", to_pfl}});
    }
    return true;
}
