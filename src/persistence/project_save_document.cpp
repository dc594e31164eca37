// Gathering the project document from the session while the save barrier holds the engine: the root
// values, the master bus, the used clips as audio assets, the tracks with their slots, cells and
// layers, and the MIDI map. Plug-in slot entries and mappings a load kept as read are written back
// unchanged. Runs on the saving thread under the barrier; touches no file.
#include "persistence/project_save_document.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "audio/master.h"
#include "foundation/audio_config.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "persistence/midi_map_document.h"
#include "persistence/plugin_slot_snapshot.h"
#include "persistence/project_document.h"
#include "plugins/plugin_factory.h"
#include "song/midi_mapping.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/metro.h"
#include "tracks/midi_clip.h"
#include "tracks/scene.h"
#include "tracks/track.h"

using nlohmann::json;

namespace {

// A number the document can hold: a NaN or infinite value would be written as null, which no reader
// takes for a number.
double Num(double value) { return std::isfinite(value) ? value : 0.0; }

// Takes each wide character as one code number and picks one to four bytes by its size. For
// example 0xE9 falls in the two-byte range: 0xC0 | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9.
std::string WideToUtf8(const std::wstring& text) {
    std::string out;
    for (wchar_t wc : text) {
        const uint32_t c = static_cast<uint32_t>(wc);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Parses with exceptions turned off: empty or malformed text gives a null value, which the
// caller's is_array test then treats as having no kept entries, so bad kept text does not stop a
// save.
json ParseKept(const std::string& text) {
    if (text.empty()) return json();
    json value = json::parse(text, nullptr, false);
    return value.is_discarded() ? json() : value;
}

// A kept entry's state file stays in use: it is never retired by this save. When the project moves
// to another folder the file is copied into the new files folder under this save's name, so the new
// project does not point at a file of the old one.
void CarryKeptStateFile(json& entry, int slot, int track_id, ProjectSaveWork& work) {
    // The caller must have checked that "SnapshotPath" is a string; get would throw on another
    // type.
    const std::string name = entry["SnapshotPath"].get<std::string>();
    // No copy is made when there is no earlier folder, when the folder stays the same, or when the
    // name is not a bare file name. The entry then stays as read, and its name still joins the
    // names in use.
    if (work.previousFilesFolder.empty() || work.previousFilesFolder == work.filesFolder ||
        !IsBareProjectFileName(name)) {
        work.stateNames.insert(name);
        return;
    }
    std::ifstream in(std::filesystem::path(work.previousFilesFolder) / name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Reading through rdbuf leaves the state of `in` as it was, so this catches a file that did
    // not open: failbit without eofbit. That costs only a warning; the entry keeps its old name
    // and the save goes on.
    if (!in.good() && !in.eof()) {
        QV_LOG(1) << "[DIAG] ProjectSaveWarning code=kept_state_file_unreadable path=" << name << std::endl;
        work.stateNames.insert(name);
        return;
    }
    // A negative track id means the master. With token T, slot 2 of track 5 becomes
    // "Track_5_VstSlot_2_qv_T.fxb", and slot 2 of the master "Master_VstSlot_2_qv_T.fxb".
    const std::string base = track_id < 0
                                 ? "Master_VstSlot_" + std::to_string(slot)
                                 : "Track_" + std::to_string(track_id) + "_VstSlot_" + std::to_string(slot);
    const std::string copied = base + "_qv_" + work.token + ".fxb";
    StagedStateFile file;
    file.path = (std::filesystem::path(work.filesFolder) / copied).string();
    file.bytes = bytes.str();
    // The path has to be recorded before `file` is moved from on the next line. Nothing is written
    // to disk here; the bytes only join the staged state files.
    work.createdFiles.push_back(file.path);
    work.stateFiles.push_back(std::move(file));
    work.stateNames.insert(copied);
    entry["SnapshotPath"] = copied;
}

// The slot entries of one holder list: the live plug-ins with their captured states, and the entries
// a load kept as read for slots that hold none (`keep_entry`, when given, says which of those still
// stand: a track's slot keeps its entry while it shows the placeholder). False: a slot whose plug-in
// reports no path or whose state cannot be captured; the save fails.
bool GatherSlots(const std::function<PluginFactory*(int)>& slot_at, int slot_count,
                 const std::string& kept_text, const char* scope, int track_id, ProjectSaveWork& work,
                 json& out, const std::function<bool(int)>& keep_entry = {}) {
    json entries = json::array();
    // Marks the slots whose live plug-in produced an entry. The second pass uses it to drop a kept
    // entry for the same slot, so a live plug-in wins over what the load kept.
    std::vector<bool> live(static_cast<size_t>(slot_count), false);
    std::vector<std::pair<int, json>> ordered;
    for (int slot = 0; slot < slot_count; ++slot) {
        PluginFactory* holder = slot_at(slot);
        // A slot without a holder, or whose holder has no plug-in, leaves its live mark false, so
        // a kept entry for that slot can still be written.
        if (holder == nullptr) continue;
        const std::shared_ptr<IPlugin> plugin = holder->getPlugin();
        if (plugin == nullptr) {
            if (track_id >= 0)
                QV_LOG(3) << "Warning: Null plugin encountered in vstPluginsChain at slot " << slot
                          << std::endl;
            continue;
        }
        const std::string path = WideToUtf8(plugin->getPath());
        if (path.empty()) {
            if (track_id < 0)
                QV_LOG(1) << "[DIAG] ProjectSaveError code=plugin_uninitialized scope=" << scope
                          << " slot=" << slot << std::endl;
            else
                QV_LOG(1) << "[DIAG] ProjectSaveError code=plugin_uninitialized scope=" << scope
                          << " trackId=" << track_id << " slot=" << slot << std::endl;
            return false;
        }
        json entry{{"Bypassed", holder->isBypassed()}, {"Id", slot}, {"Path", path}};
        PluginSlotSnapshotInput in;
        in.plugin = plugin;
        in.pluginPath = path;
        in.master = track_id < 0;
        in.trackId = track_id;
        in.slot = slot;
        // The base name carries no save token here, unlike the names given to copied kept files:
        // slot 2 of track 5 gives "Track_5_VstSlot_2.fxb".
        in.baseName = in.master ? "Master_VstSlot_" + std::to_string(slot) + ".fxb"
                                : "Track_" + std::to_string(track_id) + "_VstSlot_" + std::to_string(slot) + ".fxb";
        if (!CapturePluginSlotSnapshot(in, work, entry)) return false;
        // Set only after the capture succeeded; a failed capture has already ended the whole
        // gathering with false.
        live[static_cast<size_t>(slot)] = true;
        ordered.emplace_back(slot, std::move(entry));
    }
    const json kept = ParseKept(kept_text);
    if (kept.is_array()) {
        for (const json& entry : kept) {
            // An entry without an integer "Id" gets slot -1. No live plug-in can displace it, and
            // if it stands it sorts ahead of the numbered slots.
            int slot = -1;
            if (entry.is_object() && entry.contains("Id") && entry["Id"].is_number_integer())
                slot = entry["Id"].get<int>();
            // The range test must come before the index into `live`, because a kept entry may name
            // a slot beyond slot_count. Such an entry is not dropped here.
            if (slot >= 0 && slot < slot_count && live[static_cast<size_t>(slot)]) continue;
            if (keep_entry && !keep_entry(slot)) continue;
            json kept_entry = entry;
            // Only an entry that names a state file needs carrying; the others go out exactly as
            // they were read. The work is done on a copy because `kept` is constant.
            if (entry.is_object() && entry.contains("SnapshotPath") && entry["SnapshotPath"].is_string())
                CarryKeptStateFile(kept_entry, slot, track_id, work);
            ordered.emplace_back(slot, std::move(kept_entry));
        }
    }
    // Live entries were added first and kept ones after, so sorting restores slot order: live 0
    // and 3 with kept 1 come out as 0, 1, 3. Being stable, it leaves entries with equal slots in
    // the order they were added.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [slot, entry] : ordered) entries.push_back(std::move(entry));
    // The key is left out altogether when there are no entries, rather than written as an empty
    // array.
    if (!entries.empty()) out["VSTPlugins"] = std::move(entries);
    return true;
}

// A clip whose file could not be read names the same file again; there are no samples to copy. In
// another folder the bare name would point into the new files folder, so the file's own place goes
// along. The name stays among the files in use: should the file turn up, no cleanup deletes it.
json MissingClipEntry(const AudioClip& clip, ProjectSaveWork& work) {
    json entry{
        {"Filename", clip.file_name}, {"Id", clip.id}, {"KeepInPool", clip.KeepInPool}, {"Name", clip.name}};
    // Normalising works on the text alone and needs no file on disk, which matters since this one
    // could not be read. It makes "a/./b" and "a/b" compare as the same folder.
    const std::filesystem::path source = std::filesystem::path(clip.full_path).lexically_normal();
    if (source.parent_path() != std::filesystem::path(work.filesFolder).lexically_normal())
        entry["SourcePath"] = source.string();
    work.stateNames.insert(clip.file_name);
    return entry;
}

json IntArray(const std::vector<int>& values) {
    // Starts as an explicit array so that an empty list is written as [] and not as null, which a
    // default json value would give.
    json out = json::array();
    for (int v : values) out.push_back(v);
    return out;
}

// A take that captured no frame (no input device, or stopped at once) leaves a clip without samples:
// there is no file to write for it, and naming one would fail every later save. A missing clip keeps
// its file reference, so it counts.
bool ClipHoldsAudio(const AudioClip& clip) { return clip.missing || !clip.samples.empty(); }

// The layer rule: which slots of a cell are written.
bool LayerIsWritten(const Song& song, const Track& track, const Layer& layer) {
    if (layer.free) return false;
    // A take still recording has its audio in the capture blocks, not yet in its clip, and its length
    // is fixed only when it ends: saved now it would be an empty or cut layer. The take's end marks
    // the session changed again, so the next save carries it.
    if (layer.recording) return false;
    // A layer is dropped once repeated feedback has made it inaudible. With feedback 0.5, a
    // counter of 13 gives about 0.00012 and is kept, while 14 gives about 0.00006 and is not. A
    // counter of 0 gives 1 whatever the feedback. The negated comparison also drops a NaN gain. A
    // layer without a clip skips this test.
    if (layer.clip != nullptr) {
        if (!ClipHoldsAudio(*layer.clip)) return false;
        const double gain =
            std::pow(static_cast<double>(track.feedback), static_cast<double>(layer.FeedbackCounter));
        if (!(gain > 0.0001)) return false;
    }
    // In this mode the session's policy decides as well: 2 writes no layer, 1 writes one only when
    // the track's feedback reaches the threshold, and other values add no condition. The small
    // addend absorbs rounding, so a feedback of 0.8999999 still meets a threshold of 90 percent.
    if (track.quantize_mode == 3) {
        const int32_t policy = song.get_q_random_layer_save_policy();
        if (policy == 2) return false;
        if (policy == 1 && !(static_cast<double>(track.feedback) + 0.000001 >=
                             song.get_q_random_layer_save_feedback_threshold_percent() / 100.0))
            return false;
    }
    // On a MIDI track a layer needs a MIDI clip with a length or at least one event. A clip that
    // has a length but no notes is still written, as a silent loop.
    if (track.content_type.load() == kTrackMidi) {
        if (layer.midiClip == nullptr) return false;
        std::vector<MidiEvent> events;
        int32_t length = 0;
        layer.midiClip->get_notes(events, length);
        if (length == 0 && events.empty()) return false;
    }
    return true;
}

// Builds the JSON of one layer that LayerIsWritten has accepted; it does not repeat that check.
// Floating-point values go through Num so that a NaN or infinity becomes 0 instead of null.
json LayerObject(const Layer& layer) {
    json o;
    o["AllowMidiNoteTailsAcrossLoop"] = layer.AllowMidiNoteTailsAcrossLoop != 0;
    // -1 stands for a layer without an audio clip, as on a layer that holds only MIDI.
    o["ClipId"] = layer.clip != nullptr ? layer.clip->id : -1;
    o["EndPoint"] = Num(layer.EndPoint);
    o["FadeIn"] = layer.FadeIn;
    o["FadeOut"] = layer.FadeOut;
    o["FeedbackCounter"] = Num(layer.FeedbackCounter);
    o["Gain"] = Num(layer.Gain);
    o["Id"] = layer.Id;
    if (layer.midiClip != nullptr) {
        std::vector<MidiEvent> events;
        int32_t length = 0;
        layer.midiClip->get_notes(events, length);
        // The same emptiness test as in LayerIsWritten, needed again because that one applies only
        // to MIDI tracks: a layer of another track may carry an empty MIDI clip, and then gets no
        // "Midi" key.
        if (length != 0 || !events.empty()) {
            json list = json::array();
            for (const MidiEvent& e : events)
                list.push_back(json{{"data1", e.data1},
                                    {"data2", e.data2},
                                    {"sampleOffset", e.sampleOffset},
                                    {"status", e.status}});
            // The length is raised to 0 before the unsigned conversion; a length of -1 would
            // otherwise be written as 4294967295.
            o["Midi"] = json{{"Events", std::move(list)},
                             {"LengthSamples", static_cast<uint32_t>(std::max(length, 0))}};
        }
    }
    o["MidiTailOverlapMode"] = layer.MidiTailOverlapMode;
    o["Mute"] = layer.Mute != 0;
    o["OriginalBars"] = Num(layer.OriginalBars);
    o["OriginalBpm"] = Num(layer.OriginalBpm);
    o["Pan"] = Num(layer.Pan);
    o["PlayMode"] = layer.PlayMode;
    o["PlayStart"] = Num(layer.PlayStart);
    o["PlaybackBars"] = Num(layer.PlaybackBars.load());
    o["PlaybackBpm"] = Num(layer.PlaybackBpm);
    o["Reverse"] = layer.Reverse != 0;
    o["ReverseSyncMode"] = layer.ReverseSyncMode.load();
    o["Solo"] = layer.Solo != 0;
    o["StartMode"] = layer.StartMode.load();
    o["StartPoint"] = Num(layer.StartPoint);
    o["TimeStretchEnabled"] = layer.TimeStretchEnabled != 0;
    o["TuneSemitones"] = Num(layer.TuneSemitones);
    o["UseSelection"] = layer.UseSelection != 0;
    o["Volume"] = Num(layer.Volume);
    // While the clip is missing, the warp switch and the markers both come from the layer's
    // MissingClip fields. One flag chooses both, so that the switch and the markers written belong
    // together.
    const bool clipMissing = layer.clip != nullptr && layer.clip->missing;
    o["WarpEnabled"] = (clipMissing ? layer.MissingClipWarpEnabled : layer.WarpEnabled) != 0;
    json markers = json::array();
    for (const WarpMarker& m : clipMissing ? layer.MissingClipWarpMarkers : layer.WarpMarkers)
        markers.push_back(json{{"SourceFrame", m.SourceFrame}, {"TargetBeat", Num(m.TargetBeat)}});
    o["WarpMarkers"] = std::move(markers);
    o["WaveformViewCenter"] = Num(layer.WaveformViewCenter);
    o["WaveformZoomX"] = Num(layer.WaveformZoomX);
    return o;
}

// True when the track plays, or is set to resume, a scene other than the session's current one,
// and its cell in the current row exists with the stop button off. For example, a playing track on
// scene 1 while the session is at 3 gives true if cell 3 has no stop button. A play-locked track
// gives false.
bool ResumeSourceScene(const Song& song, const Track& track) {
    if (track.play_lock) return false;
    if (!track.playing && !track.resume_source_scene_on_play) return false;
    const int32_t row = song.currentScene;
    if (row == track.current_scene || row < 0 || row >= static_cast<int32_t>(track.scenes.size()))
        return false;
    const Scene* cell = track.scenes[static_cast<size_t>(row)];
    return cell != nullptr && !cell->StopButtonEnabled.load();
}

}  // namespace

// Fills work.document in a fixed order: root values, master, clips, tracks, MIDI map. It returns
// false at the first failure, leaving the document and the lists in `work` partly filled, so the
// document may be used only after true.
bool GatherProjectDocument(Song& song, ProjectSaveWork& work) {
    json& d = work.document;
    d = json::object();
    // Counts only tracks that are not return tracks, while "AudioTracks" below lists both kinds.
    // With 6 ordinary and 4 return tracks, "TotalTracks" is 6 and the array has 10 entries.
    int32_t ordinary = 0;
    for (const Track* t : song.tracks)
        if (t != nullptr && !t->is_return_track()) ++ordinary;
    d["TotalTracks"] = ordinary;
    // The clamped count is for sizing the lists below, where a negative number would convert to a
    // huge size; "TotalScenes" itself is written as it stands.
    const int32_t scenes = std::max(song.TotalScenes, 0);
    d["TotalScenes"] = song.TotalScenes;
    {
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        // This changes the session itself, not just the document, hence the lock. With 3 scenes
        // and the names "Intro" and "", the session ends up with "Intro", "Scene 2" and "Scene 3".
        song.SceneNames.resize(static_cast<size_t>(scenes));
        for (size_t i = 0; i < song.SceneNames.size(); ++i)
            if (song.SceneNames[i].empty()) song.SceneNames[i] = "Scene " + std::to_string(i + 1);
        d["SceneNames"] = song.SceneNames;
    }
    const std::vector<std::string> chain = song.get_scene_chain_ids();
    json chainIds = json::array();
    for (const std::string& id : chain) {
        std::string canonical;
        // Ids that cannot be normalised for the current scene count are left out, so the written
        // chain may be shorter than the session's.
        if (NormalizeSceneId(id, song.TotalScenes, canonical)) chainIds.push_back(canonical);
    }
    d["sceneChainIds"] = std::move(chainIds);
    {
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        // Copies are resized, so the session's own lists stay as they are. Scenes without a
        // reference get -1, and entries beyond the scene count are cut.
        std::vector<int32_t> bars = song.sceneChainCycleBarsReference;
        std::vector<int32_t> beats = song.sceneChainCycleBeatsReference;
        bars.resize(static_cast<size_t>(scenes), -1);
        beats.resize(static_cast<size_t>(scenes), -1);
        d["sceneChainCycleBarsReference"] = bars;
        d["sceneChainCycleBeatsReference"] = beats;
    }
    d["sceneChainEnabled"] = song.is_scene_chain_enabled();
    d["sceneChainAutoEnabled"] = song.is_scene_chain_auto_enabled();
    d["sceneChainLoopEnabled"] = song.is_scene_chain_loop_enabled();
    d["sceneChainRecordLoopEnabled"] = song.is_scene_chain_record_loop_enabled();
    d["sceneChainAutoMode"] = song.get_scene_chain_auto_mode();
    // Counted from the written ids and not from `chain`, so that the cursor fits the document:
    // with 4 ids of which one was dropped, a cursor of 3 becomes 2.
    const int32_t steps = static_cast<int32_t>(d["sceneChainIds"].size());
    // The empty chain is handled first because std::clamp with an upper bound of -1 below its
    // lower bound of 0 is undefined. The next line avoids the same with std::max.
    d["sceneChainCursor"] = steps == 0 ? 0 : std::clamp(song.get_scene_chain_cursor(), 0, steps - 1);
    d["currentScene"] = std::clamp(song.currentScene, 0, std::max(scenes - 1, 0));
    d["MetroSpeedRatio"] = Num(song.metro != nullptr ? song.metro->speed_ratio : 1.0f);
    d["MetroBPM"] = Num(song.get_bpm());
    d["GlobalMidiSwingRatio"] = Num(song.get_global_midi_swing_ratio());
    d["GlobalMidiSwing"] = Num(song.get_global_midi_swing());
    d["GlobalMidiSwingResolution"] = song.get_global_midi_swing_resolution();
    d["SongName"] = song.SongName;
    d["SelectedTrackId"] = song.get_selected_track_id();
    d["QRandomLayerSavePolicy"] = song.get_q_random_layer_save_policy();
    d["QRandomLayerSaveFeedbackThresholdPercent"] = song.get_q_random_layer_save_feedback_threshold_percent();

    json master = json::object();
    if (song.master != nullptr) {
        Master& m = *song.master;
        master["Volume"] = Num(m.get_volume());
        master["AudioOutputChannels"] = m.get_output_channels();
        master["SoftLimiterEnabled"] = m.get_soft_limiter_enabled();
        master["SoftLimiterThreshold"] = Num(m.get_soft_limiter_threshold());
        master["SoftLimiterCeiling"] = Num(m.get_soft_limiter_ceiling());
        json levels = json::array();
        for (int i = 0; i < 4; ++i) levels.push_back(Num(m.get_return_level(i)));
        master["ReturnLevels"] = std::move(levels);
        QV_LOG(3) << "Procesando plugins VST..." << std::endl;
        // The negative id -2 marks the master for GatherSlots. No keep_entry is given, so a kept
        // entry stays unless a live plug-in holds its slot.
        if (!GatherSlots([&m](int slot) { return m.get_slot(slot); }, kMasterPluginSlots,
                         song.kept_master_plugin_slots, "master", -2, work, master))
            return false;
    }
    d["Master"] = std::move(master);

    // Used clips: those a written layer plays, those a take list names, and those kept in the pool.
    QV_LOG(3) << "Procesando clips de audio..." << std::endl;
    // Holds ids, not pointers, and only filters the pool below: an id in a take list that matches
    // no pool clip adds nothing to the clips.
    std::unordered_set<int32_t> used;
    for (const Track* t : song.tracks) {
        if (t == nullptr) continue;
        for (int id : t->rm_take_clip_ids)
            if (id >= 0) used.insert(id);
        for (const Scene* cell : t->scenes) {
            if (cell == nullptr) continue;
            for (const Layer* layer : cell->layers)
                if (layer != nullptr && layer->clip != nullptr && LayerIsWritten(song, *t, *layer))
                    used.insert(layer->clip->id);
        }
    }
    const auto written = [&used](const AudioClip* clip) {
        // Both passes over the pool use this test, so the size counted is that of the clips
        // written. A clip without audio is refused even if it is named by a take list or kept in
        // the pool.
        return clip != nullptr && ClipHoldsAudio(*clip) && (used.count(clip->id) || clip->KeepInPool);
    };
    // The total is settled before the first clip is handled, at 4 bytes per sample: 1,000,000
    // samples count as 4,000,000 bytes. Once it exceeds the budget, every clip with samples is
    // written at once, not just those past the limit.
    uint64_t bytes = 0;
    work.withinBudget = true;
    for (const AudioClip* clip : song.audio_clip_pool) {
        if (!written(clip)) continue;
        bytes += static_cast<uint64_t>(clip->samples.size()) * 4u;
        if (bytes > kProjectSaveMemoryBudgetBytes) work.withinBudget = false;
    }
    json clips = json::array();
    size_t missingKept = 0;
    const int format = GetPreferencesSnapshot().internalAudioSaveFormat == 1 ? 1 : 0;
    for (const AudioClip* clip : song.audio_clip_pool) {
        if (!written(clip)) continue;
        // Handled before the audio configuration is asked for, since a missing clip has no file to
        // write and needs no sample rate.
        if (clip->missing) {
            clips.push_back(MissingClipEntry(*clip, work));
            ++missingKept;
            continue;
        }
        if (song.audio_config == nullptr) {
            QV_LOG(1) << "[DIAG] ProjectSaveError code=audio_config_missing" << std::endl;
            return false;
        }
        ProjectAudioAsset asset;
        asset.clipId = clip->id;
        asset.channels = clip->channels;
        asset.name = clip->name;
        asset.keepInPool = clip->KeepInPool;
        asset.sampleRate = static_cast<int>(song.audio_config->getSampleRate());
        asset.wavFormat = format;
        const std::string name = std::to_string(clip->id) + "_qv_" + work.token + ".wav";
        asset.path = (std::filesystem::path(song.audio_folder_path) / name).string();
        std::error_code ec;
        // Two pool clips with the same id would yield the same name, and a file already on disk
        // would be overwritten; either fails the save. An error while asking the disk counts as
        // not existing.
        if (work.assetNames.count(name) || std::filesystem::exists(asset.path, ec)) {
            QV_LOG(1) << "[DIAG] ProjectSaveError code=duplicate_or_existing_audio_asset path=" << asset.path
                      << std::endl;
            return false;
        }
        work.assetNames.insert(name);
        // Recorded before any attempt to write, so that the list also names a file whose writing
        // failed halfway. The document gets the bare name, not this path.
        work.createdFiles.push_back(asset.path);
        clips.push_back(json{
            {"Filename", name}, {"Id", clip->id}, {"KeepInPool", clip->KeepInPool}, {"Name", clip->name}});
        // Within the budget the samples wait in work.assets for a later write. Otherwise each
        // asset goes to writeAssetNow inside the loop and is not kept, so only one is held at a
        // time, and its name joins writtenAssetNames only after success.
        if (work.withinBudget) {
            asset.samples = clip->samples;
            work.assets.push_back(std::move(asset));
        } else {
            asset.samples = clip->samples;
            if (!work.writeAssetNow(asset)) {
                QV_LOG(1) << "[DIAG] ProjectSaveError code=audio_write_failed path=" << asset.path
                          << std::endl;
                return false;
            }
            work.writtenAssetNames.insert(name);
        }
    }
    if (missingKept > 0) QV_LOG(1) << "[DIAG] ProjectSaveMissingClipsKept count=" << missingKept << std::endl;
    if (!clips.empty()) d["AudioClips"] = std::move(clips);

    QV_LOG(3) << "Procesando pistas de audio..." << std::endl;
    json tracks = json::array();
    for (const Track* tp : song.tracks) {
        if (tp == nullptr) continue;
        const Track& t = *tp;
        json o;
        o["Armed"] = t.armed != 0;
        std::vector<int> inputs, outputs;
        t.get_audio_io_channels(inputs, outputs);
        // Without input channels the key is left out, whereas the output key is always written: as
        // the text "master" or "pfl", or else as a channel array that may be empty.
        if (!inputs.empty()) o["AudioInputChannels"] = IntArray(inputs);
        const std::string target = t.get_output_target();
        if (target == "master" || target == "pfl")
            o["AudioOutputChannels"] = target;
        else
            o["AudioOutputChannels"] = IntArray(outputs);
        o["AutoSpread"] = t.autospread;
        o["ContentType"] = t.content_type.load();
        o["CurrentSceneIndex"] = t.current_scene;
        o["Eq"] = json{Num(t.eq_gain_db[0]), Num(t.eq_gain_db[1]), Num(t.eq_gain_db[2])};
        o["FadeIn"] = t.fade_in;
        o["FadeOut"] = t.fade_out;
        o["Feedback"] = Num(t.feedback);
        json fx = json::array();
        for (int i = 0; i < 4; ++i) fx.push_back(Num(t.get_fx_send(i)));
        o["Fx"] = std::move(fx);
        o["FxPreMask"] = static_cast<uint32_t>(t.fx_pre_mask);
        o["Gain"] = Num(t.gain);
        o["Id"] = t.id;
        // Folds the mode and the source into one number: mode 1 writes the source track's id, mode
        // 2 writes -2, and any other mode -1, even if a source id is still set.
        o["InternalInputSourceTrackId"] = t.internal_input_mode == 1 ? t.internal_input_source_track_id
                                                                     : (t.internal_input_mode == 2 ? -2 : -1);
        o["InternalInputTapPoint"] = t.internal_input_tap_point;
        o["IsRecordMonitor"] = t.is_record_monitor();
        o["LayersRandomPanning"] = t.layers_random_panning;
        o["MidiInputDeviceId"] = t.midi_input_device_id;
        o["MidiInputDeviceName"] = t.get_midi_input_device_name();
        o["MidiOutputMode"] = t.midi_output_mode;
        o["Mon"] = Num(t.mon);
        o["MonitorAutoBehavior"] = t.monitor_auto_behavior;
        o["MonitorStyle"] = t.monitor_style;
        o["Muted"] = t.muted;
        o["MutedBeforeSolo"] = t.mute_for_save();
        o["Name"] = t.get_name();
        o["Overdub"] = t.continuous_overdub;
        o["Pan"] = Num(t.pan);
        o["Pfl"] = t.pfl;
        o["PlayLock"] = t.play_lock;
        o["QuantizeMode"] = t.quantize_mode;
        o["ResumeSourceSceneOnPlay"] = ResumeSourceScene(song, t);
        o["Reverse"] = t.reverse;
        o["ReverseSyncMode"] = t.reverse_sync_mode;
        o["RmLinkStart"] = t.rm_link_start;
        o["RmMaxRecordSeconds"] = t.rm_max_record_seconds;
        o["RmStartWithMaster"] = t.rm_start_with_master;
        o["RmStartWithTransport"] = t.rm_start_with_transport;
        if (!t.rm_take_clip_ids.empty()) o["RmTakeClipIds"] = IntArray(t.rm_take_clip_ids);
        o["RmTakeCounter"] = static_cast<uint32_t>(std::max(t.rm_take_counter, 0));
        o["Solo"] = t.solo;
        o["Volume"] = Num(t.volume);
        // A plug-in failure here comes after the clips were gathered and, over the budget, already
        // written to disk; work.createdFiles still names them.
        if (!GatherSlots([&t](int slot) { return t.plugin_slots[static_cast<size_t>(slot)]; },
                         kTrackPluginSlots, t.kept_plugin_slots, "track", t.id, work, o,
                         [&t](int slot) { return t.get_plugin_slot_path(slot, nullptr); }))
            return false;
        QV_LOG(3) << "Procesando escenas..." << std::endl;
        if (!t.scenes.empty()) {
            json cells = json::array();
            for (const Scene* cell : t.scenes) {
                if (cell == nullptr) continue;
                json layers = json::array();
                int32_t last = -1;
                for (const Layer* layer : cell->layers) {
                    // Counted separately because LayerIsWritten refuses a recording layer without
                    // giving the reason.
                    if (layer != nullptr && !layer->free && layer->recording) ++work.recordingsLeftOut;
                    if (layer == nullptr || !LayerIsWritten(song, t, *layer)) continue;
                    // The highest layer id written, not a count: layers with ids 0 and 4 give
                    // "LastLayer" 4 and "TotalLayers" 2. A cell with no written layer keeps -1.
                    last = std::max(last, layer->Id);
                    layers.push_back(LayerObject(*layer));
                }
                // Must be taken before `layers` is moved into the cell object, where its size
                // would no longer be the real one.
                const size_t count = layers.size();
                cells.push_back(json{{"Id", cell->id},
                                     {"IsReversed", false},
                                     {"LastLayer", last},
                                     {"Layers", std::move(layers)},
                                     {"Status", cell->id},
                                     {"StopButtonEnabled", cell->StopButtonEnabled.load()},
                                     {"TotalLayers", count}});
            }
            o["Scenes"] = std::move(cells);
        }
        tracks.push_back(std::move(o));
    }
    if (!tracks.empty()) d["AudioTracks"] = std::move(tracks);

    QV_LOG(3) << "Procesando MidiMapping..." << std::endl;
    // If the returned object has no "MidiMap", operator[] yields null, which counts as empty, so
    // the key is left out just as for an empty map.
    json map = std::move(SessionMidiMapJson(song)["MidiMap"]);
    if (!map.empty()) d["MidiMap"] = std::move(map);
    return true;
}
