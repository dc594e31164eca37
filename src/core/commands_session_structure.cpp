// The core thread's session structure commands: adding (kinds 58, 59), deleting (129), duplicating
// (130), moving (131) and converting (146) tracks, and adding (147), deleting (148), moving (149),
// copying (150) and renaming (151) scene rows. Each runs on the core thread inside the command batch,
// between block renders: the renderer reads the track list through the Song's snapshot, which these
// commands rebuild, so an add or a delete needs no pause of the stream. Moves, row edits, conversions and
// edits that renumber MIDI mappings pause the stream, because the renderer and the mappings address
// tracks and rows by position.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_server.h"
#include "core/core_commands.h"
#include "core/engine_pause_scope.h"
#include "core/layer_edit_support.h"
#include "core/plugin_slot_commands.h"
#include "core/session_history.h"
#include "core/session_history_apply.h"
#include "core/track_mixer_commands.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_event.h"
#include "foundation/ui_runtime.h"
#include "plugins/iplugin.h"
#include "plugins/plugin_factory.h"
#include "song/midi_mapping.h"
#include "song/session_services.h"
#include "song/session_structure.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/midi_clip.h"
#include "tracks/prepared_track.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

// Pauses the stream for the scope when asked to and an engine exists, and logs how long the stream
// stood still (stop to restart), which is what a listener hears as the edit's gap.
class OptionalPause {
public:
    // Without a pause or a server scope_ stays empty and the destructor does nothing. The clock is
    // read before the stream stops, so the stop itself is counted. `what` is kept as a bare
    // pointer and must outlive the scope; the callers pass string literals.
    OptionalPause(const CoreCommandContext& ctx, bool pause, const char* what) : what_(what) {
        if (!pause || ctx.audio_server == nullptr) return;
        started_ = std::chrono::steady_clock::now();
        scope_.emplace(ctx.audio_server);
    }
    ~OptionalPause() {
        if (!scope_.has_value()) return;
        // The pause has to end before the clock is read, or the logged time would leave out the
        // restart.
        scope_.reset();
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_)
                .count();
        QV_LOG(1) << "[DIAG] StructureEditPause edit=" << what_ << " pausedUs=" << us << std::endl;
    }
    OptionalPause(const OptionalPause&) = delete;
    OptionalPause& operator=(const OptionalPause&) = delete;

private:
    const char* what_;
    std::chrono::steady_clock::time_point started_;
    // Filled only while this object holds the stream, so it also serves as the destructor's test
    // for whether there is anything to log.
    std::optional<EnginePauseScope> scope_;
};

// Without an event ring it returns at once, and pending work is not cleared either. With one, the
// pending work is cleared before the event goes out. A failed push is only logged; the edit itself
// stands.
void AnnounceStructureChange(const CoreCommandContext& ctx, const char* reason, bool clear_pending) {
    if (GetUiEventRing() == nullptr) return;
    if (clear_pending && ctx.clear_pending_for_structure_change)
        ctx.clear_pending_for_structure_change(reason);
    UiEvent evt;
    EmplaceStructureChangedEvent(evt, reason);
    if (!TryPushUiEvent(evt))
        QV_LOG_AS(3, 1) << "[CORETHREAD] failed to publish SessionStructureChanged(" << reason << ")"
                        << std::endl;
}

// Marks the session modified with or without a history. It uses ctx.song unchecked, so a command
// must have tested the Song before it gets here, and the action is used up by the call.
void Record(const CoreCommandContext& ctx, SessionHistoryAction&& action) {
    if (ctx.history != nullptr) ctx.history->record(std::move(action));
    ctx.song->mark_modified();
}

// One past the largest id of the non-return tracks; gaps are not filled. Ids 0, 1 and 4 give 5,
// and a list without such tracks gives 0. AddTrack and DuplicateTrack renumber afterwards, so
// there the id is provisional.
int32_t NextTrackId(const Song& song) {
    int32_t largest = -1;
    for (const Track* t : song.tracks) {
        if (t != nullptr && !t->is_return_track()) largest = std::max(largest, static_cast<int32_t>(t->id));
    }
    return largest + 1;
}

// Return tracks count here, unlike in NextTrackId: an id held by one of them is taken too.
bool TrackIdTaken(const Song& song, int32_t id) {
    return std::any_of(song.tracks.begin(), song.tracks.end(),
                       [id](const Track* t) { return t != nullptr && t->id == id; });
}

// This is the number held against kMaxSessionTracks, so return tracks do not use up the limit.
int32_t CountNonReturnTracks(const Song& song) {
    return static_cast<int32_t>(std::count_if(song.tracks.begin(), song.tracks.end(), [](const Track* t) {
        return t != nullptr && !t->is_return_track();
    }));
}

// Compares addresses only and does not look into the track, so it can be asked about a track that
// may have left the list. DeleteOneTrack relies on this before and after the delete; -1 means not
// listed.
int32_t PositionOf(const Song& song, const Track* track) {
    for (size_t i = 0; i < song.tracks.size(); ++i) {
        if (song.tracks[i] == track) return static_cast<int32_t>(i);
    }
    return -1;
}

// The ordinal of the track among the tracks of its naming category (record/monitor, or every other
// non-return track) in list order; the category's total when the track is not listed.
int32_t TrackCategoryOrdinal(const Song& song, const Track* track, bool record_monitor_category) {
    // In the list audio, record monitor, MIDI, return, the MIDI track gets 2 and the record
    // monitor gets 1.
    int32_t count = 0;
    for (const Track* t : song.tracks) {
        if (t == nullptr || t->is_return_track()) continue;
        if (t->is_record_monitor() != record_monitor_category) continue;
        ++count;
        if (t == track) return count;
    }
    return count;
}

// Gives a track that just joined the list what it needs to render, and lets blocks run it.
void CommitNewTrack(Song& song, Track* track) {
    track->audio_config = song.audio_config;
    track->onAudioReady();
    // Set last, so the audio configuration is in place and onAudioReady has run before the track
    // counts as ready.
    track->ready.store(true);
}

// `action` holds what was noted before the track came (NoteSessionClockBefore).
void FinishTrackAdd(const CoreCommandContext& ctx, Track* track, SessionHistoryAction&& action,
                    const char* reason) {
    // The track is made ready first, then recorded, then announced. The id is read here, after the
    // caller has placed the track, so the entry carries the id the track ended up with.
    CommitNewTrack(*ctx.song, track);
    action.kind = TrackAdded;
    action.track = track;
    action.trackId = track->id;
    Record(ctx, std::move(action));
    AnnounceStructureChange(ctx, reason, true);
}

// ---- Tracks

// Kind 58: the older direct form; builds the track here.
void CreateTrackLegacy(const CoreCommandContext& ctx, const ui_cmd::CreateTrackLegacyPayload& p) {
    Song* song = ctx.song;
    if (song == nullptr) {
        QV_LOG_AS(3, 1) << "[CORETHREAD] CreateTrack: song_ == nullptr" << std::endl;
        return;
    }
    Track* track = nullptr;
    SessionHistoryAction action;
    // Noted before the track joins, so the entry describes the clock without it. If the command is
    // refused below, the entry is dropped unrecorded.
    NoteSessionClockBefore(*song, action);
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        // An id in use ends this form of the command without a track; AddTrack picks another id
        // instead.
        if (TrackIdTaken(*song, p.trackId)) return;
        if (CountNonReturnTracks(*song) >= kMaxSessionTracks) {
            QV_LOG(1) << "[DIAG] TrackAdd refused=limit max=" << kMaxSessionTracks << std::endl;
            return;
        }
        track = song->add_track(p.trackId, 0, std::clamp(p.quantizeMode, 0, 3), false);
    }
    if (track != nullptr) FinishTrackAdd(ctx, track, std::move(action), "track-create");
}

// Kind 59: adopts the track a request prepared, or builds one when the session changed meanwhile.
void AddTrack(const CoreCommandContext& ctx, ui_cmd::PreparedTrackPayload& p) {
    Song* song = ctx.song;
    if (song == nullptr) {
        QV_LOG_AS(3, 1) << "[CORETHREAD] CreateTrackDetailed: song_ == nullptr" << std::endl;
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    const int32_t quantize_mode = std::clamp(p.quantizeMode, 0, 3);
    // Null when the payload carries no track or some other holder; the track is then built below.
    auto* holder = dynamic_cast<PreparedTrackHolder*>(p.track.get());
    bool pause = false;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        // Only an insertion before the end shifts later tracks, and only mappings care. With five
        // tracks and some mappings, insertIndex 2 pauses, while 5 or -1 appends and does not.
        pause = p.insertIndex >= 0 && p.insertIndex < static_cast<int32_t>(song->tracks.size()) &&
                !song->midi_map.empty();
    }
    SessionHistoryAction action;
    NoteSessionClockBefore(*song, action);
    // Constructed after the lock above is released and before the next one is taken. It lasts to
    // the end of the function, so a paused stream restarts only once the track is placed, ready
    // and recorded.
    OptionalPause scope(ctx, pause, "track-add");
    Track* track = nullptr;
    bool used_prepared = false;
    bool fallback = false;
    int32_t id = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        if (CountNonReturnTracks(*song) >= kMaxSessionTracks) {
            QV_LOG(1) << "[DIAG] TrackAdd refused=limit max=" << kMaxSessionTracks << std::endl;
        } else {
            // The requested id is honoured only while it is free: with ids 0, 1 and 2 in use, a
            // request for 1 gets 3. RenumberTracksByClass below may change it again.
            id = p.trackId >= 0 && !TrackIdTaken(*song, p.trackId) ? p.trackId : NextTrackId(*song);
            if (holder != nullptr && holder->peek() != nullptr) {
                const Track* prepared = holder->peek();
                const int32_t prepared_scenes = static_cast<int32_t>(prepared->scenes.size());
                // The track was prepared earlier, and rows may have come or gone since. One built
                // with 8 cells does not fit a session that now has 9 rows, so it is set aside and
                // a fresh one is built below.
                if (prepared_scenes == song->TotalScenes && prepared->quantize_mode == quantize_mode) {
                    track = holder->takeTrack();
                    song->adopt_prepared_track(track, id);
                    song->insert_track_at(track, -1, true);
                    used_prepared = true;
                } else {
                    QV_LOG(1) << "[DIAG] TrackAddPreparedFallback trackId=" << id
                              << " preparedScenes=" << prepared_scenes
                              << " currentScenes=" << song->TotalScenes
                              << " preparedQMode=" << prepared->quantize_mode
                              << " requestedQMode=" << quantize_mode << std::endl;
                    // The Song keeps the unusable track and frees it with its other parked tracks.
                    song->add_prepared_track(holder->takeTrack());
                    fallback = true;
                }
            }
            // Reached with null both when nothing usable was prepared and when the prepared track
            // did not fit.
            if (track == nullptr) track = song->add_track(id, 0, quantize_mode, false);
        }
        if (track != nullptr) {
            // A record/monitor track gets neither a content type nor a monitor style from the
            // payload. For the others, a content type other than kTrackMidi counts as audio.
            if (p.isRecordMonitor != 0) {
                track->set_is_record_monitor(true);
            } else {
                track->set_content_type(p.contentType == kTrackMidi ? kTrackMidi : kTrackAudio);
                track->set_monitor_style(std::clamp(p.monitorStyle, 0, 2));
            }
            if (p.contentType == kTrackMidi && p.isRecordMonitor == 0)
                track->set_midi_output_mode(GetPreferencesSnapshot().defaultTrackMidiOutputMode);
            if (p.insertIndex >= 0 && !song->tracks.empty()) {
                // The new track is already in the list, so the last valid position is size - 1:
                // insertIndex 9 in a list that now holds 5 tracks becomes 4. It is moved only when
                // it does not already stand there.
                const int32_t last = static_cast<int32_t>(song->tracks.size()) - 1;
                const int32_t target = std::clamp(p.insertIndex, 0, last);
                const int32_t at = PositionOf(*song, track);
                if (at >= 0 && at != target) song->move_track(at, target);
            }
            // Ids follow list positions, as after every other insertion, deletion and move: a track
            // added after the return tracks would otherwise come back from an undo and redo (which
            // renumber) with another id than it was added with.
            RenumberTracksByClass(*song);
            // Named after the move and the renumbering, because the number comes from the final
            // place within its category: a record/monitor track placed after one other becomes "RM
            // Track 2".
            const bool rm = track->is_record_monitor();
            track->set_name(std::string(rm ? "RM Track " : "Track ") +
                            std::to_string(std::max(1, TrackCategoryOrdinal(*song, track, rm))));
        }
    }
    // A refused add leaves track null, so nothing is recorded or announced, but the log line below
    // is still written, with trackId=-1.
    if (track != nullptr) FinishTrackAdd(ctx, track, std::move(action), "track-add");
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
            .count();
    QV_LOG(1) << "[DIAG] TrackAddCoreCommit trackId=" << (track != nullptr ? track->id : -1)
              << " prepared=" << (used_prepared ? 1 : 0) << " preparedFallback=" << (fallback ? 1 : 0)
              << " commitUs=" << us << std::endl;
}

// Output ring depth the renderer tops up to after a delete, so the pause does not underflow.
int RefillTarget(const CoreCommandContext& ctx) {
    // Smaller buffers last a shorter time, so more of them are wanted: 16 frames give 8, 32 give
    // 6, 64 give 4 and 256 give 2. While a track records or needs live input the target drops to
    // 1, since blocks rendered ahead add delay to what is heard.
    AudioServer* server = ctx.audio_server;
    const int frames = server->getFramesPerBuffer();
    int target = frames <= 16 ? 8 : frames <= 32 ? 6 : frames <= 128 ? 4 : 2;
    if (ctx.song->is_any_track_recording() ||
        AudioServer::anyTrackNeedsLiveInput(ctx.song->get_audio_track_snapshot()))
        target = 1;
    return std::min(target, 31);
}

// The server is tested here because RefillTarget uses it unchecked. Nothing is rendered ahead
// unless the engine is ready, the stream started and a device selected.
void RefillOutputRing(const CoreCommandContext& ctx) {
    AudioServer* server = ctx.audio_server;
    if (server == nullptr || !server->isEngineReady() || !server->isStreamStarted() ||
        !server->hasSelectedDevice())
        return;
    const int target = RefillTarget(ctx);
    // Bounded twice: it stops once the ring is deep enough, and after `target` passes at the
    // latest, so a call that adds no depth cannot keep the core thread here.
    for (int i = 0; i < target && server->outputDepth() < static_cast<uint64_t>(target); ++i)
        server->updateBuffers();
}

// Deletes one track that the command resolved; true when it was removed.
bool DeleteOneTrack(CoreCommandContext& ctx, Track* track) {
    Song* song = ctx.song;
    bool pause = false;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        // A delete renumbers the tracks behind it, and mappings address tracks by position, so the
        // presence of one mapping is enough to pause.
        pause = !song->midi_map.empty();
    }
    OptionalPause scope(ctx, pause, "track-delete");
    SessionHistoryAction action;
    NoteSessionClockBefore(*song, action);
    bool reclaimed = false;
    std::vector<int32_t> republish;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        const int32_t position = PositionOf(*song, track);
        // The position is tested first, so the track is looked into only when it is still in the
        // list. Return tracks are refused.
        if (position < 0 || track->is_return_track()) return false;
        const int32_t deleted_id = track->id;
        // Pending loads are found by track id, so they are cancelled while the id still means this
        // track; after the renumbering it may belong to a neighbour.
        if (ctx.cancel_pending_plugin_loads) ctx.cancel_pending_plugin_loads(deleted_id);
        const bool owned_arm = ctx.arm_follow != nullptr && ctx.arm_follow->followTrackId == deleted_id;
        // Listeners are found before the delete: renumbering moves the other listeners' sources, and
        // one of them may take the deleted id.
        std::vector<Track*> listeners;
        for (Track* other : song->tracks) {
            if (other != nullptr && other != track && other->internal_input_mode == 1 &&
                other->internal_input_source_track_id == deleted_id)
                listeners.push_back(other);
        }
        std::vector<MidiMapping*> mappings;
        song->delete_track(track, 0, &mappings);
        // The list itself tells whether the delete took place. A track still in it was refused,
        // and no entry is made and no listener rerouted.
        if (PositionOf(*song, track) >= 0) return false;
        // Only a track the Song hands back may be owned by the history entry. Otherwise
        // detachedTrack stays empty, because taking the pointer there would give the object two
        // owners.
        reclaimed = song->take_prepared_track(track);
        action.kind = TrackRemoved;
        action.trackIndex = position;
        action.trackId = deleted_id;
        if (reclaimed) action.detachedTrack.reset(track);
        for (MidiMapping* m : mappings) action.detachedMappings.emplace_back(m);
        for (Track* other : listeners) {
            // The route is noted before the three setters wipe it, or undo would find tap point 0
            // and no source. other->id is read after the delete and so is the listener's new id,
            // while deleted_id names the source as it was before.
            action.inputRoutes.push_back({other, other->id, deleted_id, other->internal_input_tap_point});
            other->set_internal_input_enabled(0);
            other->set_internal_input_source_track_id(-1);
            other->set_internal_input_tap_point(0);
            republish.push_back(other->id);
        }
        if (owned_arm) {
            // The automatic arm goes with the selection, which the delete just moved to another track.
            ctx.arm_follow->forget(deleted_id);
            Track* selected = song->scan_selected_track();
            const int arm_behavior = GetPreferencesSnapshot().armBehavior;
            // Only arm behavior 2 arms the track the selection moved to, and a return track is
            // left out.
            if (arm_behavior == 2 && selected != nullptr && !selected->is_return_track()) {
                ApplyArmBehaviorForSelection(ctx, *ctx.arm_follow, selected, arm_behavior);
                republish.push_back(selected->id);
            }
        }
    }
    // The ids were collected after the renumbering, so they name the right tracks here.
    for (int32_t id : republish) MarkTrackStateDirty(ctx, id);
    // Without the track object there is nothing an undo could put back, so the delete then only
    // marks the session modified.
    if (reclaimed) {
        Record(ctx, std::move(action));
    } else {
        song->mark_modified();
    }
    RepairSongAfterMaterialEdit(ctx, "track-delete");
    RefillOutputRing(ctx);
    return true;
}

// The listed tracks a batch means, in its order. A target counts only while the same object is in the
// list under the same id: an address freed and reused by a new track, or an id taken over by another
// track, never deletes the wrong track. Called with the Song's mutex held.
std::vector<Track*> ResolveDeleteTargets(Song& song, const std::vector<ui_cmd::DeleteTrackTarget>& targets) {
    std::vector<Track*> work;
    for (const ui_cmd::DeleteTrackTarget& target : targets) {
        for (Track* t : song.tracks) {
            // target.track is compared as a bare address and not followed, since its object may be
            // gone. Once the address matches, the break below ends the search whether or not the
            // id and class were accepted.
            if (t == nullptr || static_cast<const void*>(t) != target.track) continue;
            // The search in `work` keeps a track named twice in the batch from being queued for
            // deletion twice.
            if (t->id == target.trackId && !t->is_return_track() &&
                std::find(work.begin(), work.end(), t) == work.end())
                work.push_back(t);
            break;
        }
    }
    return work;
}

// Kind 129.
void DeleteTracks(CoreCommandContext& ctx, ui_cmd::DeleteTrackPayload& p) {
    Song* song = ctx.song;
    if (song == nullptr) {
        QV_LOG_AS(3, 1) << "[CORETHREAD] TrackDelete: song_ == nullptr" << std::endl;
        return;
    }
    std::vector<Track*> work;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        // A target list takes precedence over the single trackId and is valid only for the session
        // it was made in. The single form matches by id alone and carries no such check.
        if (!p.targets.empty()) {
            if (p.sessionInstanceId != song->projectSessionGeneration) {
                QV_LOG(1) << "[DIAG] TrackDeleteBatch skipped=stale_session" << std::endl;
                return;
            }
            work = ResolveDeleteTargets(*song, p.targets);
        } else {
            for (Track* t : song->tracks) {
                if (t != nullptr && t->id == p.trackId) {
                    work.push_back(t);
                    break;
                }
            }
        }
    }
    // The pointers were resolved once, before the first delete renumbered anything. When ids 1 and
    // 2 are deleted, the second track may already have become 1, yet its pointer still names it.
    // DeleteOneTrack checks again that it is listed.
    int deleted = 0;
    for (Track* track : work) {
        if (DeleteOneTrack(ctx, track)) ++deleted;
    }
    // Each deleted track gets its own history entry, but the batch is announced once.
    if (deleted > 0) AnnounceStructureChange(ctx, "track-delete", true);
}

// Everything of the source a copy takes over except plug-ins, arm state, internal input routing,
// transport state and plug-in slot paths.
void CopyTrackSettingsForDuplicate(Song& song, Track& source, Track& copy) {
    std::vector<int> inputs;
    std::vector<int> outputs;
    source.get_audio_io_channels(inputs, outputs);
    copy.set_content_type(source.content_type.load());
    copy.record_monitor = source.record_monitor;
    copy.set_midi_output_mode(source.midi_output_mode);
    copy.set_midi_input_device(source.get_midi_input_device_name(), source.midi_input_device_id);
    copy.set_monitor_style(source.monitor_style);
    copy.set_monitor_auto_behavior(source.monitor_auto_behavior);
    copy.set_muted(source.muted);
    copy.set_is_solo(source.solo);
    copy.set_reverse(source.reverse);
    copy.set_reverse_sync_mode(source.reverse_sync_mode);
    copy.set_autospread(source.autospread);
    copy.set_play_lock(source.play_lock);
    copy.set_continuous_overdub(source.continuous_overdub);
    copy.set_pfl(source.pfl);
    copy.set_layers_random_panning(source.layers_random_panning);
    copy.set_volume(source.volume);
    copy.set_gain(source.gain);
    copy.set_pan(source.pan);
    copy.set_feedback(source.feedback);
    copy.set_mon(source.mon);
    copy.set_fade_in(source.fade_in);
    copy.set_fade_out(source.fade_out);
    copy.set_rm_start_with_master(source.rm_start_with_master);
    copy.set_rm_start_with_transport(source.rm_start_with_transport);
    copy.set_rm_link_start(source.rm_link_start);
    copy.set_rm_max_record_seconds(source.rm_max_record_seconds);
    // The copy may have fewer rows than the source: a source on row 7 puts a copy with 4 rows on
    // row 3, and a copy without rows on 0.
    copy.current_scene =
        std::clamp(source.current_scene, 0, std::max(0, static_cast<int>(copy.scenes.size()) - 1));
    for (int band = 0; band < kTrackEqBands; ++band)
        copy.set_eq_band(
            band, (std::clamp(source.eq_gain_db[static_cast<size_t>(band)], -18.0f, 18.0f) + 18.0f) / 36.0f);
    for (int send = 0; send < kTrackSends; ++send) {
        copy.set_fx_send(send, source.get_fx_send(send));
        copy.set_fx_pre(send, source.is_fx_pre(send));
    }
    copy.set_inChs(inputs);
    if (source.outputs_to_master())
        copy.set_output_bus("master");
    else
        copy.set_outChs(outputs);
    // A source without a name gives "Track Copy".
    const std::string name = source.get_name();
    copy.set_name((name.empty() ? std::string("Track") : name) + " Copy");
    const size_t rows = std::min(source.scenes.size(), copy.scenes.size());
    for (size_t row = 0; row < rows; ++row) {
        Scene* from = source.scenes[row];
        Scene* to = copy.scenes[row];
        if (from == nullptr || to == nullptr) continue;
        to->StopButtonEnabled.store(from->StopButtonEnabled.load());
        // Only layers in use are copied; a nonzero `free` marks a slot without a layer.
        for (Layer* layer : from->layers) {
            if (layer != nullptr && layer->free == 0) song.create_layer_copy(layer, to, false);
        }
    }
}

// The slots whose plug-in reports itself loaded, comma-separated: only their states are saved.
std::string LoadedPluginSlots(const Track& source) {
    std::string slots;
    for (int slot = 0; slot < kTrackPluginSlots; ++slot) {
        PluginFactory* holder = source.plugin_slots[static_cast<size_t>(slot)];
        // The shared pointer keeps the plug-in alive between the null test and the question. Slots
        // 0 and 2 loaded give "0,2", though DuplicateTrack only asks whether the string is empty.
        std::shared_ptr<IPlugin> plugin = holder != nullptr ? holder->getPlugin() : nullptr;
        if (!plugin || !plugin->isLoaded()) continue;
        if (!slots.empty()) slots += ',';
        slots += std::to_string(slot);
    }
    return slots;
}

// Kind 130.
void DuplicateTrack(const CoreCommandContext& ctx, const ui_cmd::DuplicateTrackPayload& p) {
    Song* song = ctx.song;
    if (song == nullptr) {
        QV_LOG_AS(3, 1) << "[CORETHREAD] TrackDuplicate: song_ == nullptr" << std::endl;
        return;
    }
    std::string reason;
    std::string loaded_slots;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        Track* source = song->find_track(p.sourceTrackId);
        if (source == nullptr) {
            reason = "src-track-not-found";
        } else {
            // Each cause adds a word, and a non-empty reason is what selects the pause. A
            // recording source with a loaded plug-in gives " recording plugin-snapshot"; the
            // mapping cause is named only when there is no other.
            if (source->recording) reason += " recording";
            if (source->recording_triggered) reason += " triggered-record";
            if (source->playback_triggered) reason += " triggered-play";
            // A plug-in's state is saved only while no block processes it.
            loaded_slots = LoadedPluginSlots(*source);
            if (!loaded_slots.empty()) reason += " plugin-snapshot";
            if (reason.empty() && !song->midi_map.empty()) reason = "midi-mapping-index-rebind";
        }
    }
    // A missing source needs no pause: the second lookup below fails as well and the command ends.
    const bool paused = !reason.empty() && reason != "src-track-not-found";
    if (paused) {
        QV_LOG_AS(3, 1) << "[CORETHREAD] TrackDuplicate: using paused path for trackId=" << p.sourceTrackId
                        << " reason=" << reason << std::endl;
        QV_LOG(1) << "[DIAG] RoutingPath type=paused reason=" << reason << " trackId=" << p.sourceTrackId
                  << std::endl;
    } else {
        QV_LOG_AS(3, 1) << "[CORETHREAD] TrackDuplicate: using detached live path for trackId="
                        << p.sourceTrackId << std::endl;
        QV_LOG(1) << "[DIAG] RoutingPath type=live reason=detached-duplicate trackId=" << p.sourceTrackId
                  << std::endl;
    }
    OptionalPause scope(ctx, paused, "track-duplicate");
    const auto started = std::chrono::steady_clock::now();
    SessionHistoryAction action;
    NoteSessionClockBefore(*song, action);
    Track* copy = nullptr;
    std::vector<DuplicatedPluginRecord> records;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        // Looked up again because the mutex was released while the pause was set up; a pointer
        // from the first block could not be relied on.
        Track* source = song->find_track(p.sourceTrackId);
        if (source == nullptr) return;
        // The return tracks are the four sends' own: a copy would be a fifth return that no send feeds,
        // and its undo could not take it away again.
        if (source->is_return_track()) {
            QV_LOG(1) << "[DIAG] TrackDuplicate refused=return-track trackId=" << p.sourceTrackId
                      << std::endl;
            return;
        }
        if (CountNonReturnTracks(*song) >= kMaxSessionTracks) {
            QV_LOG(1) << "[DIAG] TrackDuplicate refused=limit max=" << kMaxSessionTracks << std::endl;
            return;
        }
        const int32_t source_position = PositionOf(*song, source);
        auto* holder = dynamic_cast<PreparedTrackHolder*>(p.track.get());
        if (holder != nullptr && holder->peek() != nullptr) {
            const Track* prepared = holder->peek();
            // The prepared track must have the session's row count and the source's quantize mode,
            // which may have changed since it was built. If not, it is parked and the copy is
            // built here.
            if (static_cast<int32_t>(prepared->scenes.size()) == song->TotalScenes &&
                prepared->quantize_mode == source->quantize_mode) {
                copy = holder->takeTrack();
                song->adopt_prepared_track(copy, NextTrackId(*song));
            } else {
                // The Song keeps the unusable track and frees it with its other parked tracks.
                song->add_prepared_track(holder->takeTrack());
            }
        }
        // Also reached when no track was prepared. A failure to build returns before the copy
        // joins the list, so the order and ids of the tracks have not changed and nothing is
        // recorded.
        if (copy == nullptr) {
            try {
                copy = song->create_track_object(NextTrackId(*song), source->quantize_mode, false);
            } catch (const std::exception& e) {
                QV_LOG(1) << "[CORETHREAD] TrackDuplicate: copy could not be built what=" << e.what()
                          << std::endl;
                return;
            }
        }
        // The copy is outside the list: no block can reach it while it is filled.
        CopyTrackSettingsForDuplicate(*song, *source, *copy);
        // Collected while the source is locked. `paused` tells the collector whether the stream
        // was asked to stand still, which a loaded plug-in in the source has already ensured
        // above.
        records = CollectDuplicatedPlugins(*source, copy->id, paused);
        // A negative index means right behind the source: a source at position 3 puts the copy at
        // 4.
        const int32_t at = p.insertIndex < 0 ? source_position + 1 : p.insertIndex;
        song->insert_track_at(copy, at, true);
        // Ids follow list positions, as after every other insertion, deletion and move; otherwise an
        // undo and redo of the copy (which renumber) would give the tracks other ids than the copy did.
        RenumberTracksByClass(*song);
    }
    // The copy is already in the list, but it becomes ready only here, once it is filled and
    // numbered.
    CommitNewTrack(*song, copy);
    action.kind = TrackAdded;
    action.track = copy;
    action.trackId = copy->id;
    Record(ctx, std::move(action));
    QV_LOG(1) << "[DIAG] TrackDuplicate src=" << p.sourceTrackId << " dst=" << copy->id << " commitUs="
              << std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                       started)
                     .count()
              << std::endl;
    if (!records.empty()) {
        if (CoreThread* core = GetRuntimeCoreThread()) {
            QueueDuplicatedPluginLoads(*core, copy->id, records);
        } else {
            QV_LOG(1) << "[CORETHREAD] TrackDuplicate: no core thread to load the copy's plug-ins dst=" << copy->id
                      << std::endl;
            // Nobody will load these plug-ins, so the state files saved for them are deleted; they
            // would otherwise be left on disk.
            for (const DuplicatedPluginRecord& r : records)
                if (r.snapshotSaved) std::remove(r.snapshotPath.c_str());
        }
    }
    AnnounceStructureChange(ctx, "track-duplicate", true);
    if (CoreThread* core = GetRuntimeCoreThread()) HoldPluginLoadsAfterDuplicate(*core);
}

// Kind 131.
void ReorderTracks(const CoreCommandContext& ctx, const ui_cmd::MovePositionsPayload& p) {
    Song* song = ctx.song;
    if (song == nullptr) {
        QV_LOG_AS(3, 1) << "[CORETHREAD] TrackReorder: song_ == nullptr" << std::endl;
        return;
    }
    SessionHistoryAction action;
    NoteSessionClockBefore(*song, action);
    bool moved = false;
    int32_t placed = -1;
    {
        // Declared before the lock so that it is destroyed after it: the mutex is released first,
        // then the stream restarts.
        OptionalPause scope(ctx, true, "track-reorder");
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        const int32_t n = static_cast<int32_t>(song->tracks.size());
        if (n >= 2 && p.fromIndex >= 0 && p.toIndex >= 0 && p.fromIndex < n && p.toIndex < n &&
            p.fromIndex != p.toIndex) {
            const Track* moving = song->tracks[static_cast<size_t>(p.fromIndex)];
            song->move_track(p.fromIndex, p.toIndex);
            placed = PositionOf(*song, moving);
            // Judged by where the track stands now, not by the index asked for. If the Song left
            // it in place, there is no entry and no announcement.
            moved = placed != p.fromIndex;
        }
    }
    if (!moved) return;
    // The entry names where the track went, which is not the position asked for when that lies in or
    // beyond the return tracks (the track goes after them): undo moves it back from there.
    action.kind = TrackMoved;
    action.slot = placed;
    action.slotB = p.fromIndex;
    Record(ctx, std::move(action));
    AnnounceStructureChange(ctx, "track-reorder", true);
}

// ---- Converting a MIDI track to audio

// A converted clip is at most as long as an imported file may be (2^29 samples over both channels), so
// a corrupt or absurd MIDI length never asks the core thread for gigabytes or overflows a frame count.
constexpr int64_t kMaxConvertedClipFrames = (int64_t{1} << 29) / 2;

// The conversion drives the track's blocks itself while the stream is paused, so the plug-ins have
// to be running first. The transport is started only where it is not playing yet; processing is
// started on each plug-in in any case.
void StartTrackPlugins(Track& track) {
    for (PluginFactory* factory : track.plugin_slots) {
        if (factory == nullptr) continue;
        std::shared_ptr<IPlugin> plugin = factory->getPlugin();
        if (plugin == nullptr) continue;
        if (!plugin->isTransportPlaying()) plugin->startTransport();
        plugin->startProcessing();
    }
}

// Renders one MIDI layer of the track's current cell through the track and makes the result the
// layer's audio. Called with the Song's mutex held and the stream paused; false when the layer keeps
// its MIDI clip (a length past the bound, or no memory for the render).
bool RenderMidiLayerToAudio(Song& song, Track& track, Scene& cell, Layer& layer, int32_t rate, int32_t block) {
    // The caller has made sure that the layer has a MIDI clip and that its length is at least 1;
    // the position of the last frame below depends on it.
    MidiClip& midi = *layer.midiClip;
    std::vector<MidiEvent> saved_events;
    int32_t saved_length = 0;
    {
        std::lock_guard<std::recursive_mutex> clip_lock(midi.mutex);
        saved_length = midi.LengthSamples;
    }
    const int64_t length = saved_length;
    // One second is added for the tail: 88200 samples at 44100 Hz give 132300 frames. The sum is
    // taken in 64 bits, so a length near the 32-bit limit cannot overflow before the test. The
    // bound of 268435456 frames also keeps the later casts to int32_t in range.
    const int64_t frames = length + rate;
    if (frames > kMaxConvertedClipFrames) {
        QV_LOG(1) << "[CORETHREAD] ConvertMidiTrackToAudio: clip too long trackId=" << track.id
                  << " layer=" << layer.Id << " frames=" << frames << " max=" << kMaxConvertedClipFrames
                  << std::endl;
        return false;
    }
    std::vector<float> samples;
    try {
        // What may run out of memory here comes before the clip is changed, so a failure leaves it
        // as it was. The reserve makes room for the 32 events added below (16 channels, two each),
        // so those push_backs do not allocate.
        samples.assign(static_cast<size_t>(frames) * 2u, 0.0f);
        std::lock_guard<std::recursive_mutex> clip_lock(midi.mutex);
        saved_events = midi.events;
        midi.events.reserve(midi.events.size() + 32u);
    } catch (const std::bad_alloc&) {
        QV_LOG(1) << "[CORETHREAD] ConvertMidiTrackToAudio: no memory for the render trackId=" << track.id
                  << " layer=" << layer.Id << " frames=" << frames << std::endl;
        return false;
    }

    // The whole track is rendered, so the cell's other layers are switched off to keep them out of
    // this layer's audio.
    for (Layer* other : cell.layers) {
        if (other != nullptr && other->free == 0) other->active = 0;
    }
    // Playback state left from earlier use is reset and the position set to the start, so the
    // render begins at the clip's first sample.
    layer.reset_midi_state();
    layer.seek(0.0f, 0.0f);
    layer.active = 1;
    layer.rewind();
    {
        std::lock_guard<std::recursive_mutex> clip_lock(midi.mutex);
        // The clip covers the tail during the render, so playing past the old end still falls
        // inside it. The real length is put back afterwards.
        midi.LengthSamples = static_cast<int32_t>(frames);
        // The last sample of the original material: length 88200 gives 88199. Each of the 16
        // channels gets two Control Change messages there, 123 (All Notes Off) and 120 (All Sound
        // Off), so a note without its own end does not sound on through the added second.
        const uint32_t last = static_cast<uint32_t>(length - 1);
        for (uint8_t channel = 0; channel < 16; ++channel) {
            midi.events.push_back(MidiEvent{static_cast<uint8_t>(0xB0 | channel), 123, 0, last});
            midi.events.push_back(MidiEvent{static_cast<uint8_t>(0xB0 | channel), 120, 0, last});
        }
        // The messages were appended behind the clip's own events, some of which may lie later in
        // time, so the order has to be restored.
        SortMidiEvents(midi.events);
    }

    for (int64_t done = 0; done < frames;) {
        track.process_block(static_cast<uint64_t>(block), nullptr, 0);
        // The track renders full blocks, but only what still fits is copied: 1000 frames in blocks
        // of 256 copy 256, 256, 256 and 232. Without the cut the last copy would run past the
        // buffer. Offsets are doubled because each frame holds two samples.
        const int64_t n = std::min<int64_t>(block, frames - done);
        track.copy_output_interleaved(samples.data() + done * 2, static_cast<uint64_t>(n));
        done += n;
    }

    {
        std::lock_guard<std::recursive_mutex> clip_lock(midi.mutex);
        // Restored before the audio clip is created, so if that fails the layer still has its own
        // events and length.
        midi.events = std::move(saved_events);
        midi.LengthSamples = saved_length;
    }
    AudioClip* clip = nullptr;
    try {
        clip = song.create_audio_clip_from_buffer(std::move(samples), 2, static_cast<int32_t>(frames), rate,
                                                  -1);
    } catch (const std::bad_alloc&) {
        clip = nullptr;
    }
    if (clip == nullptr) {
        QV_LOG(1) << "[CORETHREAD] ConvertMidiTrackToAudio: clip could not be stored trackId=" << track.id
                  << " layer=" << layer.Id << std::endl;
        layer.active = 0;
        return false;
    }
    layer.invalidate_warp_render();
    layer.clip = clip;
    // `midi` refers to this object, so nothing after this may use it. The layer belongs to the
    // cell copies that KeepTrackCellsForHistory put into the track; the original cell and its MIDI
    // clip are with the history entry.
    delete layer.midiClip;
    layer.midiClip = nullptr;
    layer.set_start_point(0.0f);
    // The end point is the last frame, not the count: 132300 frames end at 132299.
    layer.set_end_point(frames - 1 > 0 ? static_cast<float>(frames - 1) : 0.0f);
    layer.seek(0.0f, 0.0f);
    layer.active = 0;
    return true;
}

// Kind 146: renders every MIDI clip of the track through its instruments, one second longer for their
// release tails, and makes the track an audio track playing the results.
void ConvertMidiTrackToAudio(CoreCommandContext& ctx, const ui_cmd::ConvertMidiTrackToAudioPayload& p) {
    Song* song = ctx.song;
    if (song == nullptr) return;
    SessionHistoryAction action;
    Track* track = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        track = song->find_track(p.trackId);
        if (track == nullptr) return;
        // Nothing to convert. The track is still marked dirty, so its actual state is published
        // again.
        if (track->content_type.load() != kTrackMidi) {
            MarkTrackStateDirty(ctx, track->id);
            return;
        }
        action.kind = TrackCleared;
        NoteSessionClockBefore(*song, action);
        action.track = track;
        action.trackId = track->id;
        action.currentScene = track->current_scene;
        action.index = 0;
        action.oldContentType = kTrackMidi;
        action.newContentType = kTrackAudio;
    }
    {
        OptionalPause scope(ctx, true, "track-convert");
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        // The mutex was released before the pause, so the id is looked up again and must still
        // lead to the same track.
        if (song->find_track(p.trackId) != track) return;
        // Swaps copies into the track and moves the original cells into the entry. The render then
        // works on the copies, and undo has the untouched originals. If a cell cannot be copied,
        // the conversion ends before anything is rendered.
        if (!KeepTrackCellsForHistory(*song, *track, action.detachedScenes)) return;
        const IAudioConfig* config = song->audio_config;
        const double device_rate = config != nullptr ? config->getSampleRate() : 0.0;
        const int device_block = config != nullptr ? config->getFramesPerBuffer() : 0;
        // Without a device configuration the render uses 44100 Hz and blocks of 64 frames.
        const int32_t rate = device_rate > 0.0 ? static_cast<int32_t>(device_rate) : 44100;
        const int32_t block = device_block >= 1 ? device_block : 64;
        StartTrackPlugins(*track);
        const int saved_scene = track->current_scene;
        const bool was_playing = track->playing;
        // The render needs the track to be playing, and current_scene follows the row being
        // rendered. Both are borrowed, and both are put back after the loop.
        track->playing = true;
        for (size_t row = 0; row < track->scenes.size(); ++row) {
            Scene* cell = track->scenes[row];
            if (cell == nullptr) continue;
            track->current_scene = static_cast<int>(row);
            for (Layer* layer : cell->layers) {
                if (layer == nullptr || layer->free != 0 || layer->midiClip == nullptr) continue;
                int32_t length = 0;
                {
                    std::lock_guard<std::recursive_mutex> clip_lock(layer->midiClip->mutex);
                    length = layer->midiClip->LengthSamples;
                }
                // An empty clip stays as it is, and a layer that cannot be rendered does not stop
                // the rest, so the track may keep some MIDI clips.
                if (length >= 1) RenderMidiLayerToAudio(*song, *track, *cell, *layer, rate, block);
            }
            MarkSceneLayersDirty(ctx, track->id, static_cast<int32_t>(row));
        }
        track->playing = was_playing;
        // Changed only after the last row, because the instruments have to play the track as a
        // MIDI track until then.
        track->set_content_type(kTrackAudio);
        track->current_scene = saved_scene;
        MarkTrackStateDirty(ctx, track->id);
    }
    Record(ctx, std::move(action));
}

// ---- Scene rows

// Appends one new cell at row `row` to every track (rows must already count it).
void AppendRowCells(Song& song, int32_t row) {
    for (Track* t : song.tracks) {
        if (t == nullptr) continue;
        Scene* cell = CreateCellForTrack(&song, t, row);
        if (cell != nullptr) t->scenes.push_back(cell);
    }
}

// Adds one row at the end: n = 4 gives 5 rows and the new cells sit at row 4, while n below 1
// gives a single row 0. The count is raised first, then the names are fitted to it, and the cells
// come last, since AppendRowCells expects the row to be counted already.
void GrowRows(Song& song, int32_t n) {
    song.set_num_scenes(n < 1 ? 1 : n + 1);
    FitSceneNamesToRows(song);
    AppendRowCells(song, n < 1 ? 0 : n);
}

// Kind 147.
void AddScene(const CoreCommandContext& ctx) {
    Song* song = ctx.song;
    if (song == nullptr) {
        QV_LOG_AS(3, 1) << "[CORETHREAD] CreateScene: song_ == nullptr" << std::endl;
        return;
    }
    int32_t row = -1;
    SessionHistoryAction action;
    NoteSessionClockBefore(*song, action);
    {
        OptionalPause scope(ctx, true, "scene-create");
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        const int32_t n = song->TotalScenes;
        // The limit returns from inside the scope, so the stream restarts and the clock note is
        // dropped without an entry.
        if (n >= kMaxSessionScenes) {
            QV_LOG(1) << "[DIAG] SceneAdd refused=limit max=" << kMaxSessionScenes << std::endl;
            return;
        }
        GrowRows(*song, n);
        row = std::max(n, 0);
    }
    action.kind = SceneAdded;
    action.sceneIndex = row;
    Record(ctx, std::move(action));
    AnnounceStructureChange(ctx, "scene-create", true);
}

// Kind 148.
void DeleteScene(const CoreCommandContext& ctx, const ui_cmd::DeleteScenePayload& p) {
    Song* song = ctx.song;
    if (song == nullptr) {
        QV_LOG_AS(3, 1) << "[CORETHREAD] SceneDelete: song_ == nullptr" << std::endl;
        return;
    }
    SceneShapeRecord record;
    bool deleted = false;
    SessionHistoryAction action;
    NoteSessionClockBefore(*song, action);
    {
        OptionalPause scope(ctx, true, "scene-delete");
        // Fills `record` with what the row held. From here the record needs one taker:
        // clear_scene_snapshot when the delete was refused, or the history entry through
        // TakeSceneRowRecord.
        deleted = song->delete_scene(p.sceneIndex, record);
    }
    if (!deleted) {
        song->clear_scene_snapshot(record);
        return;
    }
    action.kind = SceneRemoved;
    action.sceneIndex = p.sceneIndex;
    TakeSceneRowRecord(record, action.sceneSnapshot);
    Record(ctx, std::move(action));
    RepairSongAfterMaterialEdit(ctx, "scene-delete");
    AnnounceStructureChange(ctx, "scene-delete", true);
}

// Kind 149.
void ReorderScenes(const CoreCommandContext& ctx, const ui_cmd::MovePositionsPayload& p) {
    Song* song = ctx.song;
    if (song == nullptr) {
        QV_LOG_AS(3, 1) << "[CORETHREAD] SceneReorder: song_ == nullptr" << std::endl;
        return;
    }
    SessionHistoryAction action;
    NoteSessionClockBefore(*song, action);
    bool moved = false;
    {
        OptionalPause scope(ctx, true, "scene-reorder");
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        const int32_t n = song->TotalScenes;
        if (n >= 2 && p.fromIndex >= 0 && p.toIndex >= 0 && p.fromIndex < n && p.toIndex < n &&
            p.fromIndex != p.toIndex) {
            // The requested row is recorded as the destination, without the position check of
            // ReorderTracks. slot holds where the row went and slotB where it came from, as with
            // tracks.
            song->move_scene(p.fromIndex, p.toIndex);
            moved = true;
        }
    }
    if (!moved) return;
    action.kind = SceneMoved;
    action.slot = p.toIndex;
    action.slotB = p.fromIndex;
    Record(ctx, std::move(action));
    AnnounceStructureChange(ctx, "scene-reorder", true);
}

// Kind 150.
void CopyScene(const CoreCommandContext& ctx, const ui_cmd::CopyScenePayload& p) {
    Song* song = ctx.song;
    if (song == nullptr) {
        QV_LOG_AS(3, 1) << "[CORETHREAD] SceneCopy: song_ == nullptr" << std::endl;
        return;
    }
    // Held to the end of the function, so the entry is recorded and the change announced before
    // the stream restarts.
    OptionalPause scope(ctx, true, "scene-copy");
    // Which kind of entry results is not known yet, so the clock is noted in a blank one, which is
    // later moved into the overwrite or the insert entry.
    SessionHistoryAction clock;
    NoteSessionClockBefore(*song, clock);
    SceneShapeRecord record;
    bool overwritten = false;
    int32_t inserted_row = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        const int32_t n = song->TotalScenes;
        const bool overwrite = p.overwrite != 0;
        const bool overwrite_valid = overwrite && p.fromIndex >= 0 && p.fromIndex < n && p.toIndex >= 0 &&
                                     p.toIndex < n && p.fromIndex != p.toIndex;
        // Inserting may name the position after the last row and may use the source's own
        // position; overwriting may do neither. With 4 rows, toIndex 4 appends a copy but is
        // refused as an overwrite.
        const bool insert_valid =
            !overwrite && p.fromIndex >= 0 && p.fromIndex < n && p.toIndex >= 0 && p.toIndex <= n;
        if (n >= 1 && overwrite_valid) {
            // Clearing saves the old contents in `record` first. The copy is made only if that
            // succeeded, so an overwritten row can be brought back.
            if (song->clear_scene_row(p.toIndex, record)) {
                song->copy_scene_contents(p.fromIndex, p.toIndex);
                overwritten = true;
            }
        } else if (n >= 1 && insert_valid) {
            if (n >= kMaxSessionScenes) {
                QV_LOG(1) << "[DIAG] SceneCopy refused=limit max=" << kMaxSessionScenes << std::endl;
            } else {
                // Read before the rows shift, while fromIndex still names the source. The new row
                // is added at the end and named there, and it is then moved to its place together
                // with its name.
                const std::string source_name = song->get_scene_name(p.fromIndex);
                GrowRows(*song, n);
                if (!source_name.empty()) song->set_scene_name(n, source_name + " copy");
                int32_t row = n;
                if (p.toIndex < n) {
                    song->move_scene(n, p.toIndex);
                    row = p.toIndex;
                }
                // The inserted row pushes the source down when it lands at or above it. With 4
                // rows, copying 2 to 1 moves the new row from 4 to 1 and the source to 3, so row 3
                // is copied into 1; copying 1 to 3 leaves the source at 1.
                const int32_t source_row = p.fromIndex >= row ? p.fromIndex + 1 : p.fromIndex;
                song->copy_scene_contents(source_row, row);
                inserted_row = row;
            }
        }
    }
    if (overwritten) {
        SessionHistoryAction action;
        action = std::move(clock);
        action.kind = SceneOverwritten;
        action.sceneIndex = p.toIndex;
        TakeSceneRowRecord(record, action.sceneSnapshot);
        Record(ctx, std::move(action));
    } else if (inserted_row >= 0) {
        SessionHistoryAction action;
        action = std::move(clock);
        action.kind = SceneAdded;
        action.sceneIndex = inserted_row;
        Record(ctx, std::move(action));
    } else {
        // Reached when the positions were invalid, the limit was met or the row could not be
        // cleared. The record is released, and nothing is recorded or announced.
        song->clear_scene_snapshot(record);
        return;
    }
    AnnounceStructureChange(ctx, "scene-copy", true);
}

// Kind 151: names only, under the Song's mutex; no pause.
void SetSceneName(const CoreCommandContext& ctx, ui_cmd::SetSceneNamePayload& p) {
    Song* song = ctx.song;
    if (song == nullptr) {
        QV_LOG_AS(3, 1) << "[CORETHREAD] SetSceneName: song_ == nullptr" << std::endl;
        return;
    }
    std::string old_name;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        // An empty name is ignored rather than used to erase the old one, and the same name again
        // makes no entry.
        if (p.sceneIndex < 0 || p.sceneIndex >= song->TotalScenes || p.name.empty()) return;
        old_name = song->get_scene_name(p.sceneIndex);
        if (old_name == p.name) return;
        song->set_scene_name(p.sceneIndex, p.name);
    }
    SessionHistoryAction action;
    action.kind = SceneRenamed;
    action.sceneIndex = p.sceneIndex;
    action.newText = p.name;
    action.oldText = std::move(old_name);
    Record(ctx, std::move(action));
    // Pending work is kept, unlike after the other edits, because no track or row changes its
    // position.
    AnnounceStructureChange(ctx, "scene-rename", false);
}

}  // namespace

// True means that the kind is one of these commands, even when its payload is missing or the
// command refuses; false leaves it to another handler.
bool ExecuteSessionStructureCommandCore(CoreCommandContext& ctx, UiCommand& cmd) {
    switch (cmd.kind()) {
        case 58:
            if (auto* p = cmd.get_if<58>()) CreateTrackLegacy(ctx, *p);
            return true;
        case 59:
            if (auto* p = cmd.get_if<59>()) AddTrack(ctx, *p);
            return true;
        case 129:
            if (auto* p = cmd.get_if<129>()) DeleteTracks(ctx, *p);
            return true;
        case 130:
            if (auto* p = cmd.get_if<130>()) DuplicateTrack(ctx, *p);
            return true;
        case 131:
            if (auto* p = cmd.get_if<131>()) ReorderTracks(ctx, *p);
            return true;
        case 146:
            if (auto* p = cmd.get_if<146>()) ConvertMidiTrackToAudio(ctx, *p);
            return true;
        case 147:
            AddScene(ctx);
            return true;
        case 148:
            if (auto* p = cmd.get_if<148>()) DeleteScene(ctx, *p);
            return true;
        case 149:
            if (auto* p = cmd.get_if<149>()) ReorderScenes(ctx, *p);
            return true;
        case 150:
            if (auto* p = cmd.get_if<150>()) CopyScene(ctx, *p);
            return true;
        case 151:
            if (auto* p = cmd.get_if<151>()) SetSceneName(ctx, *p);
            return true;
        default:
            return false;
    }
}

std::unique_ptr<Scene> CloneCellForHistory(Song& song, Track& track, int32_t row) {
    if (row < 0 || static_cast<size_t>(row) >= track.scenes.size()) return nullptr;
    try {
        const Scene* from = track.scenes[static_cast<size_t>(row)];
        // Owned from the start, so an exception or an early return below frees the half-filled
        // cell.
        std::unique_ptr<Scene> copy(CreateCellForTrack(&song, &track, row));
        if (copy == nullptr) return nullptr;
        // An empty slot in the track is copied as a fresh cell without layers, not treated as a
        // failure.
        if (from != nullptr) {
            for (Layer* layer : from->layers) {
                if (layer == nullptr || layer->free != 0) continue;
                Layer* kept = song.create_layer_copy(layer, copy.get(), false);
                // One layer that cannot be copied discards the whole copy: a cell missing a layer
                // would lose material on undo.
                if (kept == nullptr) return nullptr;
                // Undo gives the page back the layers it knew: same ids, names and play states.
                kept->Id = layer->Id;
                kept->name = layer->name;
                kept->active = layer->active;
            }
            copy->StopButtonEnabled.store(from->StopButtonEnabled.load());
        }
        return copy;
    } catch (const std::exception& e) {
        QV_LOG(1) << "[CORETHREAD] cell copy for history failed trackId=" << track.id << " row=" << row
                  << " what=" << e.what() << std::endl;
        return nullptr;
    }
}

// Exchanges the cell for a copy of itself: the original leaves for the history and the copy stays
// in the track. The copy is built first, so if that fails the track still has its own cell. The
// caller must keep the renderer away from the slot meanwhile.
std::unique_ptr<Scene> KeepCellForHistory(Song& song, Track& track, int32_t row) {
    std::unique_ptr<Scene> copy = CloneCellForHistory(song, track, row);
    if (copy == nullptr) return nullptr;
    Scene*& slot = track.scenes[static_cast<size_t>(row)];
    std::unique_ptr<Scene> original(slot);
    slot = copy.release();
    return original;
}

// The reverse of KeepCellForHistory: frees the copy standing in the row and gives the original
// back to the track. The row is not checked and must exist, and pointers into the copy are invalid
// afterwards.
void PutKeptCellBack(Track& track, int32_t row, std::unique_ptr<Scene> original) {
    Scene*& slot = track.scenes[static_cast<size_t>(row)];
    delete slot;
    slot = original.release();
}

Layer* CopyOfKeptLayer(const Scene& original, const Layer* layer, const Scene& copy) {
    // The copy holds the original's layers in use, in their order, and nothing else in use.
    size_t ordinal = 0;
    bool found = false;
    // Counts the layers in use ahead of the wanted one, so free slots do not matter. If the
    // original holds free, A, free, B, then B has ordinal 1 and is matched with the second layer
    // in use of the copy.
    for (const Layer* l : original.layers) {
        if (l == nullptr || l->free != 0) continue;
        if (l == layer) {
            found = true;
            break;
        }
        ++ordinal;
    }
    // A layer that is not among the original's layers in use has no counterpart.
    if (!found) return nullptr;
    for (Layer* l : copy.layers) {
        if (l == nullptr || l->free != 0) continue;
        // Compared before it is lowered: ordinal 1 passes over the first layer in use and returns
        // the second. The function returns at 0, so the unsigned count does not go on after
        // wrapping.
        if (ordinal-- == 0) return l;
    }
    return nullptr;
}

// Works on the whole track or not at all. On success out[row] is the original of that row, and the
// track holds the copies.
bool KeepTrackCellsForHistory(Song& song, Track& track, std::vector<std::unique_ptr<Scene>>& out) {
    out.clear();
    for (size_t row = 0; row < track.scenes.size(); ++row) {
        std::unique_ptr<Scene> original = KeepCellForHistory(song, track, static_cast<int32_t>(row));
        if (original == nullptr) {
            // Undoes the rows exchanged so far, from the last to the first. Entries were added in
            // row order, so the last index is also its row: a failure at row 3 puts back 2, 1 and
            // 0, and `out` ends up empty.
            while (!out.empty()) {
                PutKeptCellBack(track, static_cast<int32_t>(out.size() - 1), std::move(out.back()));
                out.pop_back();
            }
            return false;
        }
        out.push_back(std::move(original));
    }
    return true;
}
