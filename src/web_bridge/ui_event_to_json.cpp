// The event-to-message converter. User-interface thread only; the only lock it takes is the Song's,
// briefly, inside each track-reference lookup.
#include "web_bridge/ui_event_to_json.h"

#include <algorithm>

#include "foundation/logging.h"
#include "foundation/ui_event.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_song_lookup.h"
#include "web_bridge/song_request_lookup.h"

using nlohmann::json;

namespace {

// 32-bit floats are widened before they are stored, so the page sees the exact stored value.
double Wide(float v) { return static_cast<double>(v); }

// Turns one engine event into the JSON message for the page, choosing the message by the event's
// variant index. The two-argument UiEventToJson fetches the current song lookup and the
// three-argument one holds the switch, which builds small messages in place and hands larger ones
// to helpers. Track states, cells and layers name their track by a reference resolved through the
// lookup, and such an event is dropped when that fails. True means that out holds a complete
// message; on false it is left as it was, because the checks come before the first write to it.
bool VerboseDiagnostics() { return IsDiagnosticLoggingEnabled() && GetDiagnosticLogLevel() >= 3; }

// Starts from an explicit array, since a default json value is null: an empty list must reach the
// page as [] and not as null.
json Ints(const std::vector<int32_t>& values) {
    json a = json::array();
    for (int32_t v : values) a.push_back(v);
    return a;
}

// Adds the pending scene's index and id to an object the caller has already started. Without a
// launch the index is -1 and the id empty, whatever pending_index holds. With a launch and index 2
// they are 2 and "sc3"; with a launch and a negative index, the index passes through but the id
// stays empty, as SceneIdFromIndex(-1) would name a scene "sc0".
void PendingScene(bool has_launch, int32_t pending_index, json& out) {
    int32_t index = has_launch ? pending_index : -1;
    out["pendingSceneIndex"] = index;
    out["pendingSceneId"] =
        (has_launch && pending_index >= 0) ? SceneIdFromIndex(pending_index) : std::string();
}

void TransportJson(const TransportChanged& t, json& out) {
    out = json::object();
    out["type"] = "stateChanged";
    out["what"] = "transport";
    // The playing, paused and recording flags each go out under two keys. Both come from the same
    // field, so a change to one of a pair must be made to the other.
    out["isPlaying"] = t.playing;
    out["playing"] = t.playing;
    out["isPaused"] = t.paused;
    out["paused"] = t.paused;
    out["isRecording"] = t.recording;
    out["recording"] = t.recording;
    out["bpm"] = t.bpm;
    out["transportEpoch"] = t.transportEpoch;
    out["bar"] = t.bar;
    out["beat"] = t.beat;
    out["eighth"] = t.eighth;
    out["phase"] = t.phase;
    out["beatsPerBar"] = t.beatsPerBar;
    // Position in beats from the start, with the phase taken as a fraction of the bar: bar 2 at
    // phase 0.5 with 4 beats per bar gives 4 * (2 + 0.5) = 10. This relies on bars counting from
    // 0.
    out["playheadBeat"] = t.beatsPerBar * (static_cast<double>(t.bar) + t.phase);
    out["loopEnabled"] = t.loopEnabled;
    out["loopStart"] = t.loopStart;
    out["loopEnd"] = t.loopEnd;
    // Stamped at conversion, not when the engine produced the state, so converting the same stored
    // state twice gives two different times.
    out["sentAtMs"] = static_cast<int64_t>(MonotonicMsSinceStart());
}

// Maps a ratio of 0.5 to 0 and of two thirds to 1, linearly in between: 0.6 gives about 0.6.
// Ratios outside that span are held at the nearer end.
float SwingAmount(float ratio) {
    float swing = (ratio - 0.5f) * 6.0f;
    // A NaN ratio passes the clamp unchanged (and is written as null).
    if (swing < 0.0f) swing = 0.0f;
    if (swing > 1.0f) swing = 1.0f;
    return swing;
}

// Resolves the track first and gives up when it has no reference, for example because it has left
// the Song's list since the event was queued. With a null lookup the master's state still
// converts, while ordinary tracks are dropped.
bool TrackStateJson(const TrackState& s, json& out, const RequestSongLookup* song) {
    std::string ref = TrackIdOrMasterToRefString(song, s.trackId);
    if (ref.empty()) {
        // The drop is silent unless diagnostics are on at level 3 or above; otherwise the false
        // result is its sole trace.
        if (VerboseDiagnostics()) {
            QV_LOG_AS(3, 1) << "[UiEventToJson][WARN] dropping TrackState for unresolved internalTrackId="
                            << s.trackId << std::endl;
        }
        return false;
    }
    json o = json::object();
    o["type"] = "trackState";
    o["trackId"] = ref;
    o["name"] = s.name;
    o["currentScene"] = s.currentScene;
    o["numLayers"] = s.numLayers;
    o["currentLayerId"] = s.currentLayerId;
    o["canUndoLayer"] = s.canUndoLayer;
    o["canRedoLayer"] = s.canRedoLayer;
    o["isRecording"] = s.isRecording;
    o["isPlaying"] = s.isPlaying;
    o["isTriggeredForRecording"] = s.isTriggeredForRecording;
    o["isTriggeredForPlaying"] = s.isTriggeredForPlaying;
    o["pendingCellScene"] = s.pendingCellScene;
    o["muted"] = s.muted;
    o["solo"] = s.solo;
    o["armed"] = s.armed;
    o["selected"] = s.selected;
    o["reverse"] = s.reverse;
    o["reverseSyncMode"] = s.reverseSyncMode;
    o["autoSpread"] = s.autoSpread;
    o["layersRandomPanning"] = s.layersRandomPanning;
    o["playLock"] = s.playLock;
    o["continuousOverdub"] = s.continuousOverdub;
    o["pfl"] = s.pfl;
    o["monitorStyle"] = s.monitorStyle;
    o["monitorAutoBehavior"] = s.monitorAutoBehavior;
    o["volume"] = Wide(s.volume);
    o["gain"] = Wide(s.gain);
    o["pan"] = Wide(s.pan);
    o["feedback"] = Wide(s.feedback);
    o["mon"] = Wide(s.mon);
    o["quantizeMode"] = s.quantizeMode;
    // Exactly four values here and three for eq below. The page can tell them apart by position
    // alone, so their order is part of the message.
    o["fx"] = json::array({Wide(s.fx[0]), Wide(s.fx[1]), Wide(s.fx[2]), Wide(s.fx[3])});
    o["fxPreMask"] = static_cast<uint32_t>(s.fxPreMask);
    o["eq"] = json::array({Wide(s.eq[0]), Wide(s.eq[1]), Wide(s.eq[2])});
    o["inChannels"] = Ints(s.inChannels);
    o["outChannels"] = Ints(s.outChannels);
    o["outToMaster"] = s.outToMaster;
    o["isRecordMonitor"] = s.isRecordMonitor;
    o["rmStartWithMaster"] = s.rmStartWithMaster;
    o["rmStartWithTransport"] = s.rmStartWithTransport;
    o["rmLinkStart"] = s.rmLinkStart;
    o["rmMaxRecordSeconds"] = s.rmMaxRecordSeconds;
    o["rmCaptureWrittenFrames"] = s.rmCaptureWrittenFrames;
    o["rmCaptureSampleRate"] = s.rmCaptureSampleRate;
    o["rmCaptureDroppedFrames"] = static_cast<uint32_t>(s.rmCaptureDroppedFrames);
    o["rmCaptureIssueMask"] = static_cast<uint32_t>(s.rmCaptureIssueMask);
    o["rmsVolL"] = Wide(s.rmsVolL);
    o["rmsVolR"] = Wide(s.rmsVolR);
    // The page gets one of three JSON types here: a reference string for an id of 0 or more, the
    // number -2 passed through as it is, or null for other negative ids. An id of 0 or more that
    // no longer resolves gives an empty string, not null, and does not drop the state.
    if (s.internalInputSourceTrackId >= 0) {
        o["internalInputSourceTrackId"] = TrackIdOrMasterToRefString(song, s.internalInputSourceTrackId);
    } else if (s.internalInputSourceTrackId == -2) {
        o["internalInputSourceTrackId"] = -2;
    } else {
        o["internalInputSourceTrackId"] = nullptr;
    }
    o["internalInputTapPoint"] = s.internalInputTapPoint;
    // The object is assembled apart and moved in as the last step, so out is replaced as a whole
    // and keeps no keys from an earlier message.
    out = std::move(o);
    return true;
}

// Converts one layer without any lookup, so it cannot fail; the track and scene it belongs to are
// named once, by the enclosing message.
json LayerJson(const SceneLayerEntry& l) {
    json o = json::object();
    o["id"] = l.id;
    o["name"] = l.name;
    o["clipId"] = l.clipId;
    o["clipName"] = l.clipName;
    o["clipChannels"] = l.clipChannels;
    // Sent only when true, so for this key absence means false, unlike the other flags of a layer,
    // which are always written.
    if (l.clipMissing) o["clipMissing"] = true;
    o["isPlaying"] = l.isPlaying;
    o["playing"] = l.isPlaying;
    o["isRecording"] = l.isRecording;
    o["recording"] = l.isRecording;
    o["durationSec"] = l.durationSec;
    o["gain"] = Wide(l.gain);
    o["volume"] = Wide(l.volume);
    o["pan"] = Wide(l.pan);
    o["mute"] = l.mute;
    o["solo"] = l.solo;
    o["reverse"] = l.reverse;
    o["reverseSyncMode"] = l.reverseSyncMode;
    o["timeStretchEnabled"] = l.timeStretchEnabled;
    o["tuneSemitones"] = l.tuneSemitones;
    o["playMode"] = l.playMode;
    o["fadeIn"] = l.fadeIn;
    // Both fade lengths are repeated under a second key, as are the playing and recording flags
    // above; each pair must keep the same source field.
    o["fadeInDur"] = l.fadeIn;
    o["fadeOut"] = l.fadeOut;
    o["fadeOutDur"] = l.fadeOut;
    o["startPoint"] = Wide(l.startPoint);
    o["endPoint"] = Wide(l.endPoint);
    o["useSelection"] = l.useSelection;
    o["allowMidiNoteTailsAcrossLoop"] = l.allowMidiNoteTailsAcrossLoop;
    o["midiTailOverlapMode"] = l.midiTailOverlapMode;
    o["playStartPoint"] = Wide(l.playStartPoint);
    o["startMode"] = l.startMode;
    // The MIDI playback values, and the audio ones after them, are written whether or not their
    // snapshot is valid. The midiPlaybackSnapshotValid and audioPlaybackSnapshotValid flags travel
    // with them so that a reader can tell.
    o["midiPlaybackHeadBeats"] = l.midiPlaybackHeadBeats;
    o["midiPlaybackLoopBeats"] = l.midiPlaybackLoopBeats;
    o["midiPlaybackPhase01"] = l.midiPlaybackPhase01;
    o["midiPlaybackRangeStart01"] = l.midiPlaybackRangeStart01;
    o["midiPlaybackRangeEnd01"] = l.midiPlaybackRangeEnd01;
    o["midiPlaybackAnchorBeat"] = l.midiPlaybackAnchorBeat;
    o["midiPlaybackTransportEpoch"] = l.midiPlaybackTransportEpoch;
    o["midiPlaybackPhaseRevision"] = l.midiPlaybackPhaseRevision;
    o["midiPlaybackSnapshotValid"] = l.midiPlaybackSnapshotValid;
    o["midiPlaybackLoopEnabled"] = l.midiPlaybackLoopEnabled;
    o["audioPlaybackHeadFrame"] = l.audioPlaybackHeadFrame;
    o["audioPlaybackHeadNormalized"] = l.audioPlaybackHeadNormalized;
    o["audioPlaybackHeadBeats"] = l.audioPlaybackHeadBeats;
    o["audioPlaybackLoopBeats"] = l.audioPlaybackLoopBeats;
    o["audioPlaybackPhase01"] = l.audioPlaybackPhase01;
    o["audioPlaybackRangeStart01"] = l.audioPlaybackRangeStart01;
    o["audioPlaybackRangeEnd01"] = l.audioPlaybackRangeEnd01;
    o["audioPlaybackWarpTargetPhase01"] = l.audioPlaybackWarpTargetPhase01;
    o["audioPlaybackWarpTargetLoopBeats"] = l.audioPlaybackWarpTargetLoopBeats;
    o["audioPlaybackAnchorBeat"] = l.audioPlaybackAnchorBeat;
    o["audioPlaybackWarpTargetValid"] = l.audioPlaybackWarpTargetValid;
    o["audioPlaybackSnapshotValid"] = l.audioPlaybackSnapshotValid;
    o["audioPlaybackTransportEpoch"] = l.audioPlaybackTransportEpoch;
    o["audioPlaybackPhaseRevision"] = l.audioPlaybackPhaseRevision;
    o["waveformZoomX"] = l.waveformZoomX;
    o["waveformViewCenter"] = l.waveformViewCenter;
    o["warpEnabled"] = l.warpEnabled;
    o["warpMarkerCount"] = l.warpMarkerCount;
    o["originalBpm"] = l.originalBpm;
    o["originalBars"] = l.originalBars;
    o["playbackBpm"] = l.playbackBpm;
    o["playbackBars"] = l.playbackBars;
    return o;
}

// Sends the cell's full layer list as the event holds it, in the same order, rather than a
// difference from an earlier message. As with a track state, an unresolved track drops the event.
bool SceneLayersJson(const SceneLayersChanged& e, json& out, const RequestSongLookup* song) {
    std::string ref = TrackIdOrMasterToRefString(song, e.trackId);
    if (ref.empty()) {
        if (VerboseDiagnostics()) {
            QV_LOG_AS(3, 1)
                << "[UiEventToJson][WARN] dropping SceneLayersChanged for unresolved internalTrackId="
                << e.trackId << " sceneId=" << e.sceneIndex << std::endl;
        }
        return false;
    }
    json o = json::object();
    o["type"] = "sceneLayersChanged";
    o["trackId"] = ref;
    o["sceneId"] = SceneIdFromIndex(e.sceneIndex);
    o["mode"] = "Multi";
    // An explicit array, so that a cell without layers sends [] and the page can still tell that
    // the list is empty.
    json layers = json::array();
    for (const SceneLayerEntry& l : e.layers) layers.push_back(LayerJson(l));
    o["layers"] = std::move(layers);
    out = std::move(o);
    return true;
}

// Unlike the track and cell messages, an acknowledgement is sent even when its track does not
// resolve: the request id is what ties it to its request, and dropping it would leave that request
// without this answer. The result is therefore always true.
bool CoreAckJson(const CoreRequestAck& a, json& out, const RequestSongLookup* song) {
    json o = json::object();
    o["type"] = "ack";
    o["op"] = a.op;
    // The same id goes out under two keys, and the applied flag likewise as ok and applied.
    o["_hostBridgeRequestId"] = a.requestId;
    o["requestId"] = a.requestId;
    o["ok"] = a.applied;
    o["applied"] = a.applied;
    o["phaseSnapshotReady"] = a.phaseSnapshotReady;
    o["corrected"] = a.corrected;
    o["param"] = a.param;
    o["layerId"] = a.layerId;
    o["phaseRevision"] = a.phaseRevision;
    o["transportEpoch"] = a.transportEpoch;
    std::string ref = TrackIdOrMasterToRefString(song, a.trackId);
    // The track, scene and error keys are left out when there is nothing to say, so a reader has
    // to test for their presence. The scene check also keeps a negative index from becoming an id.
    if (!ref.empty()) o["trackId"] = ref;
    if (a.sceneIndex >= 0) o["sceneId"] = SceneIdFromIndex(a.sceneIndex);
    if (!a.error.empty()) o["error"] = a.error;
    out = std::move(o);
    return true;
}

// MIDI routing and the session's MIDI map (alternatives 13 and 52 to 55).
bool MidiRoutingJson(const MidiRoutingChanged& r, json& out) {
    json inputs = json::array();
    for (const MidiTrackInput& in : r.midiTrackInputs)
        inputs.push_back(json{{"deviceId", in.deviceId}, {"name", in.name}});
    // The json library reads a brace list as an object when each entry is a pair starting with a
    // string. A single entry that breaks the pattern would turn the whole message into an array.
    out = json{{"type", "midiRoutingChanged"},
               {"midiTrackInputs", std::move(inputs)},
               {"selectedMidiInput", r.selectedMidiInput},
               {"selectedMidiOutput", r.selectedMidiOutput},
               {"inputOk", r.inputOk},
               {"outputOk", r.outputOk},
               {"changed", r.changed}};
    return true;
}

// Any negative parent index means the mapping follows the selection; 0 is already a real track
// index and gives "track".
const char* MidiMapScope(int32_t parent_track_index) { return parent_track_index < 0 ? "selected" : "track"; }

// Takes the whole event because four alternatives share it: get_if gives null for those not held,
// so one branch at most runs. A further MIDI map alternative needs both a branch here and a case
// label in the switch. Track ids are passed on as the event holds them, not turned into
// references.
bool MidiMapJson(const UiEvent& event, json& out) {
    if (const auto* c = event.get_if<52>()) {
        out = json{{"type", "midiMapCreated"},
                   {"controlName", c->controlName},
                   {"msgType", c->msgType},
                   {"messageKind", c->messageKind},
                   {"note", c->note},
                   {"channel", c->channel},
                   {"parentTrackIndex", c->parentTrackIndex},
                   {"trackId", c->trackId},
                   {"projectSessionGeneration", c->projectSessionGeneration},
                   {"captureId", c->captureId},
                   {"scope", MidiMapScope(c->parentTrackIndex)}};
    } else if (const auto* r = event.get_if<53>()) {
        // Carries the capture id and the session generation just as the created message does, so
        // either outcome of a capture can be matched to it.
        out = json{{"type", "midiLearnRejected"},
                   {"text", r->text},
                   {"projectSessionGeneration", r->projectSessionGeneration},
                   {"captureId", r->captureId}};
    } else if (const auto* d = event.get_if<54>()) {
        out = json{{"type", "midiMapDeleted"},
                   {"controlName", d->controlName},
                   {"parentTrackIndex", d->parentTrackIndex},
                   {"trackId", d->trackId},
                   {"projectSessionGeneration", d->projectSessionGeneration},
                   {"scope", MidiMapScope(d->parentTrackIndex)}};
    } else if (const auto* g = event.get_if<55>()) {
        out = json{{"type", "midiMapGlobalCleared"},
                   {"deletedCount", g->deletedCount},
                   {"projectSessionGeneration", g->projectSessionGeneration}};
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Scene ids count from 1, so index 0 is "sc1". The index is widened before the addition because
// adding 1 to the largest 32-bit value would overflow. Negative indexes are not refused (-1 gives
// "sc0"), so callers that use them for "none" must test first, as PendingScene and CoreAckJson do.
std::string SceneIdFromIndex(int32_t scene_index) {
    return "sc" + std::to_string(static_cast<int64_t>(scene_index) + 1);
}

bool UiEventToJson(const UiEvent& event, json& out) {
    // The lookup is fetched anew for each event, so a changed runtime Song or a test's override
    // takes effect at once. It may be null when there is no Song; messages that name no track
    // still convert.
    return UiEventToJson(event, out, GetRequestSongLookup());
}

bool UiEventToJson(const UiEvent& event, json& out, const RequestSongLookup* song) {
    // The case numbers are positions in the event's variant. Inside a case get_if cannot return
    // null, because the index has just been matched, and that is why the results are dereferenced
    // unchecked. The label and the get_if number must change together, and reordering the
    // variant's alternatives means renumbering both.
    switch (event.index()) {
        case 0:
            TransportJson(*event.get_if<0>(), out);
            return true;
        case 1:
            out = json{{"type", "tempo"}, {"bpm", event.get_if<1>()->bpm}};
            return true;
        case 2:
            out = json{{"type", "globalTimeStretch"}, {"enabled", event.get_if<2>()->enabled}};
            return true;
        case 3: {
            const auto& s = *event.get_if<3>();
            // Sends the stored ratio next to the 0 to 1 amount derived from it, so the page need
            // not repeat the formula.
            out = json{{"type", "globalMidiSwing"},
                       {"ratio", Wide(s.ratio)},
                       {"resolution", s.resolution},
                       {"swing", Wide(SwingAmount(s.ratio))}};
            return true;
        }
        case 6: {
            const auto& m = *event.get_if<6>();
            out = json{{"type", "metronomeState"},
                       {"enabled", m.enabled},
                       {"volume", Wide(m.volume)},
                       {"toPfl", m.toPfl}};
            return true;
        }
        case 21: {
            const auto& m = *event.get_if<21>();
            out = json{{"type", "masterState"},
                       {"volume", m.volume},
                       {"outChannels", Ints(m.outChannels)},
                       {"isRecording", m.isRecording},
                       {"isPaused", m.isPaused},
                       {"masterLoCutEnabled", m.masterLoCutEnabled},
                       {"masterHiCutEnabled", m.masterHiCutEnabled},
                       {"masterLoCutAmount", Wide(m.masterLoCutAmount)},
                       {"masterHiCutAmount", Wide(m.masterHiCutAmount)},
                       {"masterLoCutFreq", Wide(m.masterLoCutFreq)},
                       {"masterHiCutFreq", Wide(m.masterHiCutFreq)}};
            return true;
        }
        case 22: {
            const auto& p = *event.get_if<22>();
            out = json{{"type", "pflState"}, {"volume", p.volume}, {"outChannels", Ints(p.outChannels)}};
            return true;
        }
        case 23: {
            // The four return levels the whole-state republish sends; no other message carries them.
            json levels = json::array();
            for (float level : event.get_if<23>()->params) levels.push_back(Wide(level));
            out = json{{"type", "masterReturnLevels"}, {"levels", std::move(levels)}};
            return true;
        }
        case 26:
            return TrackStateJson(*event.get_if<26>(), out, song);
        case 28: {
            const auto& s = *event.get_if<28>();
            json o = json::object();
            o["type"] = "sceneChanged";
            // The scene is given twice, as index and as id, and each of these under a plain and a
            // "current" key, all from the one sceneIndex.
            o["sceneIndex"] = s.sceneIndex;
            o["currentSceneIndex"] = s.sceneIndex;
            o["sceneId"] = SceneIdFromIndex(s.sceneIndex);
            o["currentSceneId"] = SceneIdFromIndex(s.sceneIndex);
            o["sceneChainCursor"] = s.sceneChainCursor;
            // Must come after o has become an object holding the other keys, since it adds to o
            // and does not replace it.
            PendingScene(s.hasPendingSceneLaunch, s.pendingSceneIndex, o);
            o["hasPendingSceneLaunch"] = s.hasPendingSceneLaunch;
            o["hasPendingSceneChange"] = s.hasPendingSceneChange;
            o["pendingSceneChainAuto"] = s.pendingSceneChainAuto;
            o["sceneRuntimeSerial"] = s.sceneRuntimeSerial;
            out = std::move(o);
            return true;
        }
        case 29: {
            const auto& s = *event.get_if<29>();
            json o = json::object();
            o["type"] = "sceneStateChanged";
            // Here the scene has the "current" keys alone, without the plain ones of sceneChanged,
            // and the chain's active step and paused flag are added.
            o["currentSceneIndex"] = s.currentSceneIndex;
            o["currentSceneId"] = SceneIdFromIndex(s.currentSceneIndex);
            PendingScene(s.hasPendingSceneLaunch, s.pendingSceneIndex, o);
            o["hasPendingSceneLaunch"] = s.hasPendingSceneLaunch;
            o["hasPendingSceneChange"] = s.hasPendingSceneChange;
            o["pendingSceneChainAuto"] = s.pendingSceneChainAuto;
            o["sceneRuntimeSerial"] = s.sceneRuntimeSerial;
            o["sceneChainActiveStep"] = s.sceneChainActiveStep;
            o["sceneChainCursor"] = s.sceneChainCursor;
            o["sceneChainPaused"] = s.sceneChainPaused;
            out = std::move(o);
            return true;
        }
        case 30:
            return SceneLayersJson(*event.get_if<30>(), out, song);
        case 31: {
            const auto& w = *event.get_if<31>();
            std::string ref = TrackIdOrMasterToRefString(song, w.trackId);
            // A warp state is of use only if it names its layer in full, so a missing track, scene
            // or layer drops the event, without a log line.
            if (ref.empty() || w.sceneIndex < 0 || w.layerId < 0) return false;
            json markers = json::array();
            for (const auto& m : w.markers) {
                markers.push_back(
                    json{{"sourceFrame", static_cast<int64_t>(m.sourceFrame)}, {"targetBeat", m.targetBeat}});
            }
            // The layer id is written as a string, "7" and not 7, so a reader comparing it with a
            // numeric id has to convert one of them.
            out = json{{"type", "layerWarpStateChanged"},
                       {"trackId", ref},
                       {"sceneId", SceneIdFromIndex(w.sceneIndex)},
                       {"layerId", std::to_string(w.layerId)},
                       {"enabled", w.enabled},
                       {"markers", std::move(markers)}};
            return true;
        }
        case 32: {
            const auto& c = *event.get_if<32>();
            std::string ref = TrackIdOrMasterToRefString(song, c.trackId);
            // Dropped silently, in contrast to the track state and the layer list, which can log
            // an unresolved track.
            if (ref.empty()) return false;
            out = json{{"type", "cellStopButtonChanged"},
                       {"trackId", ref},
                       {"sceneId", SceneIdFromIndex(c.sceneIndex)},
                       {"enabled", c.enabled}};
            return true;
        }
        case 33:
            return CoreAckJson(*event.get_if<33>(), out, song);
        case 13:
            return MidiRoutingJson(*event.get_if<13>(), out);
        // These four go to one helper, which works out again which alternative the event holds; a
        // label added here without a branch there would yield false.
        case 52:
        case 53:
        case 54:
        case 55:
            return MidiMapJson(event, out);
        default:
            // Not an error: alternatives without a case have no message from this converter. A
            // newly added alternative ends up here, without a warning, until it is given a case.
            return false;
    }
}
