// Session structure and settings: track numbering and naming, moving tracks and scene rows, row
// names, the purge of parked tracks, the selection, the settings refresh from the preferences, the
// audio context and buffer rebuilds of every track, the staged project path and two clamped setters.
// Core thread (the settings refresh also on the UI thread during a project reset or preference load);
// the structural operations hold `song_mutex` throughout.
#include "song/session_structure.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

#include "foundation/audio_config.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "song/midi_input_path.h"
#include "song/midi_mapping.h"
#include "song/session_services.h"
#include "song/song.h"
#include "tracks/metro.h"
#include "tracks/scene.h"
#include "tracks/session_engine.h"
#include "tracks/track.h"

namespace {

// The class decides how a track is numbered: a return gets an id from 1000 upward, while the other
// two share list positions as ids and differ in their name prefix and ordinal.
enum class TrackClass { Ordinary, RecordMonitor, Return };

// The return test comes first, so a return track whose `record_monitor` flag is set still counts
// as Return and gets an id in the 1000 range.
TrackClass ClassifyTrack(const Track& track) {
    if (track.content_type.load() == kTrackReturnFx) return TrackClass::Return;
    if (track.content_type.load() == kTrackRecordMonitor || track.record_monitor)
        return TrackClass::RecordMonitor;
    return TrackClass::Ordinary;
}

// A row or position moved from `from` to `to` by taking it out and inserting it again.
int32_t FollowMove(int32_t value, int32_t from, int32_t to) {
    // With from=1 and to=3, value 1 becomes 3, 2 becomes 1 and 3 becomes 2, while 0 and 4 stay.
    // The other way, from=3 and to=1, 1 becomes 2 and 2 becomes 3.
    if (value == from) return to;
    if (from < to && value > from && value <= to) return value - 1;
    if (to < from && value >= to && value < from) return value + 1;
    return value;
}

// Used when a mapping is pointed at another track position, so that a hold or repeat timer begun
// for the old position does not run on at the new one.
void ClearMappingCachedState(MidiMapping& mapping) {
    mapping.state = 0;
    mapping.value = 0;
    mapping.timerArmed = false;
    mapping.nextRepeatTime = 0;
    mapping.holdActive = false;
    mapping.holdStartTime = 0;
}

}  // namespace

// Works in two passes: the first gives ids and names and notes each old and new id, the second
// redirects the listeners. An ordinary, a record/monitor, an ordinary and a return track in that
// order get ids 0, 1, 2 and 1000 and the automatic names "Track 1", "RM Track 1", "Track 2" and
// "Return FX1". The lock is recursive, so callers may already hold it.
void RenumberTracksByClass(Song& song) {
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    std::vector<Track*>& tracks = song.tracks;
    if (tracks.empty()) return;
    int32_t ordinary = 0;
    int32_t record_monitor = 0;
    int32_t returns = 0;
    // Listeners name their source track by id; without following the renumbering a listener would
    // silently switch to whichever track takes its source's old id.
    std::vector<std::pair<int32_t, int32_t>> id_moves;
    id_moves.reserve(tracks.size());
    // A track coming back from a delete has no id yet; its sources are in the numbering it left,
    // which is the numbering it returns into, so they stay as they are.
    std::vector<const Track*> returning;
    // A null entry is skipped but still uses up its position, so an id remains the index into
    // `tracks`.
    for (size_t position = 0; position < tracks.size(); ++position) {
        Track* track = tracks[position];
        if (track == nullptr) continue;
        const int32_t old_id = track->id;
        if (old_id == -1) returning.push_back(track);
        const std::string old_name = track->get_name();
        const TrackClass kind = ClassifyTrack(*track);
        if (kind == TrackClass::Return) {
            ++returns;
            if (track->record_monitor) ++record_monitor;
            // Return ids depend only on the order among the returns: the first is 1000 and the
            // second 1001, wherever they stand in the list.
            track->id = 1000 + (returns - 1);
            id_moves.emplace_back(old_id, track->id);
            // Old id 1001 gives "Return FX2". An old id below 1000, such as the -1 of a returning
            // track, gives "Return FX0".
            const std::string by_old_id = "Return FX" + std::to_string(std::max(old_id - 999, 0));
            const std::string by_count = "Return FX" + std::to_string(returns);
            // Unlike the other classes, a return track with an empty name is given an automatic
            // one.
            if (old_name.empty() || old_name == by_old_id || old_name == by_count) {
                std::lock_guard<std::mutex> name_lock(track->name_mutex);
                track->name = by_count;
            }
            continue;
        }
        const bool rm = kind == TrackClass::RecordMonitor;
        const int32_t count = rm ? ++record_monitor : ++ordinary;
        track->id = static_cast<int32_t>(position);
        id_moves.emplace_back(old_id, track->id);
        const std::string prefix = rm ? "RM Track " : "Track ";
        // A name the user gave stays; only the automatic names of either numbering follow.
        if (old_name == prefix + std::to_string(old_id) || old_name == prefix + std::to_string(old_id + 1)) {
            track->set_name(prefix + std::to_string(count));
        }
    }
    // Runs only after every id is settled, because a listener's source may stand later in the list
    // than the listener.
    for (Track* listener : tracks) {
        // A negative source means there is nothing to follow. Skipping it also keeps it from
        // matching the -1 recorded as the old id of a returning track.
        if (listener == nullptr || listener->internal_input_source_track_id < 0) continue;
        if (std::find(returning.begin(), returning.end(), listener) != returning.end()) continue;
        for (const auto& [from, to] : id_moves) {
            if (from != listener->internal_input_source_track_id) continue;
            listener->set_internal_input_source_track_id(to);
            // Stops after one match, or a new id could be taken for an old one: when tracks 0 and
            // 1 swap, a listener of 0 is set to 1 and the next pair would send it back to 0.
            break;
        }
    }
    song.rebuild_audio_track_snapshot();
}

// Limits the target to the places of non-return tracks and leaves the move itself to
// MoveTrackToPosition. Invalid positions and return tracks are ignored.
void Song::move_track(int32_t from, int32_t to) {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    const int32_t size = static_cast<int32_t>(tracks.size());
    if (size < 2 || from < 0 || to < 0 || from >= size || to >= size || from == to) return;
    Track* moving = tracks[static_cast<size_t>(from)];
    if (moving == nullptr || moving->is_return_track()) return;

    int32_t last_regular = -1;
    for (int32_t i = 0; i < size; ++i) {
        const Track* track = tracks[static_cast<size_t>(i)];
        if (track != nullptr && !track->is_return_track()) last_regular = i;
    }
    // With two ordinary tracks followed by two returns, moving 0 to 3 gives target 1, the last
    // ordinary place.
    int32_t target = std::min(to, last_regular);
    const Track* at_target = tracks[static_cast<size_t>(target)];
    // Returns may also lead the list. With one return and then two ordinary tracks, moving 2 to 0
    // hits the return, so the target falls back to 2 and nothing moves.
    if (at_target != nullptr && at_target->is_return_track()) target = last_regular;
    if (target == from || target < 0) return;
    MoveTrackToPosition(*this, from, target);
}

// MIDI mappings refer to a track by list position and are shifted here; listeners refer to it by
// id and are redirected in RenumberTracksByClass.
bool MoveTrackToPosition(Song& song, int32_t from, int32_t to) {
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    std::vector<Track*>& tracks = song.tracks;
    const int32_t size = static_cast<int32_t>(tracks.size());
    if (from < 0 || to < 0 || from >= size || to >= size || from == to) return false;
    Track* moving = tracks[static_cast<size_t>(from)];
    if (moving == nullptr || moving->is_return_track()) return false;

    tracks.erase(tracks.begin() + from);
    // `to` is the final index, counted after the removal: A, B, C, D with from=0 and to=2 becomes
    // B, C, A, D. The last index inserts at the end.
    tracks.insert(tracks.begin() + to, moving);

    bool any_changed = false;
    for (MidiMapping* mapping : song.midi_map) {
        if (mapping == nullptr || mapping->parentTrack < 0) continue;
        const int32_t moved = FollowMove(mapping->parentTrack, from, to);
        // A mapping outside the moved range keeps its cached state, so a hold in progress there is
        // not interrupted.
        if (moved == mapping->parentTrack) continue;
        mapping->parentTrack = moved;
        ClearMappingCachedState(*mapping);
        UpdateMidiControlNameVia(song, *mapping, mapping->get_control_name());
        any_changed = true;
    }
    // Raised once, after the whole pass, and not at all when no mapping changed.
    if (any_changed) song.midi_map_generation.fetch_add(1, std::memory_order_acq_rel);

    // Has to follow the reordering, since the new ids are read from the positions.
    RenumberTracksByClass(song);
    return true;
}

// Moves the row in each track, then its name, then the scene chain, and lastly lets the current
// scene follow its row to the new index.
void Song::move_scene(int32_t from, int32_t to) {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    if (tracks.empty() || TotalScenes <= 1 || from < 0 || to < 0 || from >= TotalScenes ||
        to >= TotalScenes || from == to) {
        return;
    }
    for (Track* track : tracks) {
        if (track == nullptr) continue;
        // Saved before the track moves its cells, so the new index is worked out from the old one
        // whatever the track's own move does to the field.
        const int32_t current = track->current_scene;
        track->move_scene(from, to);
        const int32_t cells = static_cast<int32_t>(track->scenes.size());
        // The clamp covers a track that holds fewer cells than `TotalScenes`. A track without
        // cells has no valid index to set.
        if (cells > 0) track->current_scene = std::clamp(FollowMove(current, from, to), 0, cells - 1);
    }
    // Names move only when there is exactly one per row; with a shorter list, `from` or `to` could
    // lie past its end.
    if (static_cast<int32_t>(SceneNames.size()) == TotalScenes) {
        std::string name = std::move(SceneNames[static_cast<size_t>(from)]);
        SceneNames.erase(SceneNames.begin() + from);
        SceneNames.insert(SceneNames.begin() + to, std::move(name));
    }
    renumber_scene_chain_after_row_move(from, to);
    reset_scene_chain_cycle_references();
    // The mirror and the chain cursor are set from the moved value, so all three agree on the row.
    currentScene = FollowMove(currentScene, from, to);
    current_scene_mirror.store(currentScene);
    sync_scene_chain_cursor_(currentScene, true);
}

// With three rows and the single name "Intro", the result is "Intro", "Scene 2", "Scene 3". With
// no rows the names are left as they are.
void FitSceneNamesToRows(Song& song) {
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    if (song.TotalScenes <= 0) return;
    std::vector<std::string>& names = song.SceneNames;
    names.resize(static_cast<size_t>(song.TotalScenes));
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].empty()) names[i] = "Scene " + std::to_string(i + 1);
    }
}

// An empty name is refused, which keeps the rule of FitSceneNamesToRows that no row is nameless.
void Song::set_scene_name(int32_t row, const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    if (row < 0 || row >= static_cast<int32_t>(SceneNames.size()) || name.empty()) return;
    SceneNames[static_cast<size_t>(row)] = name;
}

// When the engine is not silent the tracks stay parked, and a later call can try again.
void Song::purge_prepared_tracks() {
    std::vector<Track*> doomed;
    {
        std::lock_guard<std::recursive_mutex> lock(song_mutex);
        if (prepared_tracks.empty()) return;
        ISessionAudioServer* server = engine_.audio_server();
        // A parked track may still be read by a block in flight; only a silent engine may free it.
        if (server->isStreamActive() || !server->isCallbackIdle()) return;
        // The swap hands ownership to the local list under the lock, so no second purge can delete
        // the same tracks, and the destructors run after the lock is released.
        doomed.swap(prepared_tracks);
    }
    for (Track* track : doomed) delete track;
}

void SelectListedTrack(Song& song, Track* track, bool selected) {
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    // The pointer is only compared here, not dereferenced, so a track that has left the list can
    // be passed.
    const bool listed =
        track != nullptr && std::find(song.tracks.begin(), song.tracks.end(), track) != song.tracks.end();
    for (Track* entry : song.tracks) {
        if (entry == nullptr) continue;
        if (listed && entry == track) {
            entry->set_selected(selected);
            // Set even when `selected` is false: the track then loses its flag but is still the
            // Song's selected track.
            song.selected_track = entry;
        } else {
            entry->set_selected(false);
        }
    }
}

// Stores the pointer alone; the tracks' own selected flags and the list membership are
// SelectListedTrack's business.
void Song::set_selected_track(Track* track) {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    selected_track = track;
}

// Works from one copy of the preferences, so the values applied belong together. The master's part
// is skipped while there is no master.
void Song::refresh_song_settings() {
    const SongSettings prefs = GetPreferencesSnapshot();
    if (metro != nullptr) metro->set_is_muted(!prefs.metronomeOn);
    routeToPfl = prefs.metronomeRouteToPfl;
    pflMutesTrack = prefs.pflMutesTrack;

    if (ISongMaster* const master = SongMasterCalls(engine_, this->master)) {
        master->set_soft_limiter(prefs.masterSoftLimiterEnabled, prefs.masterSoftLimiterThreshold,
                                 prefs.masterSoftLimiterCeiling);
        master->set_filter_param(0, prefs.masterLoCutEnabled ? 1.0f : 0.0f);
        master->set_filter_param(1, prefs.masterHiCutEnabled ? 1.0f : 0.0f);
        master->set_filter_param(2, prefs.masterLowShelfGainDb);
        master->set_filter_param(3, prefs.masterHighShelfGainDb);
        master->set_filter_param(4, prefs.masterLoCutFreq);
        master->set_filter_param(5, prefs.masterHiCutFreq);
        if (prefs.masterOutputChannels.size() >= 2) master->set_output_channels(prefs.masterOutputChannels);
        if (prefs.pflOutputChannels.size() >= 2) {
            // Reads the current channels first, so entries beyond the first pair survive. A list
            // that is too short is filled with -1 before both places are overwritten.
            std::vector<int32_t> pfl = master->get_pfl_channels();
            if (pfl.size() < 2) pfl.resize(2, -1);
            pfl[0] = prefs.pflOutputChannels[0];
            pfl[1] = prefs.pflOutputChannels[1];
            master->set_pfl_channels(std::move(pfl));
        }
        SongSettings levels = prefs;
        // A file from before the return levels existed reads all four as 0, which would mute every
        // return bus; those sessions get unity levels instead.
        if (levels.masterReturnFx1 == 0.0f && levels.masterReturnFx2 == 0.0f &&
            levels.masterReturnFx3 == 0.0f && levels.masterReturnFx4 == 0.0f) {
            levels.masterReturnFx1 = levels.masterReturnFx2 = levels.masterReturnFx3 =
                levels.masterReturnFx4 = 1.0f;
            // Published as well as applied, so later readers of the snapshot see unity too. One
            // level above zero is enough to keep the others at 0.
            PublishPreferencesSnapshot(levels);
        }
        master->set_return_level(0, levels.masterReturnFx1);
        master->set_return_level(1, levels.masterReturnFx2);
        master->set_return_level(2, levels.masterReturnFx3);
        master->set_return_level(3, levels.masterReturnFx4);
    }

    bpmNoteMode = prefs.bpmNoteMode;
    bpmNoteRoot = std::clamp(prefs.bpmNoteRoot, 0, 127);
    // An out-of-range channel becomes -1 rather than the nearest valid one: 16 gives -1, whereas a
    // root note of 200 is clamped to 127.
    bpmNoteChannel = (prefs.bpmNoteChannel >= 0 && prefs.bpmNoteChannel <= 15) ? prefs.bpmNoteChannel : -1;
    // The negated comparison also catches NaN, which a plain `<= 0` would let through; the second
    // test catches infinity.
    if (bpmNoteMode == 2 && (!(tempo_copy > 0.0) || !std::isfinite(tempo_copy))) {
        const double tempo = metro != nullptr ? static_cast<double>(metro->get_bpm()) : 120.0;
        tempo_copy = std::clamp(tempo, 1.0, 999.0);
    }
    selectTrack = prefs.selectTrack;
    // The preference is the row count of the next session. Taken over while tracks exist, it would
    // part `TotalScenes` from the cells the tracks really hold and send row operations out of range,
    // so a live session keeps its count; an unbounded value would make the next session's cells
    // exhaust memory.
    {
        std::lock_guard<std::recursive_mutex> lock(song_mutex);
        // cleanup_song deletes the tracks before it refreshes, so a new session takes its count
        // here: 200 becomes 128 and -3 becomes 0.
        if (tracks.empty()) TotalScenes = std::clamp(prefs.totalScenes, 0, kMaxSessionScenes);
    }

    // Checked up front so that the mode list is not built for nothing. The line logs the
    // preferences as read, before clamping.
    if (IsDiagnosticLoggingEnabled() && GetDiagnosticLogLevel() >= 3) {
        std::ostringstream qmodes;
        for (size_t i = 0; i < prefs.quantize_modes.size(); ++i) {
            if (i > 0) qmodes << ",";
            qmodes << prefs.quantize_modes[i];
        }
        QV_LOG(3) << "[SONG][SETTINGS] metroOn=" << (prefs.metronomeOn ? 1 : 0)
                  << " routeToPfl=" << (prefs.metronomeRouteToPfl ? 1 : 0)
                  << " pflMutesTrack=" << (prefs.pflMutesTrack ? 1 : 0)
                  << " selectTrack=" << (prefs.selectTrack ? 1 : 0) << " totalTracks=" << prefs.totalTracks
                  << " totalScenes=" << prefs.totalScenes << " bpmNoteMode=" << prefs.bpmNoteMode
                  << " bpmNoteRoot=" << prefs.bpmNoteRoot << " bpmNoteChannel=" << prefs.bpmNoteChannel
                  << " qmodes=[" << qmodes.str() << "]" << std::endl;
    }
}

void Song::update_song_settings(const SongSettings& settings) {
    QV_LOG(3) << "Update song_settings struct:" << std::endl;
    // Must come first, because refresh_song_settings takes its values from the published snapshot.
    PublishPreferencesSnapshot(settings);
    refresh_song_settings();
}

void Song::propagate_track_context() {
    for (Track* track : tracks) {
        if (track != nullptr) track->audio_config = audio_config;
    }
}

// Changes the frame count only; each track keeps its number of output channels.
void Song::apply_audio_settings_to_tracks(unsigned frames_per_buffer) {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    for (Track* track : tracks) {
        if (track == nullptr) continue;
        size_t outputs = 0;
        {
            // Held just long enough to read the count, so resizeBuffers runs without this
            // non-recursive mutex.
            std::lock_guard<std::mutex> channel_lock(track->channel_mutex);
            outputs = track->output_channels.size();
        }
        track->resizeBuffers(outputs, frames_per_buffer);
    }
}

// Takes the frame count from the audio context and, unlike apply_audio_settings_to_tracks, resets
// the input buffers too. Without a context or a positive count the buffers stay untouched.
void Song::resize_all_track_buffers_if_ready() {
    const int frames = audio_config != nullptr ? audio_config->getFramesPerBuffer() : 0;
    if (frames <= 0) {
        QV_LOG_AS(3, 1) << "[SONG] skip resize_all_track_buffers_if_ready: FPB=0" << std::endl;
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(song_mutex);
        for (Track* track : tracks) {
            if (track == nullptr) continue;
            size_t outputs = 0;
            {
                std::lock_guard<std::mutex> channel_lock(track->channel_mutex);
                outputs = track->output_channels.size();
            }
            track->resetInputBuffer();
            track->resizeBuffers(outputs, static_cast<size_t>(frames));
        }
    }
    QV_LOG_AS(3, 1) << "[SONG] resized all track buffers. FPB=" << frames << std::endl;
}

// Out-of-range values go to the nearest end, so 5 is stored as 2; the getter clamps again on
// reading.
void Song::set_q_random_layer_save_policy(int32_t policy) {
    QRandomLayerSavePolicy = std::clamp(policy, 0, 2);
}

void Song::set_q_random_layer_save_feedback_threshold_percent(int32_t percent) {
    QRandomLayerSaveFeedbackThresholdPercent = std::clamp(percent, 0, 100);
}

// Only stores the texts; the Song keeps its old paths until commit. The Song is not owned and must
// outlive this object.
ScopedProjectPathUpdate::ScopedProjectPathUpdate(Song* song, std::string project_file_path,
                                                 std::string song_folder, std::string project_file_name,
                                                 std::string song_name, std::string audio_folder_path,
                                                 std::string audio_folder_name)
    : song_(song),
      project_file_path_(std::move(project_file_path)),
      song_folder_(std::move(song_folder)),
      project_file_name_(std::move(project_file_name)),
      song_name_(std::move(song_name)),
      audio_folder_path_(std::move(audio_folder_path)),
      audio_folder_name_(std::move(audio_folder_name)) {}

// Leaving the scope commits as well, also through an early return or an exception; there is no way
// to drop the staged paths.
ScopedProjectPathUpdate::~ScopedProjectPathUpdate() { commit(); }

void ScopedProjectPathUpdate::commit() {
    // With a null Song nothing is assigned and committed() stays false.
    if (song_ == nullptr || committed_) return;
    committed_ = true;
    song_->project_file_path = project_file_path_;
    song_->song_folder = song_folder_;
    song_->project_file_name = project_file_name_;
    song_->SongName = song_name_;
    song_->audio_folder_path = audio_folder_path_;
    song_->audio_folder_name = audio_folder_name_;
}
