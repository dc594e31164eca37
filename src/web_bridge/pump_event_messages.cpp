// The messages the event pump builds itself for a few engine events, and the take list they refresh.
// User-interface thread. The Song's mutex is taken only to name tracks and to copy clip fields; peaks
// and the file test run outside it, the clip kept alive by its use counter.
#include "web_bridge/pump_event_messages.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "audio/audio_server.h"
#include "foundation/logging.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/track.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_song_lookup.h"
#include "web_bridge/session_refresh.h"
#include "web_bridge/song_request_lookup.h"

using nlohmann::json;

namespace {

// Both hooks start as empty std::function objects, and calling an empty one throws, so the code
// that runs them tests them first. They are plain globals without a lock: installing and running
// them must stay on the one user-interface thread.
MidiMapListSender g_midi_map_list_sender;
MidiLearnPumpStep g_midi_learn_pump_step;

// Turns a numeric track id into the page's name for it. The master is answered before the null
// test, so it can be named even without a Song. An empty result means the track cannot be named,
// and the callers differ on it: info messages leave the field out, slot and window messages are
// not sent, take replies carry the empty string.
std::string TrackRef(Song* song, int32_t track_id) {
    if (track_id == kMasterTrackRef) return "master";
    if (song == nullptr) return {};
    SongRequestLookup lookup(song);
    return TrackIdOrMasterToRefString(&lookup, track_id);
}

// Starts from json::array() so that a zero-length input gives [] and not null.
template <std::size_t N>
json BoolArray(const std::array<bool, N>& values) {
    json out = json::array();
    for (bool v : values) out.push_back(v);
    return out;
}

// Adds two parallel arrays to the message. No entry is skipped, so position i on the page is index
// i here: ids {7, 0} with params {{0.5, 1.0}, {0.0, 0.0}} become [7,0] and [[0.5,1.0],[0.0,0.0]].
// Leaving out unused entries would shift the later ones onto the wrong index.
template <typename ParamTable>
void AddEffectTables(json& message, const char* instance_key, const char* params_key,
                     const PluginSlotsChanged::InstanceIds& ids, const ParamTable& params) {
    json id_array = json::array();
    for (uint64_t id : ids) id_array.push_back(id);
    json param_array = json::array();
    for (const auto& slot : params) {
        json values = json::array();
        for (double v : slot) values.push_back(v);
        param_array.push_back(std::move(values));
    }
    message[instance_key] = std::move(id_array);
    message[params_key] = std::move(param_array);
}

}  // namespace

void PostClipsPoolStateToSpa(WebView* view, Song* song, const ClipsPoolState& state) {
    // A state built for generation 4 that arrives when the Song is at 5 stops here, before its
    // clip ids can be shown against another project.
    if (song == nullptr || state.projectSessionGeneration != song->projectSessionGeneration) return;
    // An explicit array, so an empty pool is sent as [] and not as null.
    json items = json::array();
    for (const ClipsPoolItem& item : state.items) {
        items.push_back(json{{"clipId", item.clipId},
                             {"name", item.name},
                             {"uses", item.uses},
                             {"keepInPool", item.keepInPool}});
    }
    // The message is a temporary, so the rvalue overload stamps it in place and no second copy of
    // the list is made.
    PostJsonToWebView(view, json{{"type", "clipsPoolState"},
                                 {"projectSessionGeneration", state.projectSessionGeneration},
                                 {"items", std::move(items)}});
}

void PostSessionHistoryStateToSpa(WebView* view, Song* song, const SessionHistoryState& state) {
    if (song == nullptr || state.sessionGeneration != song->projectSessionGeneration) return;
    // Used for both the undo and the redo list; order is kept, and each entry's `value` goes out
    // under the key "steps".
    auto entries = [](const std::vector<SessionHistoryEntry>& list) {
        json out = json::array();
        for (const SessionHistoryEntry& e : list) out.push_back(json{{"text", e.label}, {"steps", e.value}});
        return out;
    };
    PostJsonToWebView(view, json{{"type", "sessionHistoryState"},
                                 {"canUndo", state.canUndo},
                                 {"canRedo", state.canRedo},
                                 {"undoText", state.undoText},
                                 {"redoText", state.redoText},
                                 {"revision", state.revision},
                                 {"sessionGeneration", state.sessionGeneration},
                                 {"undoEntries", entries(state.undoEntries)},
                                 {"redoEntries", entries(state.redoEntries)}});
}

void PostInfoMessageToSpa(WebView* view, Song* song, const InfoMessage& message) {
    json out{{"type", "infoMessage"}, {"code", message.code}, {"text", message.text}};
    // The master is tested before the sign, so it is named whatever value its constant has. Any
    // other negative id means the message belongs to no track.
    if (message.trackId == kMasterTrackRef) {
        out["trackId"] = "master";
    } else if (message.trackId >= 0) {
        std::string ref = TrackRef(song, message.trackId);
        // A track that can no longer be named costs only the "trackId" field; the text still
        // reaches the page.
        if (!ref.empty()) out["trackId"] = std::move(ref);
    }
    PostJsonToWebView(view, out);
}

// Depends on nothing but its arguments: the caller resolves the track name and posts the result.
// `changedSlot` is passed on as it is, negative values included.
json BuildPluginSlotsChangedJson(const PluginSlotsChanged& s, const std::string& track_ref) {
    json names = json::array();
    for (const std::string& name : s.names) names.push_back(name);
    json message{{"type", "pluginSlotsChanged"},      {"trackId", track_ref},
                 {"occupied", BoolArray(s.occupied)}, {"missing", BoolArray(s.missing)},
                 {"bypassed", BoolArray(s.bypassed)}, {"names", std::move(names)},
                 {"changedSlot", s.changedSlot}};
    // Each call writes its own pair of keys. A key used twice would silently replace the earlier
    // table, since the helper assigns and does not append.
    AddEffectTables(message, "nativeFilterInstanceIds", "nativeFilterParameters", s.filterInstanceIds,
                    s.filterParams);
    AddEffectTables(message, "nativeReverbInstanceIds", "nativeReverbParameters", s.reverbInstanceIds,
                    s.reverbParams);
    AddEffectTables(message, "nativeDelayInstanceIds", "nativeDelayParameters", s.delayInstanceIds,
                    s.delayParams);
    AddEffectTables(message, "nativeEqInstanceIds", "nativeEqParameters", s.eqInstanceIds, s.eqParams);
    AddEffectTables(message, "nativePhaserInstanceIds", "nativePhaserParameters", s.phaserInstanceIds,
                    s.phaserParams);
    AddEffectTables(message, "nativeChorusInstanceIds", "nativeChorusParameters", s.chorusInstanceIds,
                    s.chorusParams);
    AddEffectTables(message, "nativeFlangerInstanceIds", "nativeFlangerParameters", s.flangerInstanceIds,
                    s.flangerParams);
    AddEffectTables(message, "nativeGainInstanceIds", "nativeGainParameters", s.gainInstanceIds,
                    s.gainParams);
    AddEffectTables(message, "nativeCompressorInstanceIds", "nativeCompressorParameters",
                    s.compressorInstanceIds, s.compressorParams);
    return message;
}

bool PostPluginSlotsChangedToSpa(WebView* view, Song* song, const PluginSlotsChanged& slots) {
    // A summary about one slot answers a request for that slot (a load that failed leaves the slot as
    // it was), so it is sent even when nothing in it changed.
    if (!PluginSlotsSnapshotChanged(slots) && slots.changedSlot < 0) return false;
    QV_LOG(2) << "[DIAG] WebViewSignal type=pluginSlotsChanged trackId=" << slots.trackId << std::endl;
    const std::string ref = TrackRef(song, slots.trackId);
    if (ref.empty()) {
        QV_LOG(3) << "[WV2][WARN] pluginSlotsChanged skipped unresolved trackNumericId=" << slots.trackId
                  << std::endl;
        return false;
    }
    PostJsonToWebView(view, BuildPluginSlotsChangedJson(slots, ref));
    return true;
}

void PostPluginWindowStateToSpa(WebView* view, Song* song, const PluginWindowState& state) {
    // Slots run from 0 to 31; anything else is dropped before the track lookup.
    if (state.slot < 0 || state.slot > 31) return;
    const std::string ref = TrackRef(song, state.trackId);
    if (ref.empty()) return;
    PostJsonToWebView(view, json{{"type", "pluginWindowState"},
                                 {"trackId", ref},
                                 {"slot", state.slot},
                                 {"open", state.open != 0}});
}

// The result is cleared first, so false always leaves an empty list. True with an empty list is a
// different answer: the track exists and has no takes. The mutex is recursive, so a caller that
// already holds it may call this.
bool CollectTrackTakeClipIds(Song* song, int32_t track_id, std::vector<int32_t>& out) {
    out.clear();
    if (song == nullptr) return false;
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    for (const Track* t : song->tracks) {
        if (t == nullptr || t->id != track_id) continue;
        // A stored list may repeat an id or hold negative ones: each take is listed once, in order.
        out.reserve(t->rm_take_clip_ids.size());
        // Stored ids {5, -1, 5, 2} give {5, 2}: the first occurrence sets the position.
        for (int32_t id : t->rm_take_clip_ids) {
            if (id >= 0 && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
        }
        return true;
    }
    return false;
}

// Works clip by clip in two phases: a short locked one that finds the clip, marks it in use and
// copies its fields, then an unlocked one for the slow work on those copies. The list is posted
// even when no clip was found, so the page can empty its view.
void BuildClipRmTakesListJson(WebView* view, Song* song, const std::vector<int32_t>& clip_ids,
                              const std::string& track_ref) {
    if (view == nullptr || song == nullptr) return;
    json takes = json::array();
    for (int32_t clip_id : clip_ids) {
        AudioClip* clip = nullptr;
        int32_t channels = 0;
        int32_t length = 0;
        double rate = 0.0;
        std::string name, stem, path;
        {
            // Lookup and add_use() must share one lock; released between them, the clip could go
            // away before it is counted. An unknown id leaves before add_use(), so there is
            // nothing to give back.
            std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
            clip = song->find_audio_clip(clip_id);
            if (clip == nullptr) continue;
            clip->add_use();
            channels = clip->channels;
            length = clip->length;
            rate = clip->sample_rate;
            name = clip->name;
            stem = clip->stem;
            path = clip->full_path;
        }
        // Gives the use back at the end of each loop pass, and also when the peak or JSON work
        // below throws. It must stay in the loop body, after the clip is known to be non-null.
        struct UseRelease {
            AudioClip* clip;
            ~UseRelease() { clip->release_use(); }
        } release{clip};

        std::vector<float> peaks_l, peaks_r;
        // The test also protects the cast: a negative length would turn into a huge unsigned frame
        // count. Without the call "peaksL" is an empty array.
        if (length >= 1) clip->compute_peaks(256, 0, static_cast<uint64_t>(length), peaks_l, peaks_r);
        // An unreadable entry counts as missing: the list must still reach the page.
        std::error_code ec;
        // The error_code overload returns false on failure where the other one would throw and
        // lose the whole list.
        const bool on_disk = !path.empty() && std::filesystem::exists(std::filesystem::path(path), ec);
        json take{{"clipId", clip_id},
                  {"name", name},
                  {"sampleRate", rate},
                  {"channels", channels},
                  {"totalFrames", static_cast<uint64_t>(length < 1 ? 0 : length)},
                  {"sourceFileName", stem},
                  {"hasFileOnDisk", on_disk},
                  {"peaksL", peaks_l}};
        // "peaksR" is left out, not sent empty, when there is no right-hand data.
        if (!peaks_r.empty()) take["peaksR"] = peaks_r;
        takes.push_back(std::move(take));
    }
    PostJsonToWebView(view,
                      json{{"type", "rmTakesList"}, {"trackId", track_ref}, {"takes", std::move(takes)}});
}

// The refreshed list goes out before the reply, so the page has the current takes when the answer
// arrives. `ok` is not consulted for the list: a failed deletion refreshes it too.
void HandleRmTakeDeleteResult(WebView* view, Song* song, const RmTakeDeleteResult& result) {
    const std::string ref = TrackRef(song, result.trackId);
    // The engine's current Song is preferred over the one passed in. This shared_ptr has to
    // outlive `lookup_song`, a raw pointer into it, so keep it for the whole function.
    std::shared_ptr<Song> engine_song = AudioServer::instance()->getSong();
    Song* lookup_song = engine_song ? engine_song.get() : song;
    std::vector<int32_t> ids;
    // A track that is gone skips only the list; the reply below is still sent.
    if (CollectTrackTakeClipIds(lookup_song, result.trackId, ids)) {
        BuildClipRmTakesListJson(view, lookup_song, ids, ref);
    }
    // Quiet suppresses the reply alone, after the list has been posted.
    if (result.quiet) return;
    json reply{{"ok", result.ok},
               {"trackId", ref},
               {"clipId", result.clipId},
               {"deletedFromPool", result.deletedFromPool},
               {"deletedFromDisk", result.deletedFromDisk}};
    if (!result.error.empty()) reply["error"] = result.error;
    SendAckToWebView(view, "rmTakeDelete", std::move(reply));
}

void HandleRmTakePromoteResult(WebView* view, Song* song, const RmTakePromoteResult& result) {
    // Scene references count from one: index 0 becomes "sc1", index 3 "sc4". Tracks that cannot be
    // named go out as empty strings.
    json reply{{"ok", result.ok},
               {"trackId", TrackRef(song, result.trackId)},
               {"targetTrackId", TrackRef(song, result.targetTrackId)},
               {"clipId", result.clipId},
               {"targetSceneId", "sc" + std::to_string(result.targetSceneIndex + 1)}};
    // The layer id is sent as a string, 2 as "2"; a negative one means no layer and the key is
    // absent.
    if (result.layerId >= 0) reply["layerId"] = std::to_string(result.layerId);
    if (!result.error.empty()) reply["error"] = result.error;
    SendAckToWebView(view, "rmTakePromoteToCell", std::move(reply));
}

// Both reasons to drop the event are checked before the pause, so a refresh that leads to nothing
// does not interrupt the engine.
void HandleMidiMapListRefresh(WebView* view, Song* song, const MidiMapListChanged& event) {
    if (song == nullptr || event.projectSessionGeneration != song->projectSessionGeneration) return;
    if (!g_midi_map_list_sender) {
        QV_LOG(3) << "[WV2] midiMapAllList refresh dropped (no MIDI map list sender)" << std::endl;
        return;
    }
    // The mapping list is read while the engine cannot evaluate mappings.
    AudioPauseScope pause(true);
    // Must run while `pause` is in scope; it lasts until the function returns.
    g_midi_map_list_sender(view, song);
}

// Replaces any earlier sender; passing an empty function uninstalls it, and refreshes are dropped
// again.
void SetMidiMapListSender(MidiMapListSender sender) { g_midi_map_list_sender = std::move(sender); }

void SetMidiLearnPumpStep(MidiLearnPumpStep step) { g_midi_learn_pump_step = std::move(step); }

// Without an installed step or without a Song this does nothing, so the pump can call it on every
// run, and the step may rely on a non-null Song.
void RunMidiLearnPumpStep(WebView* view, Song* song) {
    if (g_midi_learn_pump_step && song != nullptr) g_midi_learn_pump_step(view, song);
}
