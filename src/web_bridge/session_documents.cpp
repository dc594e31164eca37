// The "sessionInit" document. User-interface thread: the Song's recursive mutex is held only while
// the snapshot is copied; the JSON is written from the copy afterwards.
#include "web_bridge/session_documents.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "plugins/plugin_factory.h"
#include "song/song.h"
#include "tracks/scene.h"
#include "tracks/track.h"
#include "web_bridge/replies.h"
#include "web_bridge/ui_event_to_json.h"

using nlohmann::json;

namespace {

// The braces select the iterator-range constructor, since iterators do not convert to int32_t and
// so cannot form an element list. An empty input gives an empty vector.
std::vector<int32_t> ToInt32(const std::vector<int>& values) { return {values.begin(), values.end()}; }

// Encodes each wchar_t by itself as one to four bytes, chosen by the size of the value. For
// example, U+00E9 becomes C3 A9 and U+20AC becomes E2 82 AC.
std::string WideToUtf8(const std::wstring& text) {
    std::string out;
    for (wchar_t wc : text) {
        auto c = static_cast<uint32_t>(wc);
        // Values that UTF-8 cannot represent become U+FFFD, which the three-byte branch writes as
        // EF BF BD. The output is therefore valid UTF-8 and can be serialised as JSON text.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Limits an effect send to 0..1 for the page: 1.5 becomes 1.0 and -0.2 becomes 0.0. The finite
// test has to come first, because std::clamp would hand a NaN through and the JSON library writes
// NaN as null. An infinite value becomes 0.0, not 1.0.
double SendLevel(float v) {
    if (!std::isfinite(v)) return 0.0;
    return std::clamp(static_cast<double>(v), 0.0, 1.0);
}

}  // namespace

// Copies one track so that BuildTrackJson can work without touching it. A null track yields a
// snapshot with only the position set. The two track mutexes are taken one after the other, never
// nested, but CaptureSessionSnapshot calls this with song_mutex held; code that holds a track
// mutex must therefore not wait for song_mutex.
TrackSnapshot CaptureTrackSnapshot(const Track* track, int32_t position) {
    TrackSnapshot s;
    s.position = position;
    if (track == nullptr) return s;
    s.internalTrackId = track->id;
    s.name = track->get_name();
    s.quantizeMode = track->quantize_mode;
    s.contentType = track->content_type.load();
    s.midiOutputMode = track->midi_output_mode;
    {
        // Name and id are copied under one lock so that they describe the same device.
        std::lock_guard<std::mutex> lock(track->midi_input_mutex);
        s.midiInputDeviceName = track->midi_input_device_name;
        s.midiInputDeviceId = track->midi_input_device_id;
    }
    {
        std::lock_guard<std::mutex> lock(track->channel_mutex);
        s.inputChannels = ToInt32(track->input_channels);
        s.outputChannels = ToInt32(track->output_channels);
    }
    std::string target = track->get_output_target();
    // The pre-fade-listen target is shown to the page as the channel pair -2, -2 in place of the
    // stored output channels. This changes only the copy, and it has to follow the copy above or
    // it would be overwritten.
    if (target == "pfl") s.outputChannels = {-2, -2};
    s.outToMaster = track->get_output_target() == "master";
    s.volume = track->volume;
    s.gain = track->gain;
    s.pan = track->pan;
    s.mon = track->mon;
    s.feedback = track->feedback;
    s.muted = track->muted;
    s.solo = track->solo;
    s.armed = track->armed != 0;
    s.reverse = track->reverse;
    s.reverseSyncMode = track->reverse_sync_mode;
    s.monitorStyle = track->monitor_style;
    s.monitorAutoBehavior = track->monitor_auto_behavior;
    s.currentScene = track->current_scene;
    s.playLock = track->play_lock;
    s.autoSpread = track->autospread;
    s.layersRandomPanning = track->layers_random_panning;
    s.continuousOverdub = track->continuous_overdub;
    s.pfl = track->pfl;
    s.selected = track->selected;
    s.isRecordMonitor = track->is_record_monitor();
    s.rmStartWithMaster = track->rm_start_with_master;
    s.rmStartWithTransport = track->rm_start_with_transport;
    s.rmLinkStart = track->rm_link_start;
    s.rmMaxRecordSeconds = track->rm_max_record_seconds;
    s.rmCaptureWrittenFrames = track->rm_capture_written_frames;
    s.rmCaptureSampleRate = track->rm_capture_sample_rate;
    s.rmCaptureDroppedFrames = static_cast<uint32_t>(track->rm_capture_dropped_frames);
    s.rmCaptureIssueMask = static_cast<uint32_t>(track->rm_capture_issue_mask);
    s.cellStopButtons.reserve(track->scenes.size());
    // A missing scene still adds an entry, counted as enabled, so that position n of the list
    // keeps matching scene n.
    for (const Scene* scene : track->scenes)
        s.cellStopButtons.push_back(scene == nullptr || scene->StopButtonEnabled.load());
    // Mode and source are copied as stored. CaptureSessionSnapshot resolves them later, because
    // turning a source id into a reference needs the complete track list.
    s.internalInputMode = track->internal_input_mode;
    s.internalInputSourceTrackId = track->internal_input_source_track_id;
    s.internalInputTapPoint = track->internal_input_tap_point;
    for (int i = 0; i < 4; ++i) s.fx[static_cast<size_t>(i)] = track->fx_send[static_cast<size_t>(i)];
    s.fxPreMask = static_cast<uint32_t>(track->fx_pre_mask);
    for (int i = 0; i < 3; ++i) s.eq[static_cast<size_t>(i)] = track->eq_gain_db[static_cast<size_t>(i)];
    // A slot's name comes from the loaded plug-in, or else from the stored path. An empty slot
    // ends with an empty name and is not marked missing.
    for (size_t slot = 0; slot < kTrackPluginSlots; ++slot) {
        std::string name;
        if (const PluginFactory* factory = track->plugin_slots[slot];
            factory != nullptr && factory->hasPlugin()) {
            s.pluginBypassed[slot] = factory->isBypassed();
            // The shared_ptr keeps the plug-in alive while its name is read, even if the factory
            // lets go of it meanwhile.
            if (std::shared_ptr<IPlugin> plugin = factory->getPlugin()) name = WideToUtf8(plugin->getName());
        }
        std::string stored;
        // Reached when no loaded plug-in supplied a name. A stored path shows that the slot was in
        // use, so the path becomes the displayed name and the slot is flagged as missing.
        if (name.empty() && track->get_plugin_slot_path(static_cast<int>(slot), &stored) && !stored.empty()) {
            name = std::move(stored);
            s.pluginMissing[slot] = true;
        }
        s.devices[slot] = std::move(name);
    }
    return s;
}

// Gathers what the session document needs in one pass, so that the JSON can be written after the
// lock is released. A null song gives a default snapshot without tracks or scenes.
SessionSnapshot CaptureSessionSnapshot(Song* song) {
    SessionSnapshot snap;
    if (song == nullptr) return snap;
    snap.swingRatio = song->GlobalMidiSwingRatio;
    snap.swingResolution = song->GlobalMidiSwingResolution;
    snap.timeStretchEnabled = song->global_time_stretch;
    snap.transportEpoch = song->transportEpoch.load();

    // Held until the function returns, so the tracks, the scene rows and the scene state below
    // belong together. The mutex is recursive, so a caller that already holds it may call this.
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    snap.tracks.reserve(song->tracks.size());
    // Empty list entries are skipped, but the others keep their position in the song's list. With
    // a track, a gap and a track, the second snapshot has position 2 and becomes "t3", so an index
    // into snap.tracks must not be used as a position.
    for (size_t i = 0; i < song->tracks.size(); ++i) {
        if (song->tracks[i] != nullptr)
            snap.tracks.push_back(CaptureTrackSnapshot(song->tracks[i], static_cast<int32_t>(i)));
    }
    // The internal-input source reference is resolved against the same consistent track list.
    for (TrackSnapshot& t : snap.tracks) {
        // Reduces mode and stored id to one value: mode 1 keeps the source track's id, mode 2
        // gives -2, and other modes give -1. BuildTrackJson relies on this coding.
        int32_t source =
            t.internalInputMode == 1 ? t.internalInputSourceTrackId : (t.internalInputMode == 2 ? -2 : -1);
        t.internalInputSourceTrackId = source;
        if (source < 0) continue;
        // The first track with the id wins. If id 7 sits at position 2, the reference is "t3".
        // Without a match the reference stays empty and BuildTrackJson writes null.
        for (const TrackSnapshot& other : snap.tracks) {
            if (other.internalTrackId == source) {
                t.internalInputSourceRef = "t" + std::to_string(other.position + 1);
                break;
            }
        }
    }
    // A negative count is treated as zero; cast to size_t it would become a huge number and
    // reserve would throw.
    const int32_t scene_count = std::max(song->TotalScenes, 0);
    snap.sceneRows.reserve(static_cast<size_t>(scene_count));
    for (int32_t i = 0; i < scene_count; ++i) {
        // The name list may be shorter than the scene count. Scenes beyond its end get an empty
        // name.
        std::string name = static_cast<size_t>(i) < song->SceneNames.size()
                               ? song->SceneNames[static_cast<size_t>(i)]
                               : std::string();
        snap.sceneRows.push_back(SceneRowEntry{i, SceneIdFromIndex(i), std::move(name)});
    }
    SceneStateSnapshot& st = snap.sceneState;
    st.chainIds = song->sceneChainIds;
    st.chainEnabled = song->sceneChainEnabled;
    st.chainAutoEnabled = song->sceneChainAutoEnabled;
    st.chainPaused = song->sceneChainPaused;
    st.chainLoopEnabled = song->sceneChainLoopEnabled;
    st.chainRecordLoopEnabled = song->sceneChainRecordLoopEnabled;
    st.chainAutoMode = song->sceneChainAutoMode;
    st.chainCursor = song->sceneChainCursor;
    st.activeChainStep = song->sceneChainActiveStep;
    st.currentScene = song->currentScene;
    st.sceneRuntimeSerial = song->get_scene_state_generation();
    // The pending index and the auto flag mean something only when this returns true;
    // BuildSceneStateJson checks pendingLaunchFound before using either.
    st.pendingLaunchFound = song->get_pending_scene_launch(st.pendingSceneIndex, st.pendingChainAuto);
    return snap;
}

// Works on the copy alone and needs no lock. The "id" is built from the position, so it changes
// when tracks are reordered, while "internalTrackId" carries the track's own id.
json BuildTrackJson(const TrackSnapshot& t) {
    json o = json::object();
    o["id"] = "t" + std::to_string(t.position + 1);
    o["index"] = t.position;
    o["internalTrackId"] = t.internalTrackId;
    o["name"] = t.name;
    o["quantizeMode"] = t.quantizeMode;
    o["contentType"] = t.contentType;
    o["midiOutputMode"] = t.midiOutputMode;
    o["midiInputDeviceName"] = t.midiInputDeviceName;
    o["midiInputDeviceId"] = t.midiInputDeviceId;
    o["inputChannels"] = t.inputChannels;
    o["outputChannels"] = t.outputChannels;
    o["volume"] = static_cast<double>(t.volume);
    o["gain"] = static_cast<double>(t.gain);
    o["pan"] = static_cast<double>(t.pan);
    o["mon"] = static_cast<double>(t.mon);
    o["feedback"] = static_cast<double>(t.feedback);
    o["muted"] = t.muted;
    o["solo"] = t.solo;
    o["armed"] = t.armed;
    o["reverse"] = t.reverse;
    o["reverseSyncMode"] = t.reverseSyncMode;
    o["monitorStyle"] = t.monitorStyle;
    o["monitorAutoBehavior"] = t.monitorAutoBehavior;
    o["currentScene"] = t.currentScene;
    o["playLock"] = t.playLock;
    o["autoSpread"] = t.autoSpread;
    o["layersRandomPanning"] = t.layersRandomPanning;
    o["continuousOverdub"] = t.continuousOverdub;
    o["pfl"] = t.pfl;
    o["outToMaster"] = t.outToMaster;
    o["selected"] = t.selected;
    o["isRecordMonitor"] = t.isRecordMonitor;
    o["rmStartWithMaster"] = t.rmStartWithMaster;
    o["rmStartWithTransport"] = t.rmStartWithTransport;
    o["rmLinkStart"] = t.rmLinkStart;
    o["rmMaxRecordSeconds"] = t.rmMaxRecordSeconds;
    o["rmCaptureWrittenFrames"] = t.rmCaptureWrittenFrames;
    o["rmCaptureSampleRate"] = t.rmCaptureSampleRate;
    o["rmCaptureDroppedFrames"] = t.rmCaptureDroppedFrames;
    o["rmCaptureIssueMask"] = t.rmCaptureIssueMask;
    json stops = json::array();
    for (bool b : t.cellStopButtons) stops.push_back(b);
    o["cellStopButtons"] = std::move(stops);
    // The value has three forms: a reference such as "t3" for a track, the number -2, or null for
    // no source. A source id that matched no track also becomes null.
    if (t.internalInputSourceTrackId >= 0) {
        o["internalInputSourceTrackId"] =
            t.internalInputSourceRef.empty() ? json(nullptr) : json(t.internalInputSourceRef);
    } else if (t.internalInputSourceTrackId == -2) {
        o["internalInputSourceTrackId"] = -2;
    } else {
        o["internalInputSourceTrackId"] = nullptr;
    }
    o["internalInputTapPoint"] = t.internalInputTapPoint;
    o["fx"] = json::array({SendLevel(t.fx[0]), SendLevel(t.fx[1]), SendLevel(t.fx[2]), SendLevel(t.fx[3])});
    o["fxPreMask"] = t.fxPreMask;
    o["eq"] = json::array(
        {static_cast<double>(t.eq[0]), static_cast<double>(t.eq[1]), static_cast<double>(t.eq[2])});
    // The three arrays run in parallel: entry n of each describes plug-in slot n, so they have to
    // be filled together.
    json devices = json::array(), missing = json::array(), bypassed = json::array();
    for (size_t i = 0; i < t.devices.size(); ++i) {
        devices.push_back(t.devices[i]);
        missing.push_back(t.pluginMissing[i]);
        bypassed.push_back(t.pluginBypassed[i]);
    }
    o["devices"] = std::move(devices);
    o["pluginMissing"] = std::move(missing);
    o["pluginBypassed"] = std::move(bypassed);
    return o;
}

// Adds its keys to the given object without clearing it, which lets BuildSessionInitJson merge
// them into the top level. The argument must be an object or null, as the JSON library throws when
// a string key is used on another kind of value.
void BuildSceneStateJson(json& out, const SceneStateSnapshot& s) {
    out["sceneChainIds"] = BuildSceneChainArraysJson(s.chainIds);
    out["sceneChainEnabled"] = s.chainEnabled;
    out["sceneChainAutoEnabled"] = s.chainAutoEnabled;
    out["sceneChainPaused"] = s.chainPaused;
    out["sceneChainLoopEnabled"] = s.chainLoopEnabled;
    out["sceneChainRecordLoopEnabled"] = s.chainRecordLoopEnabled;
    out["sceneChainAutoMode"] = s.chainAutoMode;
    out["sceneChainCursor"] = s.chainCursor;
    out["sceneChainActiveStep"] = s.activeChainStep;
    out["currentScene"] = s.currentScene;
    out["currentSceneId"] = SceneIdFromIndex(s.currentScene);
    // Without a pending launch the page gets index -1, an empty id and false for the flags,
    // whatever the snapshot's other pending fields hold.
    out["pendingSceneIndex"] = s.pendingLaunchFound ? s.pendingSceneIndex : -1;
    out["pendingSceneId"] = (s.pendingLaunchFound && s.pendingSceneIndex >= 0)
                                ? SceneIdFromIndex(s.pendingSceneIndex)
                                : std::string();
    out["hasPendingSceneLaunch"] = s.pendingLaunchFound;
    // Relaunching the current scene is a launch but not a change: with scene 2 current, pending 2
    // gives true and false for the two flags, and pending 3 gives true for both.
    out["hasPendingSceneChange"] = s.pendingLaunchFound && s.pendingSceneIndex != s.currentScene;
    out["pendingSceneChainAuto"] = s.pendingLaunchFound && s.pendingChainAuto;
    out["sceneRuntimeSerial"] = s.sceneRuntimeSerial;
}

// Replaces whatever the caller's object held and returns that same object. With a null song the
// document is still complete enough to send, with empty "tracks" and "scenes" but no
// "projectSessionGeneration". "fullReset" is left out unless the caller passed a value.
json& BuildSessionInitJson(json& out, Song* song, std::optional<bool> full_reset) {
    SessionSnapshot snap = CaptureSessionSnapshot(song);
    out = json::object();
    out["type"] = "sessionInit";
    if (song != nullptr) out["projectSessionGeneration"] = song->projectSessionGeneration;
    if (full_reset.has_value()) out["fullReset"] = *full_reset;
    json tracks = json::array();
    for (const TrackSnapshot& t : snap.tracks) tracks.push_back(BuildTrackJson(t));
    out["tracks"] = std::move(tracks);
    json scenes = json::array();
    for (const SceneRowEntry& row : snap.sceneRows) {
        scenes.push_back(json{{"id", row.id}, {"index", row.index}, {"name", row.name}});
    }
    out["scenes"] = std::move(scenes);
    out["globalMidiSwingRatio"] = static_cast<double>(snap.swingRatio);
    out["globalMidiSwingResolution"] = snap.swingResolution;
    out["globalTimeStretchEnabled"] = snap.timeStretchEnabled;
    out["transportEpoch"] = snap.transportEpoch;
    // Maps the swing ratio to 0..1: 0.5 gives 0, 0.6 gives about 0.6, and two thirds or more gives
    // 1.
    out["globalMidiSwing"] = std::clamp((static_cast<double>(snap.swingRatio) - 0.5) * 6.0, 0.0, 1.0);
    BuildSceneStateJson(out, snap.sceneState);
    AttachUiBusStats(out);
    return out;
}

// Starting from an explicit array makes an empty chain come out as [] and not as null.
json BuildSceneChainArraysJson(const std::vector<std::string>& ids) {
    json a = json::array();
    for (const std::string& id : ids) a.push_back(id);
    return a;
}

// Reads the live chain instead of a snapshot, so the lock is held while the array is built. The
// result owns its strings and may be used after the lock is released.
json BuildSceneChainStepArrayJson(Song* song) {
    if (song == nullptr) return json::array();
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    return BuildSceneChainArraysJson(song->sceneChainIds);
}
