// The MIDI-map router and the list and edit requests. User-interface thread. Each edit pauses the
// engine (the core thread reads the map without a lock while it renders), checks, changes the map and
// answers; a refused request changes nothing.
#include "requests/midimap/midi_map_requests.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "audio/audio_server.h"
#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_event.h"
#include "foundation/ui_runtime.h"
#include "midimap/midi_map_edit.h"
#include "midimap/midi_map_engine.h"
#include "midimap/midi_map_history.h"
#include "midimap/midi_map_learn.h"
#include "requests/midimap/midi_map_file_requests.h"
#include "requests/request_frame.h"
#include "song/midi_mapping.h"
#include "song/song.h"
#include "tracks/track.h"
#include "web_bridge/event_pump.h"
#include "web_bridge/pump_event_messages.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/song_request_lookup.h"

using nlohmann::json;

namespace {

using Pairs = std::vector<std::pair<std::string, json>>;

// Marks an absent owner. It cannot be -1, which is the GLOBAL owner, nor 0 and up, which are
// positions in the track list. A request that sends this number itself is treated as one without
// the field.
constexpr int32_t kMissingParent = -999999;
constexpr const char* kLearnChanging = "finish or cancel MIDI Learn before changing mappings";
constexpr const char* kLearnEditing = "finish or cancel MIDI Learn before editing mappings";

// A field of the wrong JSON type fails the whole request (answered "exception" by the router).
struct WrongFieldType : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The fallback applies only when the key is absent. A key that is present with null, text or a
// boolean throws, which ends the request in the router's handler. The handlers read their fields
// before they touch the map, so such a request leaves it unchanged.
int32_t ReadInt(const json& request, const char* key, int32_t fallback) {
    auto it = request.find(key);
    if (it == request.end()) return fallback;
    if (!it->is_number()) throw WrongFieldType(std::string("field ") + key + " is not a number");
    if (it->is_number_float()) {
        // Fractions are cut toward zero before the range test: 3.9 becomes 3 and -0.5 becomes 0.
        // Infinity and NaN are refused here, since converting them to an integer would be
        // undefined.
        const double v = std::trunc(it->get<double>());
        if (!std::isfinite(v) || v < std::numeric_limits<int32_t>::min() ||
            v > std::numeric_limits<int32_t>::max())
            throw WrongFieldType(std::string("field ") + key + " is out of range");
        return static_cast<int32_t>(v);
    }
    // A large unsigned value is clamped before the signed conversion. Otherwise
    // 18446744073709551615 would turn into -1 and pass as the GLOBAL owner; clamped to INT64_MAX,
    // it fails the range test below.
    const int64_t v = it->is_number_unsigned()
                          ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
                          : it->get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        throw WrongFieldType(std::string("field ") + key + " is out of range");
    return static_cast<int32_t>(v);
}

// An empty string that is present is returned as it is, not replaced by the fallback. Callers that
// treat empty as missing test for that themselves.
std::string ReadText(const json& request, const char* key, const std::string& fallback) {
    auto it = request.find(key);
    if (it == request.end()) return fallback;
    if (!it->is_string()) throw WrongFieldType(std::string("field ") + key + " is not a string");
    return it->get<std::string>();
}

// Strictly true or false: the numbers 0 and 1 throw like any other wrong type.
bool ReadFlag(const json& request, const char* key, bool fallback) {
    auto it = request.find(key);
    if (it == request.end()) return fallback;
    if (!it->is_boolean()) throw WrongFieldType(std::string("field ") + key + " is not a boolean");
    return it->get<bool>();
}

// "controlName" wins; "control" is looked at only when the first is absent or empty.
std::string ReadControlNameField(const json& request) {
    std::string name = ReadText(request, "controlName", "");
    return name.empty() ? ReadText(request, "control", "") : name;
}

// Tries "trackScope", then "scope", then settles on "track". A request with neither field is
// therefore about a single track.
std::string ReadTrackScopeField(const json& request) {
    std::string scope = ReadText(request, "trackScope", "");
    return scope.empty() ? ReadText(request, "scope", "track") : scope;
}

json ObjectFromPairs(const Pairs& pairs) {
    json out = json::object();
    for (const auto& [k, v] : pairs) out[k] = v;
    return out;
}

// The flag and the generation are written after the caller's pairs, so a pair of the same name
// cannot replace them. A null view is ignored, which lets the Learn step run without a page to
// answer.
void SendOk(WebView* view, const std::string& op, const Pairs& pairs, Song* song) {
    if (view == nullptr) return;
    json reply = ObjectFromPairs(pairs);
    reply["ok"] = true;
    if (song != nullptr) reply["projectSessionGeneration"] = song->projectSessionGeneration;
    SendAckToWebView(view, op, std::move(reply));
}

// The extra pairs go in last here, so unlike in SendOk they would replace a standard field of the
// same name. A null song leaves the generation out of the reply.
void SendError(WebView* view, const std::string& op, const std::string& error, const Pairs& extra,
               Song* song) {
    if (view == nullptr) return;
    json reply{{"ok", false}, {"error", error}};
    if (song != nullptr) reply["projectSessionGeneration"] = song->projectSessionGeneration;
    for (const auto& [k, v] : extra) reply[k] = v;
    SendAckToWebView(view, op, std::move(reply));
}

// "legacy" is accepted by name because it stands apart from the press types; any other text has to
// be one ParseMidiPressType recognizes with a nonzero result.
bool IsGestureText(const std::string& g) { return g == "legacy" || ParseMidiPressType(g) != 0; }

// Two spellings for each direction. Add and capture refuse these names for a track owner, because
// they belong to the GLOBAL scope.
bool IsTrackNavigationName(const std::string& name) {
    return name == "NEXT_TRACK" || name == "TRACK_NEXT" || name == "PREVIOUS_TRACK" || name == "TRACK_PREV";
}

const char* KindText(uint64_t status) { return MidiMappingKindText(status); }

// The first rule that fits gives the label: a pending track number, GLOBAL for a negative owner,
// the visible number, the track's own name, and last the raw index. A mapping with pending number
// 5 reads "5" whatever its owner; owner 12 with neither a visible number nor a track reads
// "INTERNAL 12".
std::string DisplayTrackLabel(Song* song, const MidiMapping& m) {
    if (m.pendingVisibleTrack > 0) return std::to_string(m.pendingVisibleTrack);
    if (m.parentTrack < 0) return "GLOBAL";
    const int32_t visible = TrackIndexToVisibleNumber(song, m.parentTrack);
    if (visible >= 1) return std::to_string(visible);
    // Held while the track list is read. The mutex is recursive, so a caller on this thread that
    // already holds it does not deadlock.
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    if (static_cast<size_t>(m.parentTrack) < song->tracks.size() &&
        song->tracks[static_cast<size_t>(m.parentTrack)] != nullptr) {
        return song->tracks[static_cast<size_t>(m.parentTrack)]->get_name();
    }
    return "INTERNAL " + std::to_string(m.parentTrack);
}

// The handlers post their events after the pause has ended and the edit has succeeded. With no
// ring the event is skipped, and the request is still answered.
void PostCreated(Song* song, const std::string& name, const std::string& msg_type, const std::string& kind,
                 int32_t note, int32_t channel, int32_t parent, int32_t track_id) {
    MidiMapCreated event{
        name, msg_type, kind, note, channel, parent, track_id, song->projectSessionGeneration, 0};
    if (UiEventRing* ring = GetUiEventRing()) ring->try_push_alternative<52>(event);
}

void PostDeleted(Song* song, const std::string& name, int32_t parent, int32_t track_id) {
    MidiMapDeleted event{name, parent, track_id, song->projectSessionGeneration};
    if (UiEventRing* ring = GetUiEventRing()) ring->try_push_alternative<54>(event);
}

void PostGlobalCleared(Song* song, int32_t count) {
    MidiMapGlobalCleared event{count, song->projectSessionGeneration};
    if (UiEventRing* ring = GetUiEventRing()) ring->try_push_alternative<55>(event);
}

// The same message that "midiMap:getAll" produces, so after an edit the page can take the whole
// map afresh instead of patching its own copy.
void SendFullList(WebView* view, Song* song) {
    SendMidiMapListToWebView(view, "midiMapAllList", song, false, true, true);
}

// ---- Handlers ------------------------------------------------------------------------------------

void ExecuteList(WebView* view, const std::string& op, const char* list_type, bool global_only,
                 bool with_options) {
    // On success the list message is itself the answer and no acknowledgement follows. An
    // acknowledgement goes out here only to report the missing song.
    Song* song = GetRuntimeSong();
    if (song == nullptr) return SendError(view, op, "song nullptr", {}, nullptr);
    // A read needs no engine pause: the list holds only what this thread writes (mappings are edited
    // here, inside a pause), which rendering only reads. The page asks for the list as it loads, and
    // a pause stops the stream, which on JACK takes the program's ports off every connection the
    // performer made.
    SendMidiMapListToWebView(view, list_type, song, global_only, with_options, with_options);
}

// Works in three stages: read the fields and settle the owner, check what needs no map, then pause
// the engine and check against the map before adding. The error text is carried out of the paused
// block, so the answer goes out once the engine may run again.
void ExecuteAdd(WebView* view, const std::string& op, const json& request) {
    int32_t parent = ReadInt(request, "parentTrackIndex", kMissingParent);
    Song* song = GetRuntimeSong();
    const int32_t channel = ReadInt(request, "channel", -1);
    const int32_t note = ReadInt(request, "note", -1);
    const std::string gesture = ReadText(request, "gesture", "legacy");
    const std::string kind = ReadText(request, "messageKind", "note");
    const std::string msg_type = ReadText(request, "msgType", "std");
    const std::string ctrl_type = ReadText(request, "ctrlType", "momentary");
    const std::string name = ReadText(request, "controlName", "");
    // "trackId" takes precedence over "parentTrackIndex". The lookup turns it into a list
    // position, and return tracks and targets of kind 2 are refused as owners.
    if (request.contains("trackId")) {
        SongRequestLookup lookup{song};
        TrackTarget target;
        if (song == nullptr || !ResolveRequestTrackTarget(&lookup, request, target) || target.isReturnTrack ||
            target.kind == 2) {
            return SendError(view, op, "ordinary track not found", {}, song);
        }
        parent = target.listIndex;
    }
    // Two sets of fields echoed with errors: the name alone, or the name with its owner where the
    // refusal concerns that pair.
    const Pairs named{{"controlName", name}};
    const Pairs owned{{"controlName", name}, {"parentTrackIndex", parent}};
    if (name.empty() || parent == kMissingParent)
        return SendError(view, op, "missing controlName/parentTrackIndex", {}, song);
    if (song == nullptr) return SendError(view, op, "song nullptr", named, nullptr);
    if (parent != -1 && IsTrackNavigationName(name))
        return SendError(view, op, "track navigation mappings require GLOBAL scope", {}, song);
    // Used only for the event posted at the end; the GLOBAL owner has no track, so it gets -1.
    const int32_t track_id = parent >= 0 ? TrackIdAtIndex(song, parent) : -1;
    std::string error;
    Pairs extra;
    {
        // Declared before the history edit on purpose: locals are destroyed in reverse order, so
        // the history step closes while the engine is still paused. Keep this order in the other
        // handlers too.
        AudioPauseScope pause(true);
        ScopedMidiMappingHistoryEdit history(song, "Add MIDI Mapping");
        if (IsMidiLearnInProgress(*song)) {
            error = kLearnChanging;
        } else if (parent != -1 && TrackIndexToVisibleNumber(song, parent) < 1) {
            error = "ordinary track not found";
        } else if (!IsGestureText(gesture)) {
            error = "invalid MIDI gesture";
        } else if (kind != "note" && kind != "cc" && kind != "pitchbend") {
            error = "unsupported MIDI message kind";
        } else if (note < 0 || note > 127 || channel < 0 || channel > 15 ||
                   (kind == "pitchbend" && note > 1)) {
            // An absent note or channel has arrived as -1 and is refused here. For Pitch Bend the
            // note field holds the direction, so 0 and 1 pass and 2 does not.
            error = "invalid note/channel or Pitch Bend direction";
            extra = named;
        } else if (FindMidiMapping(*song, parent, name) != nullptr) {
            error = "mapping already exists";
            extra = owned;
        } else {
            // A scratch mapping that describes the result. The checks run on it, so a refusal
            // leaves the map as it was.
            MidiMapping candidate;
            candidate.set_control_name(name);
            candidate.set_ctrl_type(ctrl_type);
            candidate.set_gesture(gesture);
            candidate.status = MidiMessageKindToStatus(kind, channel);
            candidate.note = static_cast<uint64_t>(note);
            candidate.channel = static_cast<uint64_t>(channel);
            candidate.parentTrack = parent;
            // These tests apply to explicit gestures; "legacy" goes straight to the general
            // validation. Press & Hold is narrower still, so it has its own test after this one.
            if (gesture != "legacy" &&
                (kind == "pitchbend" || IsExpressionControlName(name) || !IsButtonMidiMapMode(candidate))) {
                error = "gesture requires a Note/CC button control";
            } else if (gesture == "press_hold" && !IsMomentaryTimerTempoNudge(candidate)) {
                error = "Press & Hold is supported only by INC_BPM and DEC_BPM";
            } else {
                // Null because no existing mapping is being edited. The edit handlers pass the one
                // they are about to change.
                error = ValidateMidiMappingEdit(*song, nullptr, candidate);
            }
            if (error.empty()) {
                // This call takes neither the message kind nor the gesture, so both are set on the
                // new entry right after it. That has to happen inside the pause, or the core
                // thread could render with a half-described mapping.
                if (!AddMidiMapping(*song, parent, name, ctrl_type, msg_type, note, channel)) {
                    error = "mapping already exists";
                    extra = owned;
                } else if (MidiMapping* added = FindMidiMapping(*song, parent, name)) {
                    added->status = MidiMessageKindToStatus(kind, channel);
                    added->set_gesture(gesture);
                }
            }
        }
    }
    if (!error.empty()) return SendError(view, op, error, extra, song);
    PostCreated(song, name, msg_type, kind, note, channel, parent, track_id);
    SendOk(view, op,
           {{"controlName", name}, {"parentTrackIndex", parent}, {"note", note}, {"channel", channel}}, song);
}

// update (owner from the request) and updateGlobal (owner -1).
void ExecuteUpdate(WebView* view, const std::string& op, const json& request, bool global) {
    // For note and channel, -1 means "keep the stored value" here, whereas in add the same default
    // is refused.
    const int32_t channel = ReadInt(request, "channel", -1);
    const int32_t note = ReadInt(request, "note", -1);
    const int32_t parent = global ? -1 : ReadInt(request, "parentTrackIndex", kMissingParent);
    const std::string name = ReadText(request, "controlName", "");
    Song* song = GetRuntimeSong();
    if (name.empty() || parent == kMissingParent)
        return SendError(view, op, global ? "missing controlName" : "missing controlName/parentTrackIndex",
                         {}, song);
    if (song == nullptr) return SendError(view, op, "song nullptr", {}, nullptr);
    const Pairs missing =
        global ? Pairs{{"controlName", name}} : Pairs{{"controlName", name}, {"parentTrackIndex", parent}};
    std::string error;
    Pairs extra;
    // The reply for "midiMap:update" repeats the numbers as requested, while
    // "midiMap:updateGlobal" replaces them below with the stored ones.
    int32_t out_note = note, out_channel = channel;
    {
        AudioPauseScope pause(true);
        ScopedMidiMappingHistoryEdit history(song, global ? "Edit Global MIDI Mapping" : "Edit MIDI Mapping");
        MidiMapping* m = FindMidiMapping(*song, parent, name);
        if (IsMidiLearnInProgress(*song)) {
            error = kLearnChanging;
        } else if (m == nullptr) {
            error = "mapping not found";
            extra = missing;
        } else if (note > 127 || channel > 15 || ((m->status & 0xF0) == 0xE0 && note > 1)) {
            // Only upper limits are tested, since a negative number means keep. The mask drops the
            // channel from the status byte: 0xE3 becomes 0xE0, Pitch Bend, whose note is a
            // direction of 0 or 1.
            error = "note/channel or Pitch Bend direction out of range";
        } else {
            // A copy of the stored mapping with the new numbers put in. Validation has to see the
            // other fields as they are, and the live entry stays unchanged until it passes. A new
            // field that validation depends on must be copied here and in the gesture and input
            // handlers.
            MidiMapping candidate;
            candidate.controlName = m->controlName;
            candidate.ctrlType = m->ctrlType;
            candidate.gesture = m->gesture;
            candidate.status = m->status;
            candidate.ccPressValue = m->ccPressValue;
            candidate.ccReleaseValue = m->ccReleaseValue;
            candidate.parentTrack = m->parentTrack;
            candidate.pendingVisibleTrack = m->pendingVisibleTrack;
            // With 60 on channel 2 stored, a request for note 64 and no channel gives 64 on
            // channel 2.
            candidate.note = note >= 0 ? static_cast<uint64_t>(note) : m->note;
            candidate.channel = channel >= 0 ? static_cast<uint64_t>(channel) : m->channel;
            error = ValidateMidiMappingEdit(*song, m, candidate);
            int32_t stored_note = 0, stored_channel = 0;
            if (error.empty() &&
                !UpdateMidiControlNote(*song, parent, name, note, channel, stored_note, stored_channel)) {
                error = "mapping not found";
                extra = missing;
            }
            if (global) {
                out_note = stored_note;
                out_channel = stored_channel;
            }
        }
    }
    if (!error.empty()) return SendError(view, op, error, extra, song);
    Pairs reply{{"controlName", name}, {"note", out_note}, {"channel", out_channel}};
    if (!global) reply.emplace_back("parentTrackIndex", parent);
    SendOk(view, op, reply, song);
}

// Changes how a mapping reacts to its button and leaves its message alone. The gesture text is
// checked before the pause; whether this mapping can take it is checked inside, against the stored
// entry.
void ExecuteGesture(WebView* view, const std::string& op, const json& request) {
    const std::string name = ReadText(request, "controlName", "");
    const int32_t parent = ReadInt(request, "parentTrackIndex", kMissingParent);
    const std::string gesture = ReadText(request, "gesture", "");
    Song* song = GetRuntimeSong();
    if (name.empty() || parent == kMissingParent || !IsGestureText(gesture))
        return SendError(view, op, "invalid mapping or gesture", {}, song);
    if (song == nullptr) return SendError(view, op, "song nullptr", {}, nullptr);
    std::string error;
    {
        AudioPauseScope pause(true);
        ScopedMidiMappingHistoryEdit history(song, "Edit MIDI Gesture");
        MidiMapping* m = FindMidiMapping(*song, parent, name);
        // The message type without its channel, or 0 when there is no mapping, so the tests below
        // need not guard the pointer again.
        const uint64_t kind = m != nullptr ? (m->status & 0xF0) : 0;
        if (IsMidiLearnInProgress(*song)) {
            error = kLearnChanging;
        } else if (m == nullptr || (gesture != "legacy" && kind != 0x80 && kind != 0x90 && kind != 0xB0)) {
            // "legacy" can be restored on a mapping of any message type. An explicit gesture needs
            // Note Off (0x80), Note On (0x90) or Control Change (0xB0), so a Pitch Bend mapping at
            // 0xE0 is refused.
            error = "mapping not found or not a Note/CC button";
        } else if (gesture == "press_hold" && !IsMomentaryTimerTempoNudge(*m)) {
            error = "Press & Hold is supported only by INC_BPM and DEC_BPM";
        } else if (gesture != "legacy" && !IsButtonMidiMapMode(*m)) {
            error = "control type does not support gestures";
        } else {
            // Identical to the stored mapping but for the gesture, so validation judges that one
            // change.
            MidiMapping candidate;
            candidate.controlName = m->controlName;
            candidate.ctrlType = m->ctrlType;
            candidate.status = m->status;
            candidate.note = m->note;
            candidate.channel = m->channel;
            candidate.ccPressValue = m->ccPressValue;
            candidate.ccReleaseValue = m->ccReleaseValue;
            candidate.parentTrack = m->parentTrack;
            candidate.pendingVisibleTrack = m->pendingVisibleTrack;
            candidate.set_gesture(gesture);
            error = ValidateMidiMappingEdit(*song, m, candidate);
            if (error.empty() && !SetMidiMappingGesture(*song, parent, name, gesture))
                error = "mapping not found";
        }
    }
    if (!error.empty()) return SendError(view, op, error, {}, song);
    SendOk(view, op, {{"controlName", name}, {"parentTrackIndex", parent}, {"gesture", gesture}}, song);
    // Follows the acknowledgement, so the page first learns that its edit succeeded and then
    // receives the resulting map.
    SendFullList(view, song);
}

// Changes the control type and the message kind together, because whether one is allowed depends
// on the other and on the action. Pitch Bend cannot be chosen here: the kind must be "note" or
// "cc".
void ExecuteInput(WebView* view, const std::string& op, const json& request) {
    const std::string name = ReadText(request, "controlName", "");
    const int32_t parent = ReadInt(request, "parentTrackIndex", kMissingParent);
    const std::string ctrl_type = ReadText(request, "ctrlType", "");
    const std::string kind = ReadText(request, "messageKind", "");
    Song* song = GetRuntimeSong();
    if (name.empty() || parent == kMissingParent || (kind != "note" && kind != "cc"))
        return SendError(view, op, "invalid mapping or message kind", {}, song);
    if (song == nullptr) return SendError(view, op, "song nullptr", {}, nullptr);
    std::string error;
    {
        AudioPauseScope pause(true);
        MidiMapping* m = FindMidiMapping(*song, parent, name);
        if (IsMidiLearnInProgress(*song)) {
            error = kLearnEditing;
        } else if (m == nullptr) {
            error = "mapping not found";
        } else {
            // The action's name decides. An expression control needs "expression", "cc" and the
            // legacy gesture; the two tempo steps need "momentary_timer" with either kind; other
            // actions take "momentary" or "toggle" without Press & Hold. So INC_BPM with "toggle"
            // is refused, and so is an expression control with "note".
            bool compatible;
            if (IsExpressionControlName(name)) {
                compatible = ctrl_type == "expression" && kind == "cc" && m->gesture == "legacy";
            } else if (name == "INC_BPM" || name == "DEC_BPM") {
                compatible = ctrl_type == "momentary_timer";
            } else {
                compatible =
                    (ctrl_type == "momentary" || ctrl_type == "toggle") && (m->gesture != "press_hold");
            }
            if (!compatible) {
                error = "control type, message kind or gesture is incompatible with action";
            } else {
                MidiMapping candidate;
                candidate.controlName = m->controlName;
                candidate.ctrlType = ctrl_type;
                candidate.gesture = m->gesture;
                // Rebuilt from the new kind and the stored channel; note and channel numbers carry
                // over, so note 64 becomes controller 64.
                candidate.status = MidiMessageKindToStatus(kind, static_cast<int32_t>(m->channel));
                candidate.note = m->note;
                candidate.channel = m->channel;
                candidate.ccPressValue = m->ccPressValue;
                candidate.ccReleaseValue = m->ccReleaseValue;
                candidate.parentTrack = m->parentTrack;
                candidate.pendingVisibleTrack = m->pendingVisibleTrack;
                error = ValidateMidiMappingEdit(*song, m, candidate);
                if (error.empty()) {
                    // Opened only once the validation has passed, so a refused change opens no
                    // history step.
                    ScopedMidiMappingHistoryEdit history(song, "Edit MIDI Input Type");
                    if (!SetMidiMappingInput(*song, parent, name, ctrl_type, kind))
                        error = "mapping changed during edit";
                }
            }
        }
    }
    if (!error.empty()) return SendError(view, op, error, {}, song);
    SendOk(
        view, op,
        {{"controlName", name}, {"parentTrackIndex", parent}, {"ctrlType", ctrl_type}, {"messageKind", kind}},
        song);
    SendFullList(view, song);
}

// Sets which controller values count as press and release. Both must be given, since the default
// of -1 fails the range test, and they must differ, or a press could not be told from a release.
void ExecuteCcValues(WebView* view, const std::string& op, const json& request) {
    const std::string name = ReadText(request, "controlName", "");
    const int32_t parent = ReadInt(request, "parentTrackIndex", kMissingParent);
    const int32_t press = ReadInt(request, "press", -1);
    const int32_t release = ReadInt(request, "release", -1);
    Song* song = GetRuntimeSong();
    if (name.empty() || parent == kMissingParent || press < 0 || press > 127 || release < 0 ||
        release > 127 || press == release) {
        return SendError(view, op, "CC press/release must be different values from 0 to 127", {}, song);
    }
    if (song == nullptr) return SendError(view, op, "song nullptr", {}, nullptr);
    std::string error;
    {
        AudioPauseScope pause(true);
        MidiMapping* m = FindMidiMapping(*song, parent, name);
        if (IsMidiLearnInProgress(*song)) {
            error = kLearnEditing;
        } else if (m == nullptr || (m->status & 0xF0) != 0xB0 || m->gesture == "legacy" ||
                   !IsButtonMidiMapMode(*m)) {
            // Three conditions: the message is Control Change (0xB0 once the channel is masked
            // off), the gesture is not "legacy", and the control type is a button. Other mappings
            // do not take these values.
            error = "mapping is not an explicit CC button gesture";
        } else {
            ScopedMidiMappingHistoryEdit history(song, "Edit MIDI CC Values");
            if (!SetMidiMappingCcValues(*song, parent, name, press, release))
                error = "mapping changed during edit";
        }
    }
    if (!error.empty()) return SendError(view, op, error, {}, song);
    SendOk(view, op,
           {{"controlName", name}, {"parentTrackIndex", parent}, {"press", press}, {"release", release}},
           song);
    SendFullList(view, song);
}

// Hands a track's mapping to another track. The owner is a list index from 0, the destination the
// number the user sees, from 1. GLOBAL mappings are refused, as their owner is -1.
void ExecuteMove(WebView* view, const std::string& op, const json& request) {
    const int32_t visible = ReadInt(request, "visibleTrackNumber", -1);
    const int32_t parent = ReadInt(request, "parentTrackIndex", kMissingParent);
    const std::string name = ReadText(request, "controlName", "");
    Song* song = GetRuntimeSong();
    if (song == nullptr || name.empty() || parent < 0 || visible < 1)
        return SendError(view, op, "invalid mapping or track", {}, song);
    std::string error;
    int32_t destination = -1;
    {
        AudioPauseScope pause(true);
        ScopedMidiMappingHistoryEdit history(song, "Move MIDI Mapping");
        // Translated inside the pause, so the index used for the move comes from the track list as
        // it stands at that point. A negative result means no ordinary track has that number.
        destination = VisibleTrackNumberToIndex(song, visible);
        if (IsMidiLearnInProgress(*song)) {
            error = kLearnChanging;
        } else if (destination < 0) {
            error = "ordinary track not found";
        } else if (FindMidiMapping(*song, parent, name) == nullptr) {
            error = "mapping not found";
        } else if (destination != parent && FindMidiMapping(*song, destination, name) != nullptr) {
            // Reached only for a different destination. When the track stays the same, the lookup
            // would find the mapping itself, and the move would wrongly count as a conflict.
            error = "mapping already exists on destination track";
        } else if (!SetMidiMappingTrack(*song, parent, destination, name)) {
            error = "could not reassign mapping";
        }
    }
    if (!error.empty()) return SendError(view, op, error, {}, song);
    SendOk(view, op, {{"controlName", name}, {"visibleTrackNumber", visible}}, song);
    SendFullList(view, song);
}

// Settles the owner in one of three ways: an integer "parentTrackIndex", the scope "selected", or
// a track lookup from the request. The name and owner together identify the mapping to delete.
void ExecuteDelete(WebView* view, const std::string& op, const json& request) {
    const std::string name = ReadControlNameField(request);
    const std::string scope = ReadTrackScopeField(request);
    Song* song = GetRuntimeSong();
    if (name.empty()) return SendError(view, op, "missing controlName", {}, song);
    if (song == nullptr) return SendError(view, op, "song nullptr", {{"controlName", name}}, nullptr);
    int32_t owner = -1;
    int32_t track_id = -1;
    auto field = request.find("parentTrackIndex");
    if (field != request.end() && !field->is_number())
        throw WrongFieldType("field parentTrackIndex is not a number");
    // An index of -1 names the GLOBAL owner directly. A number written as 2.0 is a float in JSON,
    // so it passes the type test above but is not taken as an index; the scope then decides.
    if (field != request.end() && field->is_number_integer()) {
        owner = ReadInt(request, "parentTrackIndex", kMissingParent);
        if (owner == kMissingParent) owner = -1;
        track_id = TrackIdAtIndex(song, owner);
    } else if (scope == "selected") {
        // "selected" stands for the GLOBAL owner. The track id keeps its -1, and that is what the
        // deletion event reports.
        owner = -1;
    } else {
        SongRequestLookup lookup{song};
        TrackTarget target;
        if (!ResolveRequestTrackTarget(&lookup, request, target))
            return SendError(view, op, "track not found", {{"controlName", name}}, song);
        owner = target.listIndex;
        track_id = target.trackId;
    }
    std::string error;
    {
        AudioPauseScope pause(true);
        ScopedMidiMappingHistoryEdit history(song, "Delete MIDI Mapping");
        if (IsMidiLearnInProgress(*song)) {
            error = kLearnChanging;
        } else if (!DeleteMidiMapping(*song, owner, name)) {
            error = "mapping not found";
        }
    }
    // The reply names the owner that was settled on, which the request may have given only
    // indirectly.
    if (!error.empty())
        return SendError(view, op, error, {{"controlName", name}, {"parentTrackIndex", owner}}, song);
    PostDeleted(song, name, owner, track_id);
    SendOk(view, op, {{"controlName", name}, {"scope", owner < 0 ? "selected" : "track"}}, song);
}

// Serves both clear requests: "midiMap:clearAll" empties the whole map, "midiMap:clearGlobal" the
// GLOBAL part. The latter alone posts an event as well. A map with nothing to clear is not an
// error and answers with the count.
void ExecuteClear(WebView* view, const std::string& op, bool global_only, bool post_event) {
    Song* song = GetRuntimeSong();
    if (song == nullptr) return SendError(view, op, "song nullptr", {}, nullptr);
    std::string error;
    int32_t count = 0;
    {
        AudioPauseScope pause(true);
        ScopedMidiMappingHistoryEdit history(song, "Clear MIDI Mappings");
        if (IsMidiLearnInProgress(*song)) {
            error = kLearnChanging;
        } else {
            count = ClearMidiMappings(*song, global_only);
        }
    }
    if (!error.empty()) return SendError(view, op, error, {}, song);
    if (post_event) PostGlobalCleared(song, count);
    SendOk(view, op, {{"deletedCount", count}}, song);
}

// ---- MIDI Learn -----------------------------------------------------------------------------------

constexpr const char* kCcLearnActive = "CC button learn already active; cancel it first";
constexpr const char* kCaptureActive = "MIDI Learn already active; finish or cancel it first";

// A message that has been captured but not yet committed still counts as running. Until
// RunMidiLearnStep has dealt with it, a new capture would overwrite its result.
bool IsCaptureRunning(const Song& song) { return song.learn_capture_armed || song.learn_captured.load(); }

// Arms a capture and returns at once; no mapping exists yet when the page gets its answer. The
// next fitting MIDI message completes it, and RunMidiLearnStep commits the result on a later event
// pump run.
void ExecuteCapture(WebView* view, const std::string& op, const json& request) {
    const std::string name = ReadText(request, "controlName", "");
    const std::string gesture = ReadText(request, "gesture", "legacy");
    const std::string ctrl_type = ReadText(request, "ctrlType", "momentary");
    const std::string scope = ReadTrackScopeField(request);
    Song* song = GetRuntimeSong();
    if (!IsGestureText(gesture)) return SendError(view, op, "invalid MIDI gesture", {}, song);
    // Holds the request's fields so that the tempo-step test can run on them. It is not added to
    // the map.
    MidiMapping probe;
    probe.set_control_name(name);
    probe.set_ctrl_type(ctrl_type);
    probe.set_gesture(gesture);
    const bool nudge = IsMomentaryTimerTempoNudge(probe);
    // An explicit gesture needs a button: "momentary", "toggle", or a tempo step with its timer
    // type. Expression controls are refused whatever control type the request gives.
    if (gesture != "legacy" &&
        (IsExpressionControlName(name) || (ctrl_type != "momentary" && ctrl_type != "toggle" && !nudge)))
        return SendError(view, op, "gesture requires a Note/CC button control", {}, song);
    if (gesture == "press_hold" && !nudge)
        return SendError(view, op, "Press & Hold is supported only by INC_BPM and DEC_BPM", {}, song);
    if (name.empty()) return SendError(view, op, "missing controlName", {}, song);
    if (song == nullptr) return SendError(view, op, "song nullptr", {{"controlName", name}}, nullptr);
    // Three spellings choose the GLOBAL owner; any other scope is resolved as a track from the
    // request.
    const bool global = scope == "global" || scope == "selected" || scope == "g";
    TrackTarget target;
    if (!global) {
        if (IsTrackNavigationName(name))
            return SendError(view, op, "track navigation mappings require GLOBAL scope", {}, song);
        SongRequestLookup lookup{song};
        if (!ResolveRequestTrackTarget(&lookup, request, target) || target.listIndex < 0)
            return SendError(view, op, "track not found", {{"controlName", name}}, song);
    }
    const int32_t owner = global ? -1 : target.listIndex;
    std::string error;
    uint64_t capture_id = 0;
    {
        AudioPauseScope pause(true);
        // The two kinds of learning exclude each other: a calibration in any nonzero state blocks
        // a capture, as does an earlier capture. An existing mapping for the same owner and name
        // has to be deleted first.
        if (song->cc_learn.state != 0) {
            error = kCcLearnActive;
        } else if (IsCaptureRunning(*song)) {
            error = kCaptureActive;
        } else if (FindMidiMapping(*song, owner, name) != nullptr) {
            error = global ? "mapping already exists for GLOBAL" : "mapping already exists for this track";
        } else {
            // Taken only after the checks, so a refused request uses up no id. The page gets it in
            // the answer and can send it back to cancel this capture and no later one.
            capture_id = TakeMidiCaptureId();
            BeginMidiLearnCapture(*song, owner, name, capture_id, ctrl_type, gesture);
        }
    }
    if (!error.empty()) return SendError(view, op, error, {}, song);
    if (global) return SendOk(view, op, {{"scope", "global"}, {"captureId", capture_id}}, song);
    // The text id counts from 1 while the index counts from 0: owner 0 is answered as "t1".
    SendOk(view, op,
           {{"scope", "track"},
            {"trackIndex", owner},
            {"trackId", "t" + std::to_string(owner + 1)},
            {"captureId", capture_id}},
           song);
}

// Starts a calibration of an existing mapping, which learns the press and release values from the
// hardware. ExecuteCcValues sets the same two values by hand. BeginCcButtonLearn judges whether
// the mapping qualifies, and its refusal becomes the error.
void ExecuteLearnCcButton(WebView* view, const std::string& op, const json& request) {
    const std::string name = ReadText(request, "controlName", "");
    const int32_t parent = ReadInt(request, "parentTrackIndex", kMissingParent);
    Song* song = GetRuntimeSong();
    if (song == nullptr || name.empty() || parent == kMissingParent)
        return SendError(view, op, "invalid mapping", {}, song);
    std::string error;
    uint64_t capture_id = 0;
    {
        AudioPauseScope pause(true);
        if (song->cc_learn.state != 0) {
            error = "CC button learn already active; finish or cancel it first";
        } else if (IsCaptureRunning(*song)) {
            error = kCaptureActive;
        } else {
            capture_id = TakeMidiCaptureId();
            if (!BeginCcButtonLearn(*song, parent, name, capture_id)) {
                error = "mapping is not an explicit CC button gesture";
                capture_id = 0;
            }
        }
    }
    if (!error.empty()) return SendError(view, op, error, {}, song);
    SendOk(view, op, {{"controlName", name}, {"parentTrackIndex", parent}, {"captureId", capture_id}}, song);
}

// Ends whichever learning is under way. When it has already finished, the result is settled here
// and the page gets an error, because there was nothing left to cancel.
void ExecuteCancelCapture(WebView* view, const std::string& op, const json& request) {
    // Without an id, 0 is used and means whatever is current. The field is read as JSON first
    // because ids are 64-bit and ReadInt would refuse those beyond the 32-bit range.
    const json given = request.contains("captureId") ? request["captureId"] : json(0);
    if (!given.is_number_integer()) throw WrongFieldType("field captureId is not an integer");
    // A negative id becomes 0, so it too means the current capture.
    const uint64_t id = given.is_number_unsigned()
                            ? given.get<uint64_t>()
                            : static_cast<uint64_t>(std::max<int64_t>(0, given.get<int64_t>()));
    Song* song = GetRuntimeSong();
    if (song == nullptr) return SendError(view, op, "song nullptr", {{"captureId", id}}, nullptr);
    std::string error;
    uint64_t current = 0;
    {
        AudioPauseScope pause(true);
        ScopedMidiMappingHistoryEdit history(song, "MIDI Learn");
        const int32_t step = song->cc_learn.state;
        // A calibration keeps its id in its own state, an ordinary capture in the request context.
        // The step decides which of the two is current.
        current = step != 0 ? song->cc_learn.capture_id : song->learn_request_context;
        // Stops a late request from ending the wrong capture: a cancel for id 4 that arrives once
        // 5 has begun is refused, and 5 carries on.
        if (id != 0 && id != current) {
            error = "capture no longer current";
        } else if (step == 0) {
            if (song->learn_captured.load()) {
                // The message has arrived but the event pump has not committed it yet. It is
                // committed now, and the error tells the page that the cancel came too late.
                FlushPendingMidiLearnCapture(*song);
                error = "MIDI capture already completed";
            } else if (song->learn_capture_armed) {
                song->reset_midi_capture_state();
                FlushPendingMidiLearnCapture(*song);
            } else {
                error = "no active MIDI capture";
            }
        } else if (step == 3) {
            // Step 3 is a finished calibration waiting for RunMidiLearnStep. It is applied here
            // instead, so both outcomes are errors: one says the capture had completed, the other
            // that its values did not fit.
            error = ApplyLearnedCcPressReleaseValues(*song) ? "MIDI capture already completed"
                                                            : "CC calibration could not be applied";
        } else {
            // Any other nonzero step is a calibration still in progress, and that can be dropped.
            CancelCcButtonLearn(*song);
        }
    }
    if (!error.empty()) return SendError(view, op, error, {{"captureId", id}}, song);
    SendOk(view, op, {{"captureId", current}}, song);
}

// Every event pump run: a finished calibration is applied and answered, a captured or cancelled
// capture is committed or dropped. Each pauses the engine only when there is work.
void RunMidiLearnStep(WebView* view, Song* song) {
    // Read without a pause, as is the pair of flags further down, so an idle pump run costs a few
    // atomic loads and does not stop the stream. The two parts are independent, and both may do
    // work in the same run.
    if (song->cc_learn.state.load() == 3) {
        // Kept in a local before the result is applied, because the answer needs it afterwards.
        const uint64_t id = song->cc_learn.capture_id;
        bool applied = false;
        {
            AudioPauseScope pause(true);
            ScopedMidiMappingHistoryEdit history(song, "Learn MIDI CC Values");
            applied = ApplyLearnedCcPressReleaseValues(*song);
        }
        if (applied) {
            // The list goes out before the completion message, so the page already holds the
            // learned values when it hears that learning is done. With a null view the values are
            // still applied and the sends do nothing.
            SendFullList(view, song);
            SendOk(view, "midiMap:learnCcButtonComplete", {{"captureId", id}}, song);
        } else {
            SendError(view, "midiMap:learnCcButtonComplete", "mapping changed or CC calibration invalid",
                      {{"captureId", id}}, song);
        }
    }
    if (song->learn_captured.load() || song->learn_cancelled.load()) {
        AudioPauseScope pause(true);
        ScopedMidiMappingHistoryEdit history(song, "MIDI Learn");
        FlushPendingMidiLearnCapture(*song);
    }
}

}  // namespace

// One mapping as the page sees it; a null mapping becomes JSON null. A mapping still waiting for
// its track, with a pending number above 0, is marked inactive.
json MidiMappingToUiJson(Song* song, const MidiMapping* m, bool with_ctrl_type, bool with_track) {
    if (m == nullptr) return nullptr;
    json entry{{"controlName", m->controlName},
               {"msgType", m->msgType},
               {"messageKind", KindText(m->status)},
               {"note", m->note},
               {"channel", m->channel},
               {"gesture", m->gesture},
               {"ccPressValue", m->ccPressValue},
               {"ccReleaseValue", m->ccReleaseValue},
               {"inactive", m->pendingVisibleTrack > 0}};
    if (with_ctrl_type) entry["ctrlType"] = m->ctrlType;
    // The label is worked out from the track list, so without a song both track fields are left
    // out.
    if (with_track && song != nullptr) {
        entry["parentTrackIndex"] = m->parentTrack;
        entry["displayTrackLabel"] = DisplayTrackLabel(song, *m);
    }
    return entry;
}

// Walks the map in its own order and skips null slots and, for the global list, mappings with an
// owner other than -1. The two generation numbers tie the list to a session and to a state of the
// map.
void SendMidiMapListToWebView(WebView* view, const std::string& list_type, Song* song, bool global_only,
                              bool with_ctrl_type, bool with_track) {
    if (view == nullptr || song == nullptr || list_type.empty()) return;
    // Made an array explicitly: a default json value is null, and an empty map has to reach the
    // page as an empty list.
    json entries = json::array();
    for (const MidiMapping* m : song->midi_map) {
        if (m == nullptr || (global_only && m->parentTrack != -1)) continue;
        entries.push_back(MidiMappingToUiJson(song, m, with_ctrl_type, with_track));
    }
    PostJsonToWebView(view, json{{"type", list_type},
                                 {"projectSessionGeneration", song->projectSessionGeneration},
                                 {"midiMappingGeneration", song->midi_map_generation.load()},
                                 {"entries", std::move(entries)}});
}

// Returns true for any type it recognizes, even when the request fails, because the failure has
// been answered here. False means the type belongs to another router. The file requests are asked
// last, since they do their own matching.
bool ExecuteMidiMapWebRequest(WebView* view, const std::string& type, const json& request) {
    try {
        if (type == "midiMap:getGlobal") {
            ExecuteList(view, type, "midiMapGlobalList", true, false);
        } else if (type == "midiMap:getAll") {
            ExecuteList(view, type, "midiMapAllList", false, true);
        } else if (type == "midiMap:delete") {
            ExecuteDelete(view, type, request);
        } else if (type == "midiMap:clearAll") {
            ExecuteClear(view, type, false, false);
        } else if (type == "midiMap:clearGlobal") {
            ExecuteClear(view, type, true, true);
        } else if (type == "midiMap:updateInput") {
            ExecuteInput(view, type, request);
        } else if (type == "midiMap:updateCcValues") {
            ExecuteCcValues(view, type, request);
        } else if (type == "midiMap:updateGesture") {
            ExecuteGesture(view, type, request);
        } else if (type == "midiPedal:subscribe") {
            // One process-wide flag: the event pump copies it into the Song on every run, so a flag of
            // the router's own would be overwritten there within one run and no message would reach
            // the page.
            const bool enabled = ReadFlag(request, "enabled", false);
            // Stored twice: the process-wide flag lasts, and the copy in the present song makes
            // the change effective without waiting for the next pump run. No acknowledgement is
            // sent.
            SetMidiPedalSubscription(enabled);
            if (Song* song = GetRuntimeSong()) song->pedal_subscribed.store(enabled);
        } else if (type == "midiMap:updateTrack") {
            ExecuteMove(view, type, request);
        } else if (type == "midiMap:update") {
            ExecuteUpdate(view, type, request, false);
        } else if (type == "midiMap:add") {
            ExecuteAdd(view, type, request);
        } else if (type == "midiMap:updateGlobal") {
            ExecuteUpdate(view, type, request, true);
        } else if (type == "midiMap:capture") {
            ExecuteCapture(view, type, request);
        } else if (type == "midiMap:cancelCapture") {
            ExecuteCancelCapture(view, type, request);
        } else if (type == "midiMap:learnCcButton") {
            ExecuteLearnCcButton(view, type, request);
        } else if (ExecuteMidiMapFileRequest(view, type)) {
            // Scheduled: the dialog and the file come after the router has returned.
        } else {
            return false;
        }
    } catch (const std::exception& e) {
        QV_LOG(1) << "[DIAG] WebRequestError request=" << type << " message=" << e.what() << std::endl;
        // The page gets a fixed word while the log keeps the detail. The song is fetched afresh
        // and may be null, in which case the reply carries no generation.
        SendError(view, type, "exception", {}, GetRuntimeSong());
    }
    return true;
}

// Connects this code to the bridge at three points: the router for requests, the sender others use
// to push the full list, and the Learn step. Without the last, a finished capture would stay
// uncommitted until a cancel request settled it.
void RegisterMidiMapRequestHandlers(WebRequestTable& table) {
    table.BindRouter(WebRequestStage::kMidiMapRouter, [](const WebRequest& r) {
        return ExecuteMidiMapWebRequest(r.sender, r.type, r.message);
    });
    SetMidiMapListSender([](WebView* view, Song* song) {
        SendMidiMapListToWebView(view, "midiMapAllList", song, false, true, true);
    });
    SetMidiLearnPumpStep(RunMidiLearnStep);
}
