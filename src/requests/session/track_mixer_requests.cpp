// Track strip requests: values, EQ and sends, toggles, arm, reverse, routing and cell and track
// content. User-interface thread; the Song's recursive mutex is held only for the lookups, and every
// push and reply comes after it is released. The new values take effect when the core thread runs
// the queued command, which also records the session history and republishes the track.
#include "requests/session/track_mixer_requests.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/midi_ports.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_runtime.h"
#include "requests/request_frame.h"
#include "requests/session/master_bus_requests.h"
#include "requests/session/session_requests.h"
#include "song/project_load_support.h"
#include "song/song.h"
#include "tracks/scene.h"
#include "tracks/track.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/song_request_lookup.h"

using nlohmann::json;

namespace {

// Codes that more than one handler answers with; a code used at a single place is written as a
// literal at its refusal. The page receives the text itself in "error", so changing a string here
// changes what the page sees.
constexpr const char* kErrInvalidValue = "invalidValue";
constexpr const char* kErrMissingValue = "missingValue";
constexpr const char* kErrTrackNotRecordMonitor = "trackNotRecordMonitor";

// The Song and the request frame's view of it, for one request.
struct SongView {
    // The order of these two members matters: lookup is built from song, and members are
    // initialised in declaration order. get() hands out a pointer into this very object, so the
    // SongView has to stay alive for as long as the pointer is used; the handlers keep it as a
    // local for the whole request.
    Song* song = GetRuntimeSong();
    SongRequestLookup lookup{song};
    const RequestSongLookup* get() const { return song != nullptr ? &lookup : nullptr; }
};

// A number field: missing gives the default; a JSON boolean or any other type fails.
bool ReadNumberField(const json& request, const char* name, double default_value, double& out) {
    // The default is taken by value, so a caller may pass the same variable as default and as out.
    // On a wrong type, JSON null included, out is left as it was and the caller is expected to
    // refuse the request.
    auto it = request.find(name);
    if (it == request.end()) {
        out = default_value;
        return true;
    }
    if (!it->is_number()) return false;
    out = it->get<double>();
    return true;
}

// Takes the reply by value so that callers can move theirs in, and overwrites any "ok" set
// earlier. It returns void, which lets the handlers write "return Refuse(...)" and leave in one
// statement with exactly one answer sent.
void Refuse(WebView* view, const char* type, json reply, const char* error) {
    reply["ok"] = false;
    reply["error"] = error;
    SendAckToWebView(view, type, std::move(reply));
}

// Pushes the command and, when it was queued, the track's state publication; answers either way.
void PushAndReply(WebView* view, const char* type, UiCommand& cmd, int32_t track_id, json reply) {
    // The publication is asked for only after the command is in the queue; with a failed push
    // there is no change to publish. "ok" means queued, not yet carried out.
    if (PushRequestCommand(cmd, reply)) {
        RequestTrackStatePublish(track_id);
        reply["ok"] = true;
    }
    SendAckToWebView(view, type, std::move(reply));
}

// The track with that id (empty entries skipped), read under the Song's lock.
template <typename Read>
bool ReadTrack(Song* song, int32_t track_id, Read&& read) {
    // The callback runs while the lock is held, so it should only copy out what it needs and must
    // not keep the reference. With no match it is not called at all, so the caller's variables
    // keep their starting values.
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    for (Track* t : song->tracks) {
        if (t != nullptr && t->id == track_id) {
            read(*t);
            return true;
        }
    }
    return false;
}

// ---- Values -----------------------------------------------------------------------------------

enum class Level { kVolume, kGain, kPan, kFeedback };

// Checks run in a fixed order: field type, missing value, float range, Song, track. The first that
// fails decides the error, so a request with several mistakes reports the earliest one. Only a
// request that passes all of them reaches the queue, through PushAndReply.
void RunLevelRequest(WebView* view, const char* type, const json& request, Level level) {
    double value = 0.0;
    if (!ReadNumberField(request, "value", level == Level::kFeedback ? 1.0 : 0.0, value)) {
        RefuseWronglyTypedField(view, type, "value");
        return;
    }
    json reply{{"trackId", EchoField(request, "trackId")}};
    // A level request without a level, or with a number beyond the float range, is a mistake of the
    // page: taken as a value it would silence the track (or pan it hard) on the strength of nothing.
    if (!request.contains("value")) return Refuse(view, type, std::move(reply), kErrMissingValue);
    // The test is made on the float, because that is what the track stores: 1e300 is a good double
    // but has no finite float. The answer then shows the number as it was sent.
    if (!std::isfinite(static_cast<float>(value))) {
        reply["value"] = value;
        return Refuse(view, type, std::move(reply), kErrInvalidValue);
    }
    float queued = 0.0f;
    // The value the track will keep, on the request's own scale, and whether it is another than the
    // one asked for (a level is kept as a float: its nearest float is no correction).
    double kept = value;
    // Stays false unless the clamp really moved the value. The comparison is made on floats for
    // volume, gain and feedback: 0.1 becomes the float nearest to it and compares equal to the
    // same conversion of the request, whereas comparing with the double would report a correction.
    bool corrected = false;
    switch (level) {
        case Level::kVolume:
        case Level::kGain:
            queued = std::clamp(static_cast<float>(value), 0.0f, kMaxTrackLevel);
            kept = queued;
            corrected = queued != static_cast<float>(value);
            break;
        case Level::kPan:
            // The page's -1..1 maps onto the track's 0..1.
            kept = std::clamp(value, -1.0, 1.0);
            // A pan of -0.5 gives (-0.5 + 1) * 0.5 = 0.25, and 0 gives the centre, 0.5. A request
            // for 1.4 is kept as 1.0, queued as 1.0 and marked corrected. The clamp comes before
            // the mapping, so the queued value cannot leave 0..1.
            queued = static_cast<float>((kept + 1.0) * 0.5);
            corrected = kept != value;
            break;
        case Level::kFeedback:
            queued = static_cast<float>(std::clamp(value, 0.0, 1.0));
            kept = queued;
            corrected = queued != static_cast<float>(value);
            break;
    }
    // What "value" carries before the push: the number read (volume, gain, pan) or the clamped float.
    const bool early_is_read = level != Level::kFeedback;
    // This is what a refusal for a missing Song or track will show: a volume of -3 is echoed as
    // -3, while a feedback of 1.5 is already shown as 1.
    reply["value"] = early_is_read ? json(value) : json(queued);
    SongView sv;
    if (sv.song == nullptr) return Refuse(view, type, std::move(reply), kErrSongNotAvailable);
    const int32_t track_id = ResolveRequestTrackId(sv.get(), request);
    if (track_id < 0) return Refuse(view, type, std::move(reply), kErrTrackNotFound);
    // Once the track is known the answer carries the value it will keep (the pan on the page's scale),
    // and says whether that is another value than the one asked for.
    reply["value"] = kept;
    reply["corrected"] = corrected;
    UiCommand cmd;
    // The payload type is the same for all four, so the slot number alone tells the commands
    // apart. These numbers have to stay in step with the declaration of UiCommand; a wrong one
    // would still compile as long as its slot holds the same payload type.
    switch (level) {
        case Level::kVolume:
            cmd.emplace<88>(ui_cmd::TrackParamPayload{track_id, 0, queued, 0});
            break;
        case Level::kGain:
            cmd.emplace<90>(ui_cmd::TrackParamPayload{track_id, 0, queued, 0});
            break;
        case Level::kPan:
            cmd.emplace<91>(ui_cmd::TrackParamPayload{track_id, 0, queued, 0});
            break;
        case Level::kFeedback:
            cmd.emplace<112>(ui_cmd::TrackParamPayload{track_id, 0, queued, 0});
            break;
    }
    PushAndReply(view, type, cmd, track_id, std::move(reply));
}

// ---- EQ and sends -----------------------------------------------------------------------------

enum class Strip { kEq, kFx, kFxPre };

// Shared path of the three indexed strip requests. Unlike RunLevelRequest, a missing "value" is
// accepted here and the default is queued, and the answer has no "corrected" mark; the clamped
// "value" in it is how the page learns what was kept.
void RunStripRequest(WebView* view, const char* type, const json& request, Strip strip) {
    const char* index_key = strip == Strip::kEq ? "band" : "slot";
    // A missing index stays -1 and is caught by the range check further down, so it is refused as
    // an invalid band or slot rather than as a missing field.
    int32_t index = -1;
    if (!ReadInt32Field(request, index_key, -1, index)) {
        RefuseWronglyTypedField(view, type, index_key);
        return;
    }
    // Default for a request without "value": 0.5 for an EQ band, 0 for a send. The variable is
    // then passed to ReadNumberField as default and output at once.
    double value = strip == Strip::kEq ? 0.5 : 0.0;
    bool pre = false;
    if (strip == Strip::kFxPre) {
        if (!ReadBoolField(request, "isPre", false, pre)) {
            RefuseWronglyTypedField(view, type, "isPre");
            return;
        }
    } else if (!ReadNumberField(request, "value", value, value)) {
        RefuseWronglyTypedField(view, type, "value");
        return;
    }
    json reply{{"trackId", EchoField(request, "trackId")}, {index_key, index}};
    float level = 0.0f;
    if (strip == Strip::kFxPre) {
        reply["isPre"] = pre;
    } else {
        // The clamp is done on the double, before the conversion, so level is within 0..1 whatever
        // number came in. The float range check below therefore has to look at value and not at
        // level.
        level = static_cast<float>(std::clamp(value, 0.0, 1.0));
        reply["value"] = level;
    }
    // Highest index accepted: bands 0 to 2, slots 0 to 3. The cast to unsigned folds both ends
    // into one comparison: -1 becomes 4294967295 and fails just as 4 does.
    const uint32_t limit = strip == Strip::kEq ? 2u : 3u;
    if (static_cast<uint32_t>(index) > limit)
        return Refuse(view, type, std::move(reply), strip == Strip::kEq ? "invalidBand" : "invalidSlot");
    // A number such as 1e300 is refused although the clamp would have turned it into 1. The
    // clamped "value" already in the reply is replaced by the number sent, so the page sees what
    // was wrong. The isPre request has no number to test.
    if (strip != Strip::kFxPre && !std::isfinite(static_cast<float>(value))) {
        reply["value"] = value;
        return Refuse(view, type, std::move(reply), kErrInvalidValue);
    }
    SongView sv;
    if (sv.song == nullptr) return Refuse(view, type, std::move(reply), kErrSongNotAvailable);
    const int32_t track_id = ResolveRequestTrackId(sv.get(), request);
    if (track_id < 0) return Refuse(view, type, std::move(reply), kErrTrackNotFound);
    UiCommand cmd;
    if (strip == Strip::kEq) {
        cmd.emplace<115>(ui_cmd::TrackParamPayload{track_id, index, level, 0});
    } else if (strip == Strip::kFx) {
        cmd.emplace<116>(ui_cmd::TrackParamPayload{track_id, index, level, 0});
    } else {
        cmd.emplace<117>(ui_cmd::TrackFxPrePayload{track_id, index, static_cast<uint8_t>(pre ? 1 : 0)});
    }
    PushAndReply(view, type, cmd, track_id, std::move(reply));
}

// ---- Toggles ----------------------------------------------------------------------------------

// Which tracks a toggle means something on. The core thread leaves the state of any other track as
// it is, so the request is refused there rather than answered for a change that never comes.
enum class ToggleTracks { kAny, kWithLayers, kRecordMonitor };

// Called from inside ReadTrack, with the lock held. It returns a pointer to a string literal or
// null, so the result remains valid after the lock is released and the track is out of reach. A
// return track fails kWithLayers; a track that is not record/monitor fails kRecordMonitor; kAny
// refuses nothing.
const char* ToggleRefusal(ToggleTracks tracks, const Track& t) {
    if (tracks == ToggleTracks::kWithLayers && t.is_return_track()) return "returnTrackHasNoLayers";
    if (tracks == ToggleTracks::kRecordMonitor && !t.is_record_monitor()) return kErrTrackNotRecordMonitor;
    return nullptr;
}

// Kind is the command's slot in UiCommand, key the reply field that carries the state, and read a
// plain function that picks the flag from the track. The current flag is read under the lock, its
// opposite is queued, and the reply shows the new state only if the push succeeded.
template <int Kind>
void RunToggleRequest(WebView* view, const char* type, const json& request, const char* key,
                      bool (*read)(const Track&), ToggleTracks tracks = ToggleTracks::kAny) {
    json reply{{"trackId", EchoField(request, "trackId")}, {key, false}};
    SongView sv;
    // The id is parsed before the Song is tested, so sv.get() may be null here. As a result a bad
    // id is reported as such even when there is no Song, the reverse of the order in
    // RunLevelRequest.
    const int32_t track_id = ParseTrackIdField(sv.get(), request, "trackId");
    if (track_id < 0) return Refuse(view, type, std::move(reply), kErrInvalidTrackId);
    if (sv.song == nullptr) return Refuse(view, type, std::move(reply), kErrSongNotAvailable);
    bool old = false;
    const char* refusal = nullptr;
    // The flag and the verdict are taken in the same locked visit, so both describe the track at
    // one moment.
    if (!ReadTrack(sv.song, track_id, [&](const Track& t) {
            old = read(t);
            refusal = ToggleRefusal(tracks, t);
        }))
        return Refuse(view, type, std::move(reply), kErrTrackNotFound);
    // Replaces the false put in at the start, so that a refusal or a failed push answers with the
    // state the track still has.
    reply[key] = old;
    if (refusal != nullptr) return Refuse(view, type, std::move(reply), refusal);
    UiCommand cmd;
    // The command carries the wanted state, not an order to flip: a track read as muted queues 0,
    // one read as unmuted queues 1.
    cmd.emplace<Kind>(ui_cmd::TrackFlagPayload{track_id, static_cast<uint8_t>(old ? 0 : 1)});
    if (PushRequestCommand(cmd, reply)) {
        RequestTrackStatePublish(track_id);
        reply["ok"] = true;
        reply[key] = !old;
    }
    SendAckToWebView(view, type, std::move(reply));
}

// ---- Routing ----------------------------------------------------------------------------------

// "channels": an array of 32-bit integers, empty when missing; false for any other shape.
bool ReadChannels(const json& request, std::vector<int32_t>& out) {
    // Cleared first, so a missing field gives an empty list whatever the vector held. After a
    // false result the vector may hold the numbers read before the bad one, and callers must not
    // use it.
    out.clear();
    auto it = request.find("channels");
    if (it == request.end()) return true;
    if (!it->is_array()) return false;
    for (const json& v : *it) {
        // True for signed and unsigned JSON integers; 1.0 is stored as a floating-point number and
        // is refused.
        if (!v.is_number_integer()) return false;
        // The JSON library keeps unsigned integers apart, and converting a huge one straight to
        // int64_t would wrap: 18446744073709551615 would become -1, which is a bus marker for
        // outputs. Capped at INT64_MAX it stays positive and the 32-bit range check below rejects
        // it.
        const int64_t c = v.is_number_unsigned()
                              ? static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX))
                              : v.get<int64_t>();
        if (c < std::numeric_limits<int32_t>::min() || c > std::numeric_limits<int32_t>::max()) return false;
        out.push_back(static_cast<int32_t>(c));
    }
    return true;
}

// One path for both directions. Inputs have two extra refusals, for return tracks and MIDI tracks;
// outputs have the bus markers.
void RunChannelsRequest(WebView* view, const char* type, const json& request, bool input) {
    std::vector<int32_t> channels;
    if (!ReadChannels(request, channels)) {
        RefuseWronglyTypedField(view, type, "channels");
        return;
    }
    SongView sv;
    if (input) {
        // Written before the channel, Song and track checks, so a list that is then refused
        // appears in the log as well. For inputs each channel is logged too, for outputs only how
        // many there are.
        QV_LOG_AS(3, 1) << "setTrackInputChannels en Layout recibido"
                        << " trackId=" << ParseTrackIdField(sv.get(), request, "trackId") << " channels("
                        << channels.size() << "): ";
        for (int32_t c : channels) QV_LOG_AS(3, 1) << c << " ";
        QV_LOG_AS(3, 1) << "";
    } else {
        QV_LOG_AS(3, 1) << "setTrackOutputChannels en Layout recibido"
                        << " trackId=" << ParseTrackIdField(sv.get(), request, "trackId") << " channels("
                        << channels.size() << "): ";
    }
    json reply{{"trackId", EchoField(request, "trackId")}, {"channels", channels}};
    // Only output lists carry the bus markers ({-1, -1} the master, {-2, -2} the PFL bus); any other
    // number must name a channel of the device, or the track would quietly take another one.
    const bool bus = !input && channels.size() >= 2 && channels[0] == channels[1] &&
                     (channels[0] == -1 || channels[0] == -2);
    // A marker is a pair of equal values, so {-1} or {-1, -2} is not one and is tested against the
    // device like an ordinary list, as is {-1, -1} when sent for inputs.
    if (!bus && !DeviceHasChannels(channels, input)) return Refuse(view, type, std::move(reply), "invalidChannels");
    if (sv.song == nullptr) return Refuse(view, type, std::move(reply), kErrSongNotAvailable);
    // Brings back the id together with the return flag and the track kind, so the refusals below
    // need no second visit to the Song.
    TrackTarget target;
    if (!ResolveRequestTrackTarget(sv.get(), request, target))
        return Refuse(view, type, std::move(reply), kErrTrackNotFound);
    if (input && target.isReturnTrack)
        return Refuse(view, type, std::move(reply), "returnTrackDoesNotAcceptInputRouting");
    if (input && target.kind == kTrackMidi)
        return Refuse(view, type, std::move(reply), "midiTrackDoesNotAcceptAudioInputRouting");
    UiCommand cmd;
    // Both slots take the same payload type; only the number decides between input and output. The
    // channels were copied into the reply above, so the two do not depend on each other.
    if (input) {
        cmd.emplace<109>(ui_cmd::TrackChannelsPayload{target.trackId, channels});
    } else {
        cmd.emplace<110>(ui_cmd::TrackChannelsPayload{target.trackId, channels});
    }
    PushAndReply(view, type, cmd, target.trackId, std::move(reply));
}

// ---- Cell and track content -------------------------------------------------------------------

template <int Kind>
void RunTrackContentRequest(WebView* view, const char* type, const json& request) {
    // Common path of clear, spread, undo and redo, which need nothing but a track. Kind is the
    // command slot and is also tested at compile time, for the one command with its own payload
    // and the one with an extra reply field.
    json reply{{"trackId", EchoField(request, "trackId")}};
    // A spread also says whether it was queued: false on every refusal, true once pushed.
    if constexpr (Kind == 95) reply["queued"] = false;
    SongView sv;
    const int32_t track_id = ParseTrackIdField(sv.get(), request, "trackId");
    if (track_id < 0) return Refuse(view, type, std::move(reply), kErrInvalidTrackId);
    if (sv.song == nullptr) return Refuse(view, type, std::move(reply), kErrSongNotAvailable);
    // The empty callback makes this a pure existence check. The lock is released again before the
    // push, so the command carries the id and not a pointer to the track.
    if (!ReadTrack(sv.song, track_id, [](const Track&) {}))
        return Refuse(view, type, std::move(reply), kErrTrackNotFound);
    UiCommand cmd;
    // Slot 126 holds a different payload type from the other slots used here. With if constexpr
    // the branch not taken is not instantiated, so each Kind compiles only the emplace that fits
    // it.
    if constexpr (Kind == 126) {
        cmd.emplace<126>(ui_cmd::ClearTrackPayload{track_id});
    } else {
        cmd.emplace<Kind>(ui_cmd::TrackIdPayload{track_id});
    }
    // Does what PushAndReply does, written out because "queued" must turn true only after a
    // successful push; on failure it stays at the false set above.
    if constexpr (Kind == 95) {
        if (PushRequestCommand(cmd, reply)) {
            RequestTrackStatePublish(track_id);
            reply["ok"] = true;
            reply["queued"] = true;
        }
        SendAckToWebView(view, type, std::move(reply));
        return;
    }
    PushAndReply(view, type, cmd, track_id, std::move(reply));
}

// A cell request's track, scene and echo; false when a field has the wrong type (answered).
struct CellFields {
    // Negative marks a reference that was not understood. ReadCellFields does not refuse it;
    // CheckCellRefs does that afterwards.
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
    json reply;
};
// False means that the refusal has already been sent, so the caller must return without answering
// again. True only says that the fields had usable types: the ids may still be invalid, and the
// reply is ready to carry that refusal.
bool ReadCellFields(WebView* view, const char* type, const json& request, const SongView& sv,
                    CellFields& out) {
    std::string scene_text;
    if (!ReadStringField(request, "sceneId", "", scene_text)) {
        RefuseWronglyTypedField(view, type, "sceneId");
        return false;
    }
    out.trackId = ParseTrackIdField(sv.get(), request, "trackId");
    out.sceneIndex = ParseSceneIdString(scene_text);
    out.reply = json{{"trackId", EchoField(request, "trackId")}, {"sceneId", scene_text}};
    return true;
}

// Must pass before the cell handlers lock the Song, since it is their test for a null one. It
// returns the error code, or null when everything is in order, and sends nothing itself.
const char* CheckCellRefs(const CellFields& f, const SongView& sv) {
    if (f.trackId < 0) return kErrInvalidTrackId;
    if (f.sceneIndex < 0) return kErrInvalidSceneId;
    if (sv.song == nullptr) return kErrSongNotAvailable;
    return nullptr;
}

// Leaves f.reply moved from, so this has to be the caller's last use of f. The bars are reported
// only when the command was queued.
void ReplyQueuedCell(WebView* view, const char* type, UiCommand& cmd, CellFields& f,
                     std::optional<double> bars = std::nullopt) {
    if (PushRequestCommand(cmd, f.reply)) {
        RequestTrackStatePublish(f.trackId);
        f.reply["ok"] = true;
        if (bars) f.reply["bars"] = *bars;
        // These three describe a command that is waiting: taken into the queue, not yet run by the
        // core thread, with the track's publication still to come.
        f.reply["accepted"] = true;
        f.reply["applied"] = false;
        f.reply["publishPending"] = true;
    }
    SendAckToWebView(view, type, std::move(f.reply));
}

}  // namespace

// ---- Values -----------------------------------------------------------------------------------

void ExecuteSetTrackVolumeRequest(WebView* view, const json& request) {
    RunLevelRequest(view, "setTrackVolume", request, Level::kVolume);
}
void ExecuteSetTrackGainRequest(WebView* view, const json& request) {
    RunLevelRequest(view, "setTrackGain", request, Level::kGain);
}
void ExecuteSetTrackPanRequest(WebView* view, const json& request) {
    RunLevelRequest(view, "setTrackPan", request, Level::kPan);
}
void ExecuteSetTrackFeedbackRequest(WebView* view, const json& request) {
    RunLevelRequest(view, "setTrackFeedback", request, Level::kFeedback);
}

// Follows the steps of RunLevelRequest but has its own path, because the field is called "mon" and
// because return tracks and MIDI tracks are refused, for which it needs the whole TrackTarget and
// not just the id.
void ExecuteSetTrackMonRequest(WebView* view, const json& request) {
    constexpr const char* kType = "setTrackMon";
    double read = 0.5;
    if (!ReadDoubleField(request, "mon", 0.5, read)) {
        RefuseWronglyTypedField(view, kType, "mon");
        return;
    }
    json reply{{"trackId", EchoField(request, "trackId")}};
    // As for the other levels: no level, or one beyond a float, is refused rather than taken as the
    // middle of the range; a level outside 0..1 is held to it and the answer says so.
    if (!request.contains("mon")) return Refuse(view, kType, std::move(reply), kErrMissingValue);
    float mon = static_cast<float>(read);
    if (!std::isfinite(mon)) {
        reply["mon"] = read;
        return Refuse(view, kType, std::move(reply), kErrInvalidValue);
    }
    // Kept as a float so that only the clamp counts as a correction: 0.3 compares equal to itself
    // after conversion, while 1.25 is held to 1 and marked corrected.
    const float asked = mon;
    mon = std::clamp(mon, 0.0f, 1.0f);
    // Set before the Song and track are looked up, so the later refusals show the clamped level
    // too; RunLevelRequest shows the raw number there for volume, gain and pan.
    reply["mon"] = mon;
    reply["corrected"] = mon != asked;
    SongView sv;
    if (sv.song == nullptr) return Refuse(view, kType, std::move(reply), kErrSongNotAvailable);
    TrackTarget target;
    if (!ResolveRequestTrackTarget(sv.get(), request, target))
        return Refuse(view, kType, std::move(reply), kErrTrackNotFound);
    if (target.isReturnTrack)
        return Refuse(view, kType, std::move(reply), "returnTrackDoesNotSupportLiveMonitorLevel");
    if (target.kind == kTrackMidi)
        return Refuse(view, kType, std::move(reply), "midiTrackDoesNotSupportLiveMonitorLevel");
    UiCommand cmd;
    cmd.emplace<89>(ui_cmd::TrackParamPayload{target.trackId, 0, mon, 0});
    PushAndReply(view, kType, cmd, target.trackId, std::move(reply));
}

// The two fields are treated differently: a mode outside 0..2 is refused, while an autoBehavior
// outside its range is corrected and reported.
void ExecuteSetTrackMonitorStyleRequest(WebView* view, const json& request) {
    constexpr const char* kType = "setTrackMonitorStyle";
    // Both defaults lie outside the accepted values. A missing mode stays -1 and is refused below;
    // -2 for autoBehavior means "not given", and a page that sends -2 itself gets the same effect.
    int32_t mode = -1, auto_behavior = -2;
    if (!ReadInt32Field(request, "mode", -1, mode)) return RefuseWronglyTypedField(view, kType, "mode");
    if (!ReadInt32Field(request, "autoBehavior", -2, auto_behavior))
        return RefuseWronglyTypedField(view, kType, "autoBehavior");
    // -2 leaves the behaviour as it is; any other number is held to the three behaviours, as the track
    // itself holds it, and the answer carries the one kept.
    const int32_t asked_behavior = auto_behavior;
    // A request for 7 is kept as 1 and one for -5 as -1, both marked corrected. Without the test
    // for -2 the clamp would turn "leave it alone" into -1, which is a real behaviour.
    if (auto_behavior != -2) auto_behavior = std::clamp(auto_behavior, -1, 1);
    json reply{{"trackId", EchoField(request, "trackId")}, {"mode", mode}};
    if (auto_behavior != -2) {
        reply["autoBehavior"] = auto_behavior;
        reply["corrected"] = auto_behavior != asked_behavior;
    }
    if (mode < 0 || mode > 2) return Refuse(view, kType, std::move(reply), "invalidMonitorStyle");
    SongView sv;
    if (sv.song == nullptr) return Refuse(view, kType, std::move(reply), kErrSongNotAvailable);
    TrackTarget target;
    if (!ResolveRequestTrackTarget(sv.get(), request, target))
        return Refuse(view, kType, std::move(reply), kErrTrackNotFound);
    if (target.isReturnTrack)
        return Refuse(view, kType, std::move(reply), "returnTrackDoesNotExposeMonitorStyle");
    UiCommand cmd;
    // The -2 travels on in the payload, so the receiver has to know it as "no change".
    cmd.emplace<111>(ui_cmd::TrackMonitorStylePayload{target.trackId, mode, auto_behavior});
    PushAndReply(view, kType, cmd, target.trackId, std::move(reply));
}

void ExecuteSetTrackNameRequest(WebView* view, const json& request) {
    constexpr const char* kType = "setTrackName";
    std::string name;
    if (!ReadStringField(request, "name", "", name)) return RefuseWronglyTypedField(view, kType, "name");
    // Starts with "ok" true for the empty-name answer just below; Refuse sets it to false on the
    // other early exits. The name is copied in here, which is why it can be moved into the command
    // later.
    json reply{{"trackId", EchoField(request, "trackId")},
               {"name", name},
               {"ok", true},
               {"accepted", false},
               {"applied", false},
               {"publishPending", false}};
    // An empty name is answered as ok but not accepted, and no command is queued. This happens
    // before the Song and the track are looked at, so it succeeds even for an unknown track.
    if (name.empty()) return SendAckToWebView(view, kType, std::move(reply));
    SongView sv;
    if (sv.song == nullptr) return Refuse(view, kType, std::move(reply), kErrSongNotAvailable);
    const int32_t track_id = ResolveRequestTrackId(sv.get(), request);
    if (track_id < 0) return Refuse(view, kType, std::move(reply), kErrTrackNotFound);
    UiCommand cmd;
    cmd.emplace<85>(ui_cmd::TrackNamePayload{track_id, std::move(name)});
    if (PushRequestCommand(cmd, reply)) {
        reply["accepted"] = true;
        reply["publishPending"] = true;
        RequestTrackStatePublish(track_id);
    }
    SendAckToWebView(view, kType, std::move(reply));
}

void ExecuteSetTrackRmMaxRecordSecondsRequest(WebView* view, const json& request) {
    constexpr const char* kType = "setTrackRmMaxRecordSeconds";
    int32_t seconds = 120;
    if (!ReadInt32Field(request, "seconds", 120, seconds))
        return RefuseWronglyTypedField(view, kType, "seconds");
    // Out-of-range limits are corrected, not refused: 0 becomes 1 and 5000 becomes 3600. There is
    // no "corrected" mark; the page sees the limit that was queued in "seconds".
    seconds = std::clamp(seconds, 1, 3600);
    SongView sv;
    const int32_t track_id = ParseTrackIdField(sv.get(), request, "trackId");
    json reply{{"trackId", EchoField(request, "trackId")}, {"seconds", seconds}};
    if (track_id < 0) return Refuse(view, kType, std::move(reply), kErrInvalidTrackId);
    if (sv.song == nullptr) return Refuse(view, kType, std::move(reply), kErrSongNotAvailable);
    bool record_monitor = false;
    int32_t stored = 0;
    // Takes the stored limit in the same visit, because the refusal for other kinds of track
    // answers with it in place of the requested number.
    if (!ReadTrack(sv.song, track_id, [&](const Track& t) {
            record_monitor = t.is_record_monitor();
            stored = t.rm_max_record_seconds;
        }))
        return Refuse(view, kType, std::move(reply), kErrTrackNotFound);
    // Only a record/monitor track keeps a take limit; another track is answered with what it has.
    if (!record_monitor) {
        reply["seconds"] = stored;
        return Refuse(view, kType, std::move(reply), kErrTrackNotRecordMonitor);
    }
    UiCommand cmd;
    cmd.emplace<70>(ui_cmd::TrackSecondsPayload{track_id, seconds});
    PushAndReply(view, kType, cmd, track_id, std::move(reply));
}

// ---- EQ and sends -----------------------------------------------------------------------------

void ExecuteSetTrackEqRequest(WebView* view, const json& request) {
    RunStripRequest(view, "setTrackEq", request, Strip::kEq);
}
void ExecuteSetTrackFxRequest(WebView* view, const json& request) {
    RunStripRequest(view, "setTrackFx", request, Strip::kFx);
}
void ExecuteSetTrackFxPreRequest(WebView* view, const json& request) {
    RunStripRequest(view, "setTrackFxPre", request, Strip::kFxPre);
}

// ---- Toggles ----------------------------------------------------------------------------------

void ExecuteToggleTrackMuteRequest(WebView* view, const json& request) {
    // The lambdas passed to RunToggleRequest must stay without captures, since it takes a plain
    // function pointer. With no ToggleTracks argument the default kAny applies and the toggle
    // works on any track, as for solo and PFL.
    RunToggleRequest<75>(view, "toggleTrackMute", request, "muted", [](const Track& t) { return t.muted; });
}
void ExecuteToggleTrackSoloRequest(WebView* view, const json& request) {
    RunToggleRequest<78>(view, "toggleTrackSolo", request, "solo", [](const Track& t) { return t.solo; });
}
void ExecuteToggleTrackPflRequest(WebView* view, const json& request) {
    RunToggleRequest<107>(view, "toggleTrackPfl", request, "pfl", [](const Track& t) { return t.pfl; });
}
void ExecuteToggleTrackPlayLockRequest(WebView* view, const json& request) {
    // kWithLayers makes a return track answer with a refusal and its unchanged state; auto spread
    // and continuous overdub do the same.
    RunToggleRequest<99>(view, "toggleTrackPlayLock", request, "playLock",
                         [](const Track& t) { return t.play_lock; }, ToggleTracks::kWithLayers);
}
void ExecuteToggleTrackAutoSpreadRequest(WebView* view, const json& request) {
    RunToggleRequest<92>(view, "toggleTrackAutoSpread", request, "autoSpread",
                         [](const Track& t) { return t.autospread; }, ToggleTracks::kWithLayers);
}
void ExecuteToggleTrackContinuousOverdubRequest(WebView* view, const json& request) {
    RunToggleRequest<102>(view, "toggleTrackContinuousOverdub", request, "continuousOverdub",
                          [](const Track& t) { return t.continuous_overdub; }, ToggleTracks::kWithLayers);
}
void ExecuteToggleTrackRmLinkStartRequest(WebView* view, const json& request) {
    // The three record/monitor toggles all report their state under "enabled", so the page tells
    // them apart by the type of the answer and not by the key.
    RunToggleRequest<69>(view, "toggleTrackRmLinkStart", request, "enabled",
                         [](const Track& t) { return t.rm_link_start; }, ToggleTracks::kRecordMonitor);
}
void ExecuteToggleTrackRmStartWithMasterRequest(WebView* view, const json& request) {
    RunToggleRequest<67>(view, "toggleTrackRmStartWithMaster", request, "enabled",
                         [](const Track& t) { return t.rm_start_with_master; }, ToggleTracks::kRecordMonitor);
}
void ExecuteToggleTrackRmStartWithTransportRequest(WebView* view, const json& request) {
    RunToggleRequest<68>(view, "toggleTrackRmStartWithTransport", request, "enabled",
                         [](const Track& t) { return t.rm_start_with_transport; }, ToggleTracks::kRecordMonitor);
}

// Takes no request, as it concerns no single track. The Song does the work itself and reports by
// its return value; false is answered as a queue that is missing or full, together with the
// queue's figures.
void ExecuteToggleGlobalContinuousOverdubRequest(WebView* view) {
    constexpr const char* kType = "toggleGlobalContinuousOverdub";
    Song* song = GetRuntimeSong();
    if (song == nullptr) return Refuse(view, kType, json::object(), kErrSongNotAvailable);
    if (song->toggle_global_continuous_overdub()) return SendAckToWebView(view, kType, json{{"ok", true}});
    json reply = json::object();
    AttachUiBusStats(reply);
    Refuse(view, kType, std::move(reply), kErrQueueUnavailableOrFull);
}

void ExecuteToggleTrackRecordMonitorRequest(WebView* view, const json& request) {
    // Refuses every request, without looking at the track. Here "error" is a readable sentence,
    // unlike the short codes elsewhere. The handler stays bound so that a page still sending this
    // type gets an answer.
    Refuse(view, "toggleTrackRecordMonitor", json{{"trackId", EchoField(request, "trackId")}},
           "Record/Monitor is not toggleable anymore. Create an RM track instead.");
}

// ---- Arm, reverse, random panning -------------------------------------------------------------

bool PushTrackArmCommand(int32_t track_id, bool armed) {
    if (track_id < 0) return false;
    UiCommand cmd;
    cmd.emplace<74>(ui_cmd::TrackFlagPayload{track_id, static_cast<uint8_t>(armed ? 1 : 0)});
    if (!TryPushUiCommand(cmd)) return false;
    RequestTrackStatePublish(track_id);
    return true;
}

// Finds the track by id or position, notes under the lock what has to change, then queues the
// commands after the lock is released. With exclusive arming one request can queue several
// commands.
void ExecuteToggleTrackArmRequest(WebView* view, const json& request) {
    constexpr const char* kType = "toggleTrackArm";
    json reply{{"trackId", EchoField(request, "trackId")}};
    SongView sv;
    if (sv.song == nullptr) return Refuse(view, kType, std::move(reply), kErrSongNotAvailable);
    const int32_t requested = ParseTrackIdField(sv.get(), request, "trackId");
    int32_t position = -1;
    if (!ReadInt32Field(request, "trackIndex", -1, position))
        return RefuseWronglyTypedField(view, kType, "trackIndex");
    auto id_field = request.find("trackId");
    // The position counts only if no id was sent, a null id being the same as none. An id that
    // matches no track is refused even when a valid trackIndex comes with it; falling back would
    // arm a different track from the one named.
    const bool id_given = id_field != request.end() && !id_field->is_null();
    // Preference value 1 means that arming one track disarms the others.
    const bool exclusive = GetPreferencesSnapshot().armBehavior == 1;

    int32_t track_id = -1;
    bool is_return = false, armed = false;
    // Holds ids and not Track pointers, because it is used after the lock is released, when a
    // pointer might no longer be valid.
    std::vector<int32_t> others;
    {
        std::lock_guard<std::recursive_mutex> lock(sv.song->song_mutex);
        const std::vector<Track*>& tracks = sv.song->tracks;
        const Track* found = nullptr;
        if (requested >= 0) {
            for (const Track* t : tracks)
                if (t != nullptr && t->id == requested) {
                    found = t;
                    break;
                }
        }
        // The size test keeps the index inside the vector: with four tracks, 3 is the last
        // position and 4 ends as "not found". The entry there may itself be empty, in which case
        // found stays null with the same result.
        if (found == nullptr && !id_given && position >= 0 && static_cast<size_t>(position) < tracks.size())
            found = tracks[static_cast<size_t>(position)];
        if (found != nullptr) {
            track_id = found->id;
            is_return = found->is_return_track();
            armed = found->is_armed();
            // Others are gathered only when this request is going to arm the track. Disarming one
            // leaves the rest alone, and a return track is refused below anyway.
            if (!is_return && exclusive && !armed) {
                for (const Track* t : tracks)
                    if (t != nullptr && t != found && t->is_armed()) others.push_back(t->id);
            }
        }
    }
    if (track_id < 0) return Refuse(view, kType, std::move(reply), kErrTrackNotFound);
    if (is_return) return Refuse(view, kType, std::move(reply), "returnTrackCannotBeArmed");
    const bool now = !armed;
    reply["armed"] = now;
    // Exclusive arming disarms the others first: a full queue part-way then leaves fewer armed
    // tracks, never two.
    bool queued = true;
    for (int32_t other : others) {
        if (!PushTrackArmCommand(other, false)) {
            queued = false;
            break;
        }
    }
    // The requested track comes last. With tracks 3 and 5 armed and 7 requested, the queue gets 3
    // off, 5 off, 7 on; if one of the first two cannot be queued, 7 is not attempted.
    if (queued) queued = PushTrackArmCommand(track_id, now);
    if (!queued) {
        // PushTrackArmCommand knows no reply, so the queue's figures are added here.
        AttachUiBusStats(reply);
        return Refuse(view, kType, std::move(reply), kErrQueueUnavailableOrFull);
    }
    reply["ok"] = true;
    SendAckToWebView(view, kType, std::move(reply));
}

// Can set as well as toggle: an explicit "reverse" decides the new state, and without one the
// current state is flipped. The option for the layers travels in the same command.
void ExecuteToggleTrackReverseRequest(WebView* view, const json& request) {
    constexpr const char* kType = "toggleTrackReverse";
    json reply{{"trackId", EchoField(request, "trackId")}, {"reverse", false}};
    SongView sv;
    const int32_t track_id = ParseTrackIdField(sv.get(), request, "trackId");
    if (track_id < 0) return Refuse(view, kType, std::move(reply), kErrInvalidTrackId);
    if (sv.song == nullptr) return Refuse(view, kType, std::move(reply), kErrSongNotAvailable);
    bool old = false;
    if (!ReadTrack(sv.song, track_id, [&](const Track& t) { old = t.reverse; }))
        return Refuse(view, kType, std::move(reply), kErrTrackNotFound);
    // More lenient than the other field readers: a missing key and a value that is not a boolean
    // both count as not given, and neither refuses the request.
    auto boolean = [&request](const char* key) -> std::optional<bool> {
        auto it = request.find(key);
        if (it == request.end() || !it->is_boolean()) return std::nullopt;
        return it->get<bool>();
    };
    // For a reversed track, no "reverse" field gives false, while "reverse": true gives true again
    // and is still queued.
    const bool now = boolean("reverse").value_or(!old);
    // Either key is enough, and the answer reports the result under "applyToAllLayers" whichever
    // was sent.
    const bool apply =
        boolean("applyToAllLayers").value_or(false) || boolean("applyUniformToLayers").value_or(false);
    reply["applyToAllLayers"] = apply;
    UiCommand cmd;
    cmd.emplace<81>(ui_cmd::TrackReversePayload{track_id, static_cast<uint8_t>(now ? 1 : 0),
                                                static_cast<uint8_t>(apply ? 1 : 0)});
    // Set to the state the track still has; the new one replaces it only after the command is
    // queued.
    reply["reverse"] = old;
    if (PushRequestCommand(cmd, reply)) {
        RequestTrackStatePublish(track_id);
        reply["ok"] = true;
        reply["reverse"] = now;
    }
    SendAckToWebView(view, kType, std::move(reply));
}

// Has the shape of RunToggleRequest but refuses MIDI tracks, a case ToggleTracks does not cover.
void ExecuteToggleTrackLayersRandomPanningRequest(WebView* view, const json& request) {
    constexpr const char* kType = "toggleTrackLayersRandomPanning";
    json reply{{"trackId", EchoField(request, "trackId")}, {"layersRandomPanning", false}};
    SongView sv;
    const int32_t track_id = ParseTrackIdField(sv.get(), request, "trackId");
    if (track_id < 0) return Refuse(view, kType, std::move(reply), kErrInvalidTrackId);
    if (sv.song == nullptr) return Refuse(view, kType, std::move(reply), kErrSongNotAvailable);
    bool old = false, midi = false;
    if (!ReadTrack(sv.song, track_id, [&](const Track& t) {
            old = t.layers_random_panning;
            midi = t.content_type.load() == kTrackMidi;
        }))
        return Refuse(view, kType, std::move(reply), kErrTrackNotFound);
    // Filled in before the MIDI refusal, so that the refusal also carries the track's current
    // state.
    reply["layersRandomPanning"] = old;
    if (midi) return Refuse(view, kType, std::move(reply), "notSupportedForMidiTrack");
    UiCommand cmd;
    cmd.emplace<96>(ui_cmd::TrackFlagPayload{track_id, static_cast<uint8_t>(old ? 0 : 1)});
    if (PushRequestCommand(cmd, reply)) {
        RequestTrackStatePublish(track_id);
        reply["ok"] = true;
        reply["layersRandomPanning"] = !old;
    }
    SendAckToWebView(view, kType, std::move(reply));
}

// ---- Routing ----------------------------------------------------------------------------------

void ExecuteSetTrackInputChannelsRequest(WebView* view, const json& request) {
    RunChannelsRequest(view, "setTrackInputChannels", request, true);
}
void ExecuteSetTrackOutputChannelsRequest(WebView* view, const json& request) {
    RunChannelsRequest(view, "setTrackOutputChannels", request, false);
}

void ExecuteTrackSetInternalInputRoutingRequest(WebView* view, const json& request) {
    constexpr const char* kType = "track:setInternalInputRouting";
    SongView sv;
    const int32_t track_id = ParseTrackIdField(sv.get(), request, "trackId");
    if (track_id < 0) return Refuse(view, kType, json::object(), kErrInvalidTrackId);
    // -1 stands for no source: the field is missing or null. -2 stands for the master, sent either
    // as the word or as the number. Anything else is read as a track reference.
    int32_t source = -1;
    auto src = request.find("sourceTrackId");
    if (src != request.end() && !src->is_null()) {
        // The type tests have to come first in each pair: the JSON library throws when a value is
        // read as a string or a number it is not, and the && stops before that.
        if ((src->is_string() && src->get<std::string>() == "master") ||
            (src->is_number_integer() && src->get<int64_t>() == -2)) {
            source = -2;
        } else {
            source = ParseTrackIdField(sv.get(), request, "sourceTrackId");
        }
    }
    // Used when the field is missing or is not an integer; neither case refuses the request.
    int32_t tap = 0;
    auto tap_field = request.find("tapPoint");
    if (tap_field != request.end() && tap_field->is_number_integer()) {
        // Brings the number into 32 bits without wrapping: 5000000000 becomes 2147483647. Unsigned
        // values have their own branch because a very large one would turn negative if read as
        // int64_t first.
        const int64_t v =
            tap_field->is_number_unsigned()
                ? static_cast<int64_t>(std::min<uint64_t>(tap_field->get<uint64_t>(), INT32_MAX))
                : std::clamp<int64_t>(tap_field->get<int64_t>(), INT32_MIN, INT32_MAX);
        tap = static_cast<int32_t>(v);
    }
    json reply{{"trackId", EchoField(request, "trackId")}};
    UiCommand cmd;
    cmd.emplace<106>(ui_cmd::TrackInternalInputPayload{track_id, source, tap});
    if (!TryPushUiCommand(cmd)) return Refuse(view, kType, std::move(reply), kErrQueueUnavailableOrFull);
    RequestTrackStatePublish(track_id);
    reply["ok"] = true;
    SendAckToWebView(view, kType, std::move(reply));
}

// A device may be named by number, by name or by both. A number that proves to be an input device
// wins; otherwise the name is searched for, and the result of this goes into the command and the
// answer.
void ExecuteSetTrackMidiInputDeviceRequest(WebView* view, const json& request) {
    constexpr const char* kType = "setTrackMidiInputDevice";
    SongView sv;
    // Answered, not left without a reply: the page waits for every request's answer.
    if (sv.song == nullptr) return Refuse(view, kType, json::object(), kErrSongNotAvailable);
    const int32_t track_id = ResolveRequestTrackId(sv.get(), request);
    if (track_id < 0) return Refuse(view, kType, json::object(), kErrTrackNotFound);
    std::string name;
    int32_t index = -1;
    if (!ReadStringField(request, "deviceName", "", name))
        return RefuseWronglyTypedField(view, kType, "deviceName");
    if (!ReadInt32Field(request, "deviceId", -1, index))
        return RefuseWronglyTypedField(view, kType, "deviceId");
    // The number is only a hint and is checked against the devices present. If it fails, it falls
    // back to -1 and the name gets its turn: "deviceId" 9 with no such device, but a name found at
    // 3, ends as 3.
    if (index >= 0) {
        MidiDeviceInfo info;
        std::shared_ptr<MidiPorts> ports = ProcessMidiPorts();
        // The order of the tests matters: the ports pointer is tested before it is used, and
        // info.input is read only after deviceInfo has succeeded in filling info.
        if (!EnsurePortMidiInitialized() || ports == nullptr || !ports->deviceInfo(index, info) ||
            !info.input) {
            index = -1;
        } else if (name.empty()) {
            // The device's own name is taken only if none was sent; a name from the page is kept
            // as it is even beside a valid number.
            name = info.name;
        }
    }
    // Reached with a usable number this does nothing. If the search fails too, the index stays -1
    // and the command is still queued with the name, so the answer's "deviceId" of -1 tells the
    // page that no device was matched.
    if (index < 0 && !name.empty()) {
        if (std::optional<int32_t> found = FindPortMidiDeviceIndexByName(sv.song->engine(), name, true))
            index = *found;
    }
    // Carries the resolved track in the page's reference form, not an echo of the field sent, so a
    // page that named the track in another way learns which one was meant.
    json reply{
        {"trackId", TrackIdToRefString(sv.get(), track_id)}, {"deviceName", name}, {"deviceId", index}};
    UiCommand cmd;
    cmd.emplace<86>(ui_cmd::TrackMidiInputPayload{track_id, name, index});
    PushAndReply(view, kType, cmd, track_id, std::move(reply));
}

void ExecuteSetTrackMidiOutputModeRequest(WebView* view, const json& request) {
    constexpr const char* kType = "setTrackMidiOutputMode";
    SongView sv;
    if (sv.song == nullptr) return Refuse(view, kType, json::object(), kErrSongNotAvailable);
    const int32_t track_id = ResolveRequestTrackId(sv.get(), request);
    if (track_id < 0) return Refuse(view, kType, json::object(), kErrTrackNotFound);
    int32_t mode = -1;
    if (!ReadInt32Field(request, "mode", -1, mode)) return RefuseWronglyTypedField(view, kType, "mode");
    // Any integer is accepted and held to 0..3: 9 becomes 3, and a missing mode, read as -1,
    // becomes 0. The answer shows the mode that was queued.
    mode = std::clamp(mode, 0, 3);
    json reply{{"trackId", TrackIdToRefString(sv.get(), track_id)}, {"mode", mode}};
    UiCommand cmd;
    cmd.emplace<87>(ui_cmd::TrackIntPayload{track_id, mode});
    PushAndReply(view, kType, cmd, track_id, std::move(reply));
}

void ExecuteTrackSetReverseModeRequest(WebView* view, const json& request) {
    constexpr const char* kType = "track:setReverseMode";
    SongView sv;
    const int32_t track_id = ParseTrackIdField(sv.get(), request, "trackId");
    auto mode_field = request.find("mode");
    // The integer test is not redundant: the JSON library compares numbers by value, so 1.0 == 1
    // would hold and a floating-point mode would pass. It also keeps strings and booleans out, and
    // the first test keeps a missing field from being dereferenced.
    const bool mode_ok = mode_field != request.end() && mode_field->is_number_integer() &&
                         (*mode_field == 0 || *mode_field == 1);
    // The id and the Song are tested before ReadTrack, which locks the Song's mutex and so needs a
    // real one.
    const bool exists =
        track_id >= 0 && sv.song != nullptr && ReadTrack(sv.song, track_id, [](const Track&) {});
    // A bad mode, a bad id, a missing Song and an unknown track share one error code, and the
    // answer has no track id.
    if (!mode_ok || !exists) return Refuse(view, kType, json::object(), "invalidTrackOrMode");
    UiCommand cmd;
    cmd.emplace<82>(ui_cmd::TrackReverseModePayload{track_id, mode_field->get<int32_t>()});
    const bool pushed = TryPushUiCommand(cmd);
    // Success and failure send the same four fields, so "error" is present in both and is empty
    // when the command was queued; the page has to go by "ok".
    SendAckToWebView(view, kType,
                     json{{"ok", pushed},
                          {"trackId", EchoField(request, "trackId")},
                          {"mode", *mode_field},
                          {"error", pushed ? "" : kErrQueueUnavailableOrFull}});
}

// ---- Cell and track content -------------------------------------------------------------------

void ExecuteCellClearRequest(WebView* view, const json& request) {
    constexpr const char* kType = "cellClear";
    SongView sv;
    CellFields f;
    if (!ReadCellFields(view, kType, request, sv, f)) return;
    if (const char* error = CheckCellRefs(f, sv)) return Refuse(view, kType, std::move(f.reply), error);
    // Only the fact that the cell exists leaves the locked block. The pointer from find_scene is
    // compared and dropped, and the command names the cell by track id and scene index.
    bool cell = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sv.song->song_mutex);
        cell = sv.song->find_scene(f.trackId, f.sceneIndex) != nullptr;
    }
    if (!cell) return Refuse(view, kType, std::move(f.reply), kErrSceneNotFound);
    UiCommand cmd;
    cmd.emplace<127>(ui_cmd::ClearCellPayload{f.trackId, f.sceneIndex});
    ReplyQueuedCell(view, kType, cmd, f);
}

void ExecuteCellAddEmptyMidiLayerRequest(WebView* view, const json& request) {
    constexpr const char* kType = "cellAddEmptyMidiLayer";
    SongView sv;
    CellFields f;
    if (!ReadCellFields(view, kType, request, sv, f)) return;
    if (const char* error = CheckCellRefs(f, sv)) return Refuse(view, kType, std::move(f.reply), error);
    // Three separate flags let the refusals after the lock say exactly what is missing. They are
    // tested from the outside in, track, then cell, then content, so an unknown track is not
    // reported as a missing scene.
    bool track = false, cell = false, midi = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sv.song->song_mutex);
        if (const Track* t = sv.song->find_track(f.trackId)) {
            track = true;
            cell = sv.song->find_scene(f.trackId, f.sceneIndex) != nullptr;
            midi = t->content_type.load() == kTrackMidi;
        }
    }
    if (!track) return Refuse(view, kType, std::move(f.reply), kErrTrackNotFound);
    if (!cell) return Refuse(view, kType, std::move(f.reply), kErrSceneNotFound);
    if (!midi) return Refuse(view, kType, std::move(f.reply), "trackNotMidi");
    const double preferred = GetPreferencesSnapshot().defaultEmptyMidiLayerBars;
    double bars = preferred;
    // Read only after the track and cell have passed, so a wrongly typed "bars" on a bad cell is
    // answered with the cell's error.
    if (!ReadNumberField(request, "bars", preferred, bars))
        return RefuseWronglyTypedField(view, kType, "bars");
    if (!std::isfinite(bars)) bars = preferred;
    // Applies to the preferred length as well as to one from the page: 0.25 becomes 1 and 500
    // becomes 128. The result is passed to ReplyQueuedCell so that the page learns the length
    // actually queued.
    bars = std::clamp(bars, 1.0, 128.0);
    UiCommand cmd;
    cmd.emplace<128>(ui_cmd::AddEmptyMidiLayerPayload{f.trackId, f.sceneIndex, bars});
    ReplyQueuedCell(view, kType, cmd, f, bars);
}

void ExecuteTrackClearRequest(WebView* view, const json& request) {
    RunTrackContentRequest<126>(view, "trackClear", request);
}
void ExecuteSpreadLastLayerRequest(WebView* view, const json& request) {
    RunTrackContentRequest<95>(view, "spreadLastLayer", request);
}
void ExecuteTrackUndoRequest(WebView* view, const json& request) {
    RunTrackContentRequest<118>(view, "trackUndo", request);
}
void ExecuteTrackRedoRequest(WebView* view, const json& request) {
    RunTrackContentRequest<119>(view, "trackRedo", request);
}

// Each name bound here is the same text the handler uses as the type of its answer, so the two
// must be changed together or the answer would go out under another name than the request.
void RegisterTrackMixerRequestHandlers(WebRequestTable& table) {
    auto bind = [&table](std::string_view type, void (*handler)(WebView*, const json&)) {
        // The inner lambda copies the function pointer, as it is called long after this function
        // has returned. The reference to the table is held only by bind itself, which lives no
        // longer than this call.
        table.BindHandler(type, [handler](const WebRequest& r) { handler(r.sender, r.message); });
    };
    bind("setTrackVolume", ExecuteSetTrackVolumeRequest);
    bind("setTrackGain", ExecuteSetTrackGainRequest);
    bind("setTrackPan", ExecuteSetTrackPanRequest);
    bind("setTrackFeedback", ExecuteSetTrackFeedbackRequest);
    bind("setTrackMon", ExecuteSetTrackMonRequest);
    bind("setTrackMonitorStyle", ExecuteSetTrackMonitorStyleRequest);
    bind("setTrackName", ExecuteSetTrackNameRequest);
    bind("setTrackRmMaxRecordSeconds", ExecuteSetTrackRmMaxRecordSecondsRequest);
    bind("setTrackEq", ExecuteSetTrackEqRequest);
    bind("setTrackFx", ExecuteSetTrackFxRequest);
    bind("setTrackFxPre", ExecuteSetTrackFxPreRequest);
    bind("toggleTrackMute", ExecuteToggleTrackMuteRequest);
    bind("toggleTrackSolo", ExecuteToggleTrackSoloRequest);
    bind("toggleTrackPfl", ExecuteToggleTrackPflRequest);
    bind("toggleTrackPlayLock", ExecuteToggleTrackPlayLockRequest);
    bind("toggleTrackAutoSpread", ExecuteToggleTrackAutoSpreadRequest);
    bind("toggleTrackContinuousOverdub", ExecuteToggleTrackContinuousOverdubRequest);
    bind("toggleTrackRmLinkStart", ExecuteToggleTrackRmLinkStartRequest);
    bind("toggleTrackRmStartWithMaster", ExecuteToggleTrackRmStartWithMasterRequest);
    bind("toggleTrackRmStartWithTransport", ExecuteToggleTrackRmStartWithTransportRequest);
    // Bound directly because its handler takes only the view and does not fit the signature bind
    // expects.
    table.BindHandler("toggleGlobalContinuousOverdub",
                      [](const WebRequest& r) { ExecuteToggleGlobalContinuousOverdubRequest(r.sender); });
    bind("toggleTrackRecordMonitor", ExecuteToggleTrackRecordMonitorRequest);
    bind("toggleTrackArm", ExecuteToggleTrackArmRequest);
    bind("toggleTrackReverse", ExecuteToggleTrackReverseRequest);
    bind("toggleTrackLayersRandomPanning", ExecuteToggleTrackLayersRandomPanningRequest);
    bind("setTrackInputChannels", ExecuteSetTrackInputChannelsRequest);
    bind("setTrackOutputChannels", ExecuteSetTrackOutputChannelsRequest);
    bind("track:setInternalInputRouting", ExecuteTrackSetInternalInputRoutingRequest);
    bind("setTrackMidiInputDevice", ExecuteSetTrackMidiInputDeviceRequest);
    bind("setTrackMidiOutputMode", ExecuteSetTrackMidiOutputModeRequest);
    bind("track:setReverseMode", ExecuteTrackSetReverseModeRequest);
    bind("cellClear", ExecuteCellClearRequest);
    bind("cellAddEmptyMidiLayer", ExecuteCellAddEmptyMidiLayerRequest);
    bind("trackClear", ExecuteTrackClearRequest);
    bind("trackUndo", ExecuteTrackUndoRequest);
    bind("spreadLastLayer", ExecuteSpreadLastLayerRequest);
    bind("trackRedo", ExecuteTrackRedoRequest);
}
