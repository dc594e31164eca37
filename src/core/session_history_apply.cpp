// Undo and redo: the apply of each recorded kind, the single and gesture steps and the history
// commands. Core thread only, between blocks; the Song's recursive mutex is held where tracks, cells
// and layers change, and the engine is paused (restoring exactly the state it was found in) around
// changes of the track or scene structure.
#include "core/session_history_apply.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_server.h"
#include "audio/master.h"
#include "core/commands_clip_import.h"
#include "core/core_commands.h"
#include "core/engine_pause_scope.h"
#include "core/layer_edit_support.h"
#include "core/master_state_commands.h"
#include "core/plugin_slot_commands.h"
#include "core/preferences_runtime.h"
#include "core/session_history.h"
#include "core/track_mixer_commands.h"
#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_event.h"
#include "foundation/ui_event_publishers.h"
#include "foundation/ui_runtime.h"
#include "midimap/midi_map_edit.h"
#include "midimap/midi_map_history.h"
#include "song/session_structure.h"
#include "song/song.h"
#include "song/song_records.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/metro.h"
#include "tracks/scene.h"
#include "tracks/track.h"
#include "tracks/ui_event_builders.h"

namespace {

// The engine pause of a structural apply; none without an audio server (a bare Song in tests) or when
// not asked. The scope resumes only an engine it found running, so an engine held on purpose stays so.
class ApplyPause {
public:
    // The pause is only emplaced into the optional member, so it lasts exactly as long as this
    // object. Callers declare it before their lock_guard: destruction runs in reverse, so the
    // mutex is released first and the engine resumes afterwards. Swapping the two declarations
    // would resume the engine with the Song still locked.
    ApplyPause(const CoreCommandContext& ctx, bool pause) {
        if (pause && ctx.audio_server != nullptr) scope_.emplace(ctx.audio_server);
    }

private:
    std::optional<EnginePauseScope> scope_;
};

// Compares addresses only and does not read through the pointer, so it can be asked about a track
// that may already be deleted. Null counts as not listed.
bool TrackListed(const Song& song, const Track* track) {
    return track != nullptr && std::find(song.tracks.begin(), song.tracks.end(), track) != song.tracks.end();
}

// Gives the zero-based place in the track list, or -1 when the track is not there. ApplyTrackAdded
// uses the -1 both to refuse a track that is gone and, after the delete, to confirm that it really
// left the list.
int32_t PositionOf(const Song& song, const Track* track) {
    const auto it = std::find(song.tracks.begin(), song.tracks.end(), track);
    return it == song.tracks.end() ? -1 : static_cast<int32_t>(it - song.tracks.begin());
}

// The stored address when it is still listed; by id only when no address was stored, so a track that
// was deleted and re-created with the same id is never taken for the old one.
Track* ResolveTrack(Song& song, Track* stored, int32_t id) {
    // The mutex is recursive, so callers that already hold it, such as GestureEntryApplicable, can
    // call this without blocking themselves. The lock ends on return; the pointer stays usable
    // afterwards because tracks are changed on the core thread, which is the one running this.
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    if (stored != nullptr) return TrackListed(song, stored) ? stored : nullptr;
    for (Track* t : song.tracks) {
        if (t != nullptr && t->id == id) return t;
    }
    return nullptr;
}

// Accepts a null track so that lookups can be chained: a track that ResolveTrack did not find
// gives a null cell here, and ResolveLayer then gives a null layer. The caller needs only the last
// check. A row that exists can still hold a null cell, which is returned as it is.
Scene* ResolveCell(Track* track, int32_t row) {
    if (track == nullptr || row < 0 || static_cast<size_t>(row) >= track->scenes.size()) return nullptr;
    return track->scenes[static_cast<size_t>(row)];
}

// With a stored address, the layer must still be listed in this cell and carry the same id, so an
// address reused for another layer is not taken for the old one. The stored pointer is compared
// and not followed until it has matched a listed layer. The search by id runs only when no address
// was stored.
Layer* ResolveLayer(Scene* cell, Layer* stored, int32_t id) {
    if (cell == nullptr) return nullptr;
    for (Layer* l : cell->layers) {
        if (l != nullptr && l == stored && l->Id == id) return l;
    }
    return stored == nullptr ? cell->find_layer(id) : nullptr;
}

// Looks for the clip by address. The layer applies use it before bringing a layer back, and the
// clip applies use it to tell which side owns the clip: in the pool, the Song has it; out of the
// pool, a ClipRemoved entry holds it.
bool ClipInPool(const Song& song, const AudioClip* clip) {
    return std::find(song.audio_clip_pool.begin(), song.audio_clip_pool.end(), clip) !=
           song.audio_clip_pool.end();
}

// A discarded layer is a freed slot that still keeps its material for undo.
bool LayerDiscarded(const Layer* layer) { return layer->free != 0; }

// Copies which object the entry is about, not the values it changed, so each caller still fills in
// the old and new state. The layer pointer is read with get() because a move would clear it in the
// source, and the source action may be needed again when a gesture group is rolled back. The kind
// is copied too; applies whose inverse is the opposite edit overwrite it afterwards.
void CopyTargets(const SessionHistoryAction& from, SessionHistoryAction& to) {
    to.kind = from.kind;
    to.track = from.track;
    to.trackId = from.trackId;
    to.sceneIndex = from.sceneIndex;
    to.layer = from.layer.get();
    to.layerId = from.layerId;
    to.index = from.index;
}

// Reads song.metro without a check, so callers must have refused a null metronome first, as both
// metronome cases of ApplySessionValue do. The event states enabled, which is the reverse of the
// stored is_muted flag.
void PublishMetronome(Song& song) {
    MetronomeState state;
    state.enabled = !song.metro->is_muted;
    state.volume = static_cast<float>(song.metro->volume);
    state.toPfl = song.routeToPfl;
    PublishMetronomeStateEvent(std::move(state));
}

void ResetMeters(Song& song) {
    if (song.master != nullptr) song.master->reset_meters();
}

// ---- Scene rows

}  // namespace

// Turns the Song's raw-pointer record into a snapshot that owns its cells. It is called only after
// the Song has handed the row over, in the applies that file an inverse.
void TakeSceneRowRecord(SceneShapeRecord& record, SessionSceneRowSnapshot& out) {
    out.index = record.index;
    out.name.clear();
    // A record without a name for its row leaves the name empty, and MakeRowRecord later reads an
    // empty name as "keep the present one" when it overwrites a row.
    if (record.index >= 0 && record.index < static_cast<int32_t>(record.scene_names.size()))
        out.name = record.scene_names[static_cast<size_t>(record.index)];
    out.scenes.clear();
    out.trackIds.clear();
    for (Scene* cell : record.cells) {
        // The owner's id is kept beside each cell so that RowSnapshotFits can later tell whether
        // the columns still match the tracks. A null cell or one without an owner gets -1, which
        // that check skips when comparing ids.
        out.trackIds.push_back(cell != nullptr && cell->owner_track != nullptr ? cell->owner_track->id : -1);
        out.scenes.emplace_back(cell);
    }
    out.currentScenes = record.track_current_scenes;
    out.chainIds = record.chain_ids;
    out.sessionCurrentScene = record.current_scene;
    out.shapeKept = true;
    // From here the unique_ptrs in the snapshot own the cells. Clearing the raw list keeps the
    // record from naming them as well, which could free or reuse a cell twice.
    record.cells.clear();
}

namespace {

// Whether the stored row has one cell for every track, in the tracks' order.
bool RowSnapshotFits(const Song& song, const SessionSceneRowSnapshot& snapshot) {
    // One cell per track is required, so a track added or deleted since the row was stored makes
    // the row unfit and the step is refused. For example, a row stored with 4 tracks does not fit
    // a song that has 5.
    if (snapshot.scenes.size() != song.tracks.size()) return false;
    for (size_t i = 0; i < song.tracks.size(); ++i) {
        if (song.tracks[i] == nullptr || snapshot.scenes[i] == nullptr) return false;
        // Ids are compared only where one was stored and is not negative. A snapshot with a
        // shorter id list, or with -1 for a cell without an owner, is judged by its cell count and
        // non-null cells alone.
        if (i < snapshot.trackIds.size() && snapshot.trackIds[i] >= 0 &&
            snapshot.trackIds[i] != song.tracks[i]->id)
            return false;
    }
    return true;
}

// The Song's record form of the stored row, handing the cells over. `inserting` names the row as a
// new one (the names and current row move past it).
SceneShapeRecord MakeRowRecord(const Song& song, SessionSceneRowSnapshot& snapshot, bool inserting) {
    // Starts from the song's present shape and then replaces the parts the snapshot knows. The
    // cells are released into raw pointers here, so after this call the caller must either have
    // the Song accept the record or give the cells back with ReturnRowRecord; otherwise nobody
    // owns them.
    SceneShapeRecord record;
    record.index = snapshot.index;
    record.current_scene = song.currentScene;
    record.scene_names = song.SceneNames;
    record.chain_ids = song.sceneChainIds;
    const size_t row = static_cast<size_t>(std::max(snapshot.index, 0));
    // With shapeKept set, the chain and current row go back exactly as they were noted, and the
    // adjustment for an inserted row below is skipped because the noted value already counts that
    // row.
    if (snapshot.shapeKept) {
        record.chain_ids = snapshot.chainIds;
        record.current_scene = snapshot.sessionCurrentScene;
    }
    if (inserting) {
        // Without a noted shape, the current row must move along when a row is inserted at or
        // above it. Inserting at 2 while row 3 is current makes the current row 4; inserting at 5
        // leaves it at 3.
        if (!snapshot.shapeKept && song.currentScene >= snapshot.index) ++record.current_scene;
        // The insert place is limited to the end of the list, since the name list can be shorter
        // than the row count. Inserting row 6 into 4 names appends the name as the fifth.
        record.scene_names.insert(record.scene_names.begin() + std::min(row, record.scene_names.size()),
                                  snapshot.name);
    } else if (row < record.scene_names.size() && !snapshot.name.empty()) {
        record.scene_names[row] = snapshot.name;
    }
    for (std::unique_ptr<Scene>& cell : snapshot.scenes) record.cells.push_back(cell.release());
    record.track_current_scenes = snapshot.currentScenes;
    return record;
}

// Gives the cells a refused record still holds back to the snapshot.
void ReturnRowRecord(SceneShapeRecord& record, SessionSceneRowSnapshot& snapshot) {
    // Clearing the snapshot first is harmless because MakeRowRecord has released every pointer in
    // it, so only empty unique_ptrs go. Afterwards the action owns the row again, and dropping the
    // entry frees the cells through it.
    snapshot.scenes.clear();
    for (Scene* cell : record.cells) snapshot.scenes.emplace_back(cell);
    record.cells.clear();
}

// An entry's kind names the edit that was made, and its apply reverses that edit. A SceneRemoved
// entry therefore puts the row back and files a SceneAdded inverse, whose own apply takes the row
// out again. The same pairing holds for tracks, layers and clips below, and it lets undo and redo
// share one set of functions.
bool ApplySceneRemoved(CoreCommandContext& ctx, SessionHistoryAction& a, SessionHistoryAction& inv) {
    Song& song = *ctx.song;
    ApplyPause pause(ctx, true);
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    // An index equal to TotalScenes is allowed, because the removed row may have been the last
    // one: with 4 rows left, index 4 puts the row back at the end. Everything is checked before
    // MakeRowRecord takes the cells out of the snapshot.
    if (a.sceneIndex < 0 || a.sceneIndex > song.TotalScenes || !RowSnapshotFits(song, a.sceneSnapshot))
        return false;
    // The action's own row index decides where the row goes, whatever index the snapshot was taken
    // with.
    a.sceneSnapshot.index = a.sceneIndex;
    SceneShapeRecord record = MakeRowRecord(song, a.sceneSnapshot, true);
    if (!song.restore_deleted_scene(record)) {
        ReturnRowRecord(record, a.sceneSnapshot);
        return false;
    }
    inv.kind = SceneAdded;
    inv.sceneIndex = a.sceneIndex;
    return true;
}

// Deletes the row again and keeps it: delete_scene moves the cells into the record, and
// TakeSceneRowRecord makes the inverse their owner. A refused delete returns before the inverse is
// filled in, so no half-built entry is left.
bool ApplySceneAdded(CoreCommandContext& ctx, SessionHistoryAction& a, SessionHistoryAction& inv) {
    Song& song = *ctx.song;
    ApplyPause pause(ctx, true);
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    SceneShapeRecord record;
    if (!song.delete_scene(a.sceneIndex, record)) return false;
    inv.kind = SceneRemoved;
    inv.sceneIndex = a.sceneIndex;
    TakeSceneRowRecord(record, inv.sceneSnapshot);
    return true;
}

bool ApplySceneOverwritten(CoreCommandContext& ctx, SessionHistoryAction& a, SessionHistoryAction& inv) {
    Song& song = *ctx.song;
    ApplyPause pause(ctx, true);
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    const int32_t row = a.sceneIndex;
    // Checked before the row is taken out: a stored row that no longer fits would otherwise be refused
    // after the live cells had gone, leaving the row empty.
    if (row < 0 || row >= song.TotalScenes || !RowSnapshotFits(song, a.sceneSnapshot)) return false;
    // Two records are in play: `taken` receives the live row, `stored` carries the row to put
    // back. Only when the stored row is in place do the live cells pass to the inverse; until then
    // `taken` is the means of putting them back.
    SceneShapeRecord taken;
    if (!song.clear_scene_row(row, taken)) return false;
    a.sceneSnapshot.index = row;
    SceneShapeRecord stored = MakeRowRecord(song, a.sceneSnapshot, false);
    if (!song.restore_scene_row(stored)) {
        ReturnRowRecord(stored, a.sceneSnapshot);
        // The row's own cells go back in place of the empty ones.
        song.restore_scene_row(taken);
        song.clear_scene_snapshot(taken);
        return false;
    }
    inv.kind = SceneOverwritten;
    inv.sceneIndex = row;
    TakeSceneRowRecord(taken, inv.sceneSnapshot);
    return true;
}

// A plug-in move or swap is undone by the move back; its inverse is the same move again.
bool ApplyPluginMoved(SessionHistoryAction& a, SessionHistoryAction& inv) {
    CoreThread* core = GetRuntimeCoreThread();
    // The action names the move to run, from trackId and slot index to trackIdB and slotB. The
    // inverse below exchanges the two ends, so each apply files the opposite move, and the same
    // function serves undo and redo. Without a running core thread the step is refused.
    if (core == nullptr || !HandleTrackMovePlugin(*core, a.trackId, a.index, a.trackIdB, a.slotB, false)) return false;
    inv.kind = PluginMoved;
    inv.trackId = a.trackIdB;
    inv.index = a.slotB;
    inv.trackIdB = a.trackId;
    inv.slotB = a.index;
    return true;
}

bool ApplyMove(CoreCommandContext& ctx, SessionHistoryAction& a, SessionHistoryAction& inv) {
    Song& song = *ctx.song;
    ApplyPause pause(ctx, true);
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    const bool tracks = a.kind == TrackMoved;
    // Tracks and scene rows share this code and differ only in the count that limits both
    // positions. A move onto its own place is refused, since it would file a step that changes
    // nothing.
    const int32_t count = tracks ? static_cast<int32_t>(song.tracks.size()) : song.TotalScenes;
    if (a.slot < 0 || a.slotB < 0 || a.slot >= count || a.slotB >= count || a.slot == a.slotB) return false;
    if (tracks) {
        // Back to exactly where it was, which the move rule (no ordinary track on a return track's place)
        // may not allow once return tracks lead the list.
        if (!MoveTrackToPosition(song, a.slot, a.slotB)) return false;
    } else {
        song.move_scene(a.slot, a.slotB);
    }
    // The action's slot is where the item is now and slotB is where it should go. An entry with
    // slot 5 and slotB 2 moves item 5 to 2, and the inverse then holds slot 2 and slotB 5.
    inv.kind = a.kind;
    inv.slot = a.slotB;
    inv.slotB = a.slot;
    return true;
}

// ---- Tracks

// Renders ahead at once after a track came back, so the first blocks with it are ready in time.
void RenderAheadAfterTrackChange(const CoreCommandContext& ctx) {
    // A server that is not ready, not streaming or has no device selected has no output to fill,
    // so the function leaves. ApplyTrackAdded calls this after its pause scope has closed, because
    // an engine still paused would not be streaming normally.
    AudioServer* server = ctx.audio_server;
    if (server == nullptr || !server->isEngineReady() || !server->isStreamStarted() ||
        !server->hasSelectedDevice())
        return;
    const int frames = server->getFramesPerBuffer();
    // Small buffers get more blocks ahead because each one covers less time: 16 frames or fewer
    // aim for 8 blocks, up to 32 for 6, up to 128 for 4, larger ones for 2. At 64 frames that is 4
    // blocks, or 256 frames. While any track records, the target is 1.
    int target = frames <= 16 ? 8 : frames <= 32 ? 6 : frames <= 128 ? 4 : 2;
    if (ctx.song->is_any_track_recording()) target = 1;
    // Two limits end the loop: at most `target` calls are made, so a depth that does not rise
    // cannot hold the core thread here, and it stops early once the output depth has reached the
    // target.
    for (int i = 0; i < target && server->outputDepth() < static_cast<uint64_t>(target); ++i)
        server->updateBuffers();
}

// Puts the deleted track back at its old place with its MIDI mappings and restores the tracks that
// listened to it. The engine is paused only when there are mappings in the entry or in the Song.
// The detached track is checked first because nothing can be restored without it.
bool ApplyTrackRemoved(CoreCommandContext& ctx, SessionHistoryAction& a, SessionHistoryAction& inv) {
    Song& song = *ctx.song;
    if (!a.detachedTrack) return false;
    bool has_mappings = !a.detachedMappings.empty();
    {
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        has_mappings = has_mappings || !song.midi_map.empty();
    }
    ApplyPause pause(ctx, has_mappings);
    // Ownership of the track and its mappings leaves the action here, as raw pointers passed to
    // restore_deleted_track. The action's list is cleared so that releasing the entry later finds
    // none of them.
    Track* track = a.detachedTrack.release();
    std::vector<MidiMapping*> mappings;
    for (std::unique_ptr<MidiMapping>& m : a.detachedMappings) mappings.push_back(m.release());
    a.detachedMappings.clear();
    song.restore_deleted_track(track, a.trackIndex, &mappings);
    std::vector<int32_t> listeners;
    {
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        for (const SessionHistoryInputRoute& route : a.inputRoutes) {
            // By the stored object only: ids follow positions, so the id it had may name another
            // track by now.
            Track* listening = ResolveTrack(song, route.listeningTrack, route.listeningTrackId);
            // A listener that has since been deleted is skipped, and so is a route that names the
            // restored track itself. The others are pointed at track->id as read now, after the
            // restore, because the track may have come back under another id than it had.
            if (listening == nullptr || listening == track) continue;
            listening->set_internal_input_enabled(1);
            listening->set_internal_input_source_track_id(track->id);
            listening->set_internal_input_tap_point(route.tapPoint);
            listeners.push_back(listening->id);
        }
        // The place is read back from the list instead of being copied from the action, so the
        // inverse records where the track really landed.
        inv.trackIndex = PositionOf(song, track);
    }
    // Tracks are marked dirty by id after the lock has been left. The ids were collected after the
    // restore, so they are the ones the listeners carry now.
    for (int32_t id : listeners) MarkTrackStateDirty(ctx, id);
    inv.kind = TrackAdded;
    inv.track = track;
    inv.trackId = track->id;
    inv.inputRoutes = a.inputRoutes;
    return true;
}

bool ApplyTrackAdded(CoreCommandContext& ctx, SessionHistoryAction& a, SessionHistoryAction& inv) {
    Song& song = *ctx.song;
    Track* track = ResolveTrack(song, a.track, a.trackId);
    // Return tracks are refused, as is a track that was deleted in the meantime. The lookup runs
    // again by position under the lock below, before anything is changed.
    if (track == nullptr || track->is_return_track()) return false;
    bool has_mappings = false;
    {
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        has_mappings = !song.midi_map.empty();
    }
    std::vector<int32_t> listeners;
    {
        ApplyPause pause(ctx, has_mappings);
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        const int32_t position = PositionOf(song, track);
        if (position < 0) return false;
        std::vector<SessionHistoryInputRoute> routes;
        // Listeners are collected before the delete, while the track's id still names it in their
        // settings. An input counts as listening when its mode is 1 and its source is this track.
        // The routes keep the address of each listener, so the later changes do not depend on ids
        // that the delete may shift.
        for (Track* other : song.tracks) {
            if (other == nullptr || other == track || other->internal_input_mode != 1 ||
                other->internal_input_source_track_id != track->id)
                continue;
            routes.push_back({other, other->id, track->id, other->internal_input_tap_point});
        }
        // Plug-in loads still running for this track are cancelled before it leaves the Song, so
        // that none finishes for a track that only the history holds.
        if (ctx.cancel_pending_plugin_loads) ctx.cancel_pending_plugin_loads(track->id);
        std::vector<MidiMapping*> mappings;
        song.delete_track(track, 0, &mappings);
        // The mappings taken out with the track go straight into the inverse, which owns them from
        // here on. The failure path below must release them again before giving them to the Song,
        // or both would hold the same objects.
        for (MidiMapping* m : mappings) inv.detachedMappings.emplace_back(m);
        if (PositionOf(song, track) >= 0 || !song.take_prepared_track(track)) {
            // Still listed or not handed back: the track stays the Song's; the mappings go back too.
            std::vector<MidiMapping*> back;
            for (std::unique_ptr<MidiMapping>& m : inv.detachedMappings) back.push_back(m.release());
            inv.detachedMappings.clear();
            for (MidiMapping* m : back) song.midi_map.push_back(m);
            return false;
        }
        // With the source gone, each listener is set to no internal input: disabled, source -1,
        // tap point 0. The tap point it had is in the route, and ApplyTrackRemoved gives it back
        // together with the new source id.
        for (const SessionHistoryInputRoute& route : routes) {
            route.listeningTrack->set_internal_input_enabled(0);
            route.listeningTrack->set_internal_input_source_track_id(-1);
            route.listeningTrack->set_internal_input_tap_point(0);
            listeners.push_back(route.listeningTrack->id);
        }
        inv.kind = TrackRemoved;
        // take_prepared_track has handed the track over, so the inverse becomes its only owner.
        // The raw `track` pointer beside it merely names the object; detachedTrack decides how
        // long it lives.
        inv.detachedTrack.reset(track);
        inv.track = track;
        inv.trackId = track->id;
        inv.trackIndex = position;
        inv.inputRoutes = std::move(routes);
    }
    // The block above has ended, so the lock is free and the engine has resumed before the dirty
    // marks and the rendering ahead. Moving the rendering into the block would run it against a
    // paused engine.
    for (int32_t id : listeners) MarkTrackStateDirty(ctx, id);
    RenderAheadAfterTrackChange(ctx);
    return true;
}

// Kind 9: every cell of the track swapped for the stored one (a conversion's cells before it ran).
bool ApplyTrackCleared(CoreCommandContext& ctx, SessionHistoryAction& a, SessionHistoryAction& inv) {
    Song& song = *ctx.song;
    Track* track = ResolveTrack(song, a.track, a.trackId);
    if (track == nullptr) return false;
    std::vector<int32_t> rows;
    {
        ApplyPause pause(ctx, true);
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        // All rows are checked before the first is exchanged: the counts must match, and neither
        // side may have a null cell. A row added or removed since the conversion makes the counts
        // differ, and the step is refused with the track unchanged.
        if (a.detachedScenes.size() != track->scenes.size()) return false;
        for (size_t row = 0; row < track->scenes.size(); ++row) {
            if (track->scenes[row] == nullptr || a.detachedScenes[row] == nullptr) return false;
        }
        inv.kind = TrackCleared;
        inv.track = track;
        inv.trackId = track->id;
        inv.index = a.index;
        inv.currentScene = track->current_scene;
        for (size_t row = 0; row < track->scenes.size(); ++row) {
            Scene* cell = a.detachedScenes[row].release();
            // A stored cell may carry links from when it was taken out, so its song, owner and row
            // id are set again before attach_scene. The replaced cell moves into the inverse in
            // the same turn, so at each moment every cell has one owner and rows stay in order.
            cell->song = &song;
            cell->owner_track = track;
            cell->id = static_cast<int>(row);
            track->attach_scene(cell);
            inv.detachedScenes.emplace_back(track->scenes[row]);
            track->scenes[row] = cell;
            rows.push_back(static_cast<int32_t>(row));
        }
        a.detachedScenes.clear();
        // A negative currentScene means none was noted, and the present one is kept. Otherwise it
        // is limited to the rows that exist: a noted row 7 in a track with 4 rows becomes row 3.
        // The inverse noted the present row further up, before this change.
        if (a.currentScene >= 0 && !track->scenes.empty())
            track->current_scene =
                std::clamp(a.currentScene, 0, static_cast<int32_t>(track->scenes.size()) - 1);
        // Only an entry with index 0 also carries a change of content type. For any other index
        // the type is left alone, and the inverse records the present type as both old and new.
        // The index itself is copied to the inverse, so redo makes the same choice.
        if (a.index == 0) {
            inv.oldContentType = track->content_type.load();
            track->set_content_type(a.oldContentType);
            inv.newContentType = track->content_type.load();
        } else {
            inv.oldContentType = inv.newContentType = track->content_type.load();
        }
    }
    for (int32_t row : rows) MarkSceneLayersDirty(ctx, track->id, row);
    MarkTrackStateDirty(ctx, track->id);
    return true;
}

// Puts a stored cell into the track's row and hands back the cell it replaced.
Scene* SwapCellIn(Song& song, Track* track, int32_t row, std::unique_ptr<Scene>& stored) {
    // The caller must have checked the row with RowHoldsCell and the stored cell for null, since
    // neither is tested here. Ownership crosses over: the Song gets the stored cell, and the raw
    // pointer returned must be put into a unique_ptr at once, as both callers do with reset.
    Scene* cell = stored.release();
    cell->song = &song;
    cell->owner_track = track;
    cell->id = row;
    track->attach_scene(cell);
    Scene* replaced = track->scenes[static_cast<size_t>(row)];
    track->scenes[static_cast<size_t>(row)] = cell;
    return replaced;
}

// Accepts a null track, so callers can pass the result of ResolveTrack directly. When it returns
// true, the track, the row and the cell all exist, and the callers rely on that for every later
// use of the track.
bool RowHoldsCell(const Track* track, int32_t row) {
    return track != nullptr && row >= 0 && static_cast<size_t>(row) < track->scenes.size() &&
           track->scenes[static_cast<size_t>(row)] != nullptr;
}

// Kind 5: one cell given back as it was before a clear or a copy onto it.
bool ApplyCellReplaced(CoreCommandContext& ctx, SessionHistoryAction& a, SessionHistoryAction& inv) {
    Song& song = *ctx.song;
    Track* track = ResolveTrack(song, a.track, a.trackId);
    {
        // The check, the exchange and the filling of the inverse happen inside this block under
        // one pause and one lock. The dirty marks follow once both are gone, so the interface
        // updates do not lengthen the pause.
        ApplyPause pause(ctx, true);
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        if (!RowHoldsCell(track, a.sceneIndex) || a.sceneA == nullptr) return false;
        CopyTargets(a, inv);
        inv.kind = CellReplaced;
        inv.currentScene = track->current_scene;
        inv.sceneA.reset(SwapCellIn(song, track, a.sceneIndex, a.sceneA));
    }
    MarkSceneLayersDirty(ctx, track->id, a.sceneIndex);
    MarkTrackStateDirty(ctx, track->id);
    return true;
}

// Kind 6: both cells of a move given back as they were (the two may be rows of one track).
bool ApplyCellsSwapped(CoreCommandContext& ctx, SessionHistoryAction& a, SessionHistoryAction& inv) {
    Song& song = *ctx.song;
    Track* track = ResolveTrack(song, a.track, a.trackId);
    Track* track_b = ResolveTrack(song, a.trackB, a.trackIdB);
    {
        ApplyPause pause(ctx, true);
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        // Both ends and both stored cells are checked before the first exchange, because a refusal
        // after it would leave one cell restored and the other not.
        if (!RowHoldsCell(track, a.sceneIndex) || !RowHoldsCell(track_b, a.sceneIndexB) ||
            a.sceneA == nullptr || a.sceneB == nullptr)
            return false;
        inv.kind = CellsSwapped;
        inv.track = track;
        inv.trackId = track->id;
        inv.sceneIndex = a.sceneIndex;
        // Both current rows are noted before either cell is exchanged. When the two cells lie in
        // one track, both values are that track's single current row.
        inv.currentScene = track->current_scene;
        inv.trackB = track_b;
        inv.trackIdB = track_b->id;
        inv.sceneIndexB = a.sceneIndexB;
        inv.currentSceneB = track_b->current_scene;
        inv.sceneA.reset(SwapCellIn(song, track, a.sceneIndex, a.sceneA));
        inv.sceneB.reset(SwapCellIn(song, track_b, a.sceneIndexB, a.sceneB));
    }
    MarkSceneLayersDirty(ctx, track->id, a.sceneIndex);
    MarkSceneLayersDirty(ctx, track_b->id, a.sceneIndexB);
    MarkTrackStateDirty(ctx, track->id);
    // When both cells belong to one track, the first call has already marked it, so the second is
    // made only for a different track.
    if (track_b != track) MarkTrackStateDirty(ctx, track_b->id);
    return true;
}

// ---- Layers and clips

bool ApplyLayerRemoved(CoreCommandContext& ctx, SessionHistoryAction& a, SessionHistoryAction& inv) {
    Song& song = *ctx.song;
    Track* track = ResolveTrack(song, a.track, a.trackId);
    bool tempo_restored = false;
    {
        ApplyPause pause(ctx, true);
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        Scene* cell = ResolveCell(track, a.sceneIndex);
        Layer* layer = ResolveLayer(cell, a.layer.get(), a.layerId);
        // Only a discarded layer can be brought back. A layer in use means the session no longer
        // matches the entry, and so does a clip that has left the pool, since the layer would then
        // play material the Song does not list.
        if (layer == nullptr || !LayerDiscarded(layer)) return false;
        if (layer->clip != nullptr && !ClipInPool(song, layer->clip)) return false;
        // The layer stayed in the cell's layer list while it was discarded, so bringing it back
        // means taking it off the discarded list and clearing its flags; nothing is allocated or
        // copied. The change count is raised so that readers see the slot as changed.
        cell->discarded.erase(std::remove(cell->discarded.begin(), cell->discarded.end(), layer),
                              cell->discarded.end());
        const uint8_t before = layer->active;
        layer->held = 0;
        layer->free = 0;
        layer->active = a.layerState;
        layer->bump_change_count();
        CopyTargets(a, inv);
        inv.kind = LayerAdded;
        // CopyTargets copied the stored pointer, which is null when the layer was found by id.
        // Filing the resolved address instead ties the inverse to this exact layer.
        inv.layer = layer;
        inv.layerState = before;
        // The earlier tempo comes back only while the session has no master clip, because a master
        // that is still there goes on setting the tempo. Both stored values must be finite and
        // above zero. The speed is set in any case, the tempo only when it differs by more than
        // 0.001, so an equal tempo causes no event.
        if (song.master_clip_id < 0 && std::isfinite(a.prevTempo) && a.prevTempo > 0.0 &&
            std::isfinite(a.prevOriginalSongSpeed) && a.prevOriginalSongSpeed > 0.0) {
            song.original_song_speed = a.prevOriginalSongSpeed;
            if (std::fabs(song.get_bpm() - a.prevTempo) > 0.001) {
                song.set_bpm(a.prevTempo);
                tempo_restored = true;
            }
        }
    }
    // The tempo is remembered and announced after the pause and the lock have ended. The flag
    // carries the decision out of the block, so nothing is sent when the tempo was already right.
    if (tempo_restored) {
        if (ctx.remember_tempo) ctx.remember_tempo(a.prevTempo);
        PublishTempoEvent(a.prevTempo);
    }
    MarkSceneLayersDirty(ctx, track->id, a.sceneIndex);
    MarkTrackStateDirty(ctx, track->id);
    return true;
}

bool ApplyLayerAdded(CoreCommandContext& ctx, SessionHistoryAction& a, SessionHistoryAction& inv) {
    Song& song = *ctx.song;
    Track* track = ResolveTrack(song, a.track, a.trackId);
    {
        ApplyPause pause(ctx, true);
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        Scene* cell = ResolveCell(track, a.sceneIndex);
        Layer* layer = ResolveLayer(cell, a.layer.get(), a.layerId);
        if (layer == nullptr || LayerDiscarded(layer)) return false;
        CopyTargets(a, inv);
        inv.kind = LayerRemoved;
        inv.layer = layer;
        inv.layerState = layer->active;
        // Tempo and original speed are read before the layer is discarded, so they are the values
        // that held while it was still in use. ApplyLayerRemoved gives them back when this inverse
        // is applied.
        inv.prevTempo = song.get_bpm();
        inv.prevOriginalSongSpeed = song.original_song_speed;
        // The layer may still be on the discarded list from an earlier round, so it is taken off
        // before discard_layer runs.
        cell->discarded.erase(std::remove(cell->discarded.begin(), cell->discarded.end(), layer),
                              cell->discarded.end());
        cell->discard_layer(layer, false);
        // Together with the free flag, `held` marks a layer that only the history keeps.
        // ApplyClipImported looks for exactly this pair when it decides whether a clip can leave
        // the pool, and ApplyLayerRemoved clears both.
        layer->held = 1;
        layer->bump_change_count();
    }
    MarkSceneLayersDirty(ctx, track->id, a.sceneIndex);
    MarkTrackStateDirty(ctx, track->id);
    return true;
}

bool ApplyClipImported(CoreCommandContext& ctx, SessionHistoryAction& a, SessionHistoryAction& inv) {
    Song& song = *ctx.song;
    {
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        AudioClip* clip = a.clip.get();
        // The clip must still be in the pool and carry the id noted at the import. When this or
        // the check of its users fails, the entry is not dropped: IsRetainedOnFailure lists this
        // kind, so StepSessionHistory puts it back on its stack.
        if (clip == nullptr || clip->id != a.clipId || !ClipInPool(song, clip)) return false;
        // Only layers that the history itself holds may still use the clip.
        for (Layer* user : song.where_is_clip_used(clip)) {
            if (user != nullptr && !(user->free != 0 && user->held != 0)) return false;
        }
        song.audio_clip_pool.erase(std::find(song.audio_clip_pool.begin(), song.audio_clip_pool.end(), clip));
        // The action only borrowed the clip. Its pointer is cleared before the entry is released,
        // so the clip now belongs to the ClipRemoved inverse alone.
        a.clip = nullptr;
        inv.kind = ClipRemoved;
        inv.clip = clip;  // held by the inverse from now on
        inv.clipId = a.clipId;
    }
    PublishClipsPoolStateEvent(BuildClipsPoolState(&song));
    return true;
}

bool ApplyClipRemoved(CoreCommandContext& ctx, SessionHistoryAction& a, SessionHistoryAction& inv) {
    Song& song = *ctx.song;
    {
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        AudioClip* clip = a.clip.get();
        // A clip already in the pool is refused, because adding it again would list it twice. The
        // pool takes over ownership here, which is why the action's pointer is cleared before its
        // resources are released.
        if (clip == nullptr || ClipInPool(song, clip)) return false;
        song.audio_clip_pool.push_back(clip);
        a.clip = nullptr;
        inv.kind = ClipImported;
        inv.clip = clip;  // borrowed again: the pool owns it
        inv.clipId = a.clipId;
    }
    PublishClipsPoolStateEvent(BuildClipsPoolState(&song));
    return true;
}

// ---- Track values

bool ApplyTrackFloat(CoreCommandContext& ctx, SessionHistoryAction& a, SessionHistoryAction& inv) {
    Song& song = *ctx.song;
    Track* track = ResolveTrack(song, a.track, a.trackId);
    if (track == nullptr) return false;
    // Params 7 and 8 use the index for an EQ band (0 to 2) or an effect send (0 to 3). The range
    // is checked before the lock and the switch, because the value is read from a fixed-size array
    // there.
    if (a.trackParam == 7 && (a.index < 0 || a.index > 2)) return false;
    if (a.trackParam == 8 && (a.index < 0 || a.index > 3)) return false;
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    const float v = a.oldFloat;
    // Each case reads the present value before setting the old one, and that reading becomes the
    // inverse's oldFloat. Undo and redo then exchange two values: with 0.8 stored and 0.5 found,
    // undo sets 0.8 and files 0.5 for the redo.
    float found = 0.0f;
    switch (a.trackParam) {
        case 0:
            found = track->volume;
            track->set_volume(v);
            break;
        case 1:
            found = track->pan;
            track->set_pan(v);
            break;
        case 2:
            found = track->gain;
            track->set_gain(v);
            break;
        case 3:
            found = track->feedback;
            track->set_feedback(v);
            break;
        case 4:
            if (track->is_return_track()) return false;
            found = track->mon;
            track->set_mon(v);
            break;
        case 5:
            found = static_cast<float>(track->fade_in);
            // The fade times are whole numbers kept in a float field, so they are rounded and not
            // cut off: a stored 4.9999 gives 5 again.
            track->set_fade_in(static_cast<int>(std::lround(v)));
            break;
        case 6:
            found = static_cast<float>(track->fade_out);
            track->set_fade_out(static_cast<int>(std::lround(v)));
            break;
        case 7:
            // The track stores the gain in dB, but set_eq_band is given a value on a 0 to 1 scale,
            // so the reading is converted to match what the inverse will pass back. With -18 dB as
            // 0 and +18 dB as 1, a gain of 0 dB is filed as 0.5.
            found = (track->eq_gain_db[static_cast<size_t>(a.index)] + 18.0f) / 36.0f;
            track->set_eq_band(a.index, v);
            break;
        case 8:
            found = track->get_fx_send(a.index);
            track->set_fx_send(a.index, v);
            break;
        default:
            return false;
    }
    inv.kind = TrackFloatParam;
    // The stored address goes into the inverse as it was, null included, so the inverse finds its
    // track in the same way as this step did.
    inv.track = a.track;
    inv.trackId = a.trackId;
    inv.trackParam = a.trackParam;
    inv.index = a.index;
    inv.continuous = a.continuous;
    inv.newFloat = v;
    inv.oldFloat = found;
    MarkTrackStateDirty(ctx, track->id);
    return true;
}

bool ApplyTrackToggle(CoreCommandContext& ctx, SessionHistoryAction& a, SessionHistoryAction& inv) {
    Song& song = *ctx.song;
    Track* track = ResolveTrack(song, a.track, a.trackId);
    if (track == nullptr) return false;
    if (a.trackToggleParam == 14 && (a.index < 0 || a.index > 3)) return false;
    const int p = a.trackToggleParam;
    // Params 4 to 9, 11 and 12 are refused on return tracks, and 15 to 18 need a record-monitor
    // track. A track can have changed its role since the edit, so this is checked at each apply
    // and not only when the edit was made.
    if (track->is_return_track() && ((p >= 4 && p <= 9) || p == 11 || p == 12)) return false;
    if (p >= 15 && p <= 18 && !track->is_record_monitor()) return false;
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    const int32_t v = a.oldInt;
    int32_t found = 0;
    bool every_track = false;
    bool every_cell = false;
    switch (p) {
        case 0:
            found = track->muted ? 1 : 0;
            track->set_muted(v != 0);
            break;
        case 1:
            found = track->solo ? 1 : 0;
            track->set_is_solo(v != 0);
            every_track = true;
            break;
        case 2:
        case 3: {
            // 2 gives every layer the track's flag; 3 inverted every layer, so its undo inverts again.
            found = track->reverse ? 1 : 0;
            if (p == 2) {
                track->set_reverse(v != 0);
                for (Scene* cell : track->scenes) {
                    if (cell == nullptr) continue;
                    for (Layer* layer : cell->layers) {
                        // Layers that already have the wanted direction are skipped, so their
                        // change count does not rise and they are not taken for edited.
                        if (layer == nullptr || (layer->Reverse != 0) == (v != 0)) continue;
                        layer->Reverse = v != 0 ? 1 : 0;
                        layer->bump_change_count();
                    }
                }
            } else {
                SetTrackReverse(track, v != 0);
            }
            every_cell = true;
            break;
        }
        case 4:
            found = track->is_armed() ? 1 : 0;
            track->set_armed(v != 0);
            break;
        case 5:
            found = track->play_lock ? 1 : 0;
            track->set_play_lock(v != 0);
            // Turning the lock off lets the track follow the session's row again, so its current
            // row is set to that row, limited to the rows it has: session row 6 in a track with 4
            // rows gives row 3. Turning it on leaves the current row alone.
            if (v == 0 && !track->scenes.empty()) {
                const int32_t last = static_cast<int32_t>(track->scenes.size()) - 1;
                track->current_scene = std::clamp(song.currentScene, 0, last);
            }
            break;
        case 6:
            found = track->quantize_mode;
            track->set_quantize_mode(v);
            break;
        case 7:
            found = track->autospread ? 1 : 0;
            track->set_autospread(v != 0);
            break;
        case 8:
            found = track->layers_random_panning ? 1 : 0;
            track->set_layers_random_panning(v != 0);
            break;
        case 9:
            found = track->continuous_overdub ? 1 : 0;
            // toggle_overdub can only flip the state, so it is called just when the present state
            // differs from the wanted one. Calling it regardless would switch overdub the wrong
            // way when nothing had to change.
            if (track->continuous_overdub != (v != 0)) track->toggle_overdub();
            break;
        case 10:
            found = track->pfl ? 1 : 0;
            ApplyTrackPfl(track, v != 0);
            break;
        case 11:
            found = track->monitor_style;
            // A value outside 0 to 2 falls back to style 0.
            track->set_monitor_style(v >= 0 && v <= 2 ? v : 0);
            break;
        case 12:
            found = track->monitor_auto_behavior;
            track->set_monitor_auto_behavior(v);
            break;
        case 13:
            found = track->midi_output_mode;
            track->set_midi_output_mode(v);
            break;
        case 14:
            found = track->is_fx_pre(a.index) ? 1 : 0;
            track->set_fx_pre(a.index, v != 0);
            break;
        case 15:
            found = track->rm_start_with_master ? 1 : 0;
            track->set_rm_start_with_master(v != 0);
            break;
        case 16:
            found = track->rm_start_with_transport ? 1 : 0;
            track->set_rm_start_with_transport(v != 0);
            break;
        case 17:
            found = track->rm_link_start ? 1 : 0;
            track->set_rm_link_start(v != 0);
            break;
        case 18:
            found = track->rm_max_record_seconds;
            // Keeps the limit between 1 and 3600 seconds: a stored 5000 gives 3600, and zero or a
            // negative value gives 1.
            track->set_rm_max_record_seconds(v > 0 ? std::min(v, 3600) : 1);
            break;
        default:
            return false;
    }
    inv.kind = TrackToggleParam;
    inv.track = a.track;
    inv.trackId = a.trackId;
    inv.trackToggleParam = p;
    inv.index = a.index;
    inv.newInt = v;
    inv.oldInt = found;
    // Param 1 (solo) marks all tracks dirty, the others only their own. Params 2 and 3 changed
    // layers, so each row of the track is marked as well.
    if (every_track) {
        for (Track* t : song.tracks)
            if (t != nullptr) MarkTrackStateDirty(ctx, t->id);
    } else {
        MarkTrackStateDirty(ctx, track->id);
    }
    if (every_cell) {
        for (size_t i = 0; i < track->scenes.size(); ++i)
            MarkSceneLayersDirty(ctx, track->id, static_cast<int32_t>(i));
    }
    return true;
}

// The other track kinds: routing, names, devices, record/monitor and capture status.
bool ApplyTrackSetting(CoreCommandContext& ctx, SessionHistoryAction& a, SessionHistoryAction& inv) {
    Song& song = *ctx.song;
    Track* track = ResolveTrack(song, a.track, a.trackId);
    if (track == nullptr) return false;
    // The lock covers the whole switch, including the cases that return false. An inverse that was
    // partly filled in by then does no harm, because ApplySessionHistoryAction hands it out only
    // after a successful apply.
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    inv.kind = a.kind;
    inv.track = a.track;
    inv.trackId = a.trackId;
    switch (a.kind) {
        case TrackInputRouting: {
            const int type = track->content_type.load();
            if (type == kTrackMidi || track->is_return_track()) return false;
            std::vector<int> in, out;
            track->get_audio_io_channels(in, out);
            track->set_inChs(std::vector<int>(a.oldInputChannels.begin(), a.oldInputChannels.end()));
            // The channels are read again after the change, so the inverse records what the track
            // accepted and not just what was asked for.
            std::vector<int> in_now, out_now;
            track->get_audio_io_channels(in_now, out_now);
            inv.newInputChannels.assign(in_now.begin(), in_now.end());
            inv.oldInputChannels.assign(in.begin(), in.end());
            break;
        }
        case TrackOutputRouting: {
            std::vector<int> in, out;
            track->get_audio_io_channels(in, out);
            const std::string target = track->get_output_target();
            // The names "master" and "pfl" select a bus, and any other target is restored through
            // its channel list. Target and channels are both read before the change, since either
            // of them may be what the inverse needs.
            if (a.oldOutputTarget == "master" || a.oldOutputTarget == "pfl")
                track->set_output_bus(a.oldOutputTarget);
            else
                track->set_outChs(std::vector<int>(a.oldOutputChannels.begin(), a.oldOutputChannels.end()));
            std::vector<int> in_now, out_now;
            track->get_audio_io_channels(in_now, out_now);
            inv.newOutputChannels.assign(out_now.begin(), out_now.end());
            inv.oldOutputChannels.assign(out.begin(), out.end());
            inv.newOutputTarget = track->get_output_target();
            inv.oldOutputTarget = target;
            break;
        }
        case TrackInternalInputRouting:
            if (track->is_return_track()) return false;
            inv.oldInputMode = track->internal_input_mode;
            inv.oldInputSource = track->internal_input_source_track_id;
            inv.oldInputTap = track->internal_input_tap_point;
            track->set_internal_input_enabled(a.oldInputMode);
            track->set_internal_input_source_track_id(a.oldInputSource);
            track->set_internal_input_tap_point(a.oldInputTap);
            inv.newInputMode = track->internal_input_mode;
            inv.newInputSource = track->internal_input_source_track_id;
            inv.newInputTap = track->internal_input_tap_point;
            break;
        case TrackMidiInputDevice: {
            {
                // The name and id are read together under the device mutex so that they belong to
                // the same device. The inner block ends before set_midi_input_device is called: a
                // std::mutex cannot be locked twice by one thread, so the setter must find it free
                // if it takes it.
                std::lock_guard<std::mutex> device_lock(track->midi_input_mutex);
                inv.oldText = track->midi_input_device_name;
                inv.oldInt = track->midi_input_device_id;
            }
            track->set_midi_input_device(a.oldText, a.oldInt);
            inv.newText = a.oldText;
            inv.newInt = a.oldInt;
            break;
        }
        case TrackRecordMonitor: {
            if (track->is_return_track()) return false;
            // All five old values are read before the first setter runs. If setting the
            // record-monitor flag or the content type changes one of the others, the inverse still
            // holds the state as it was found.
            inv.oldRecordMonitor = track->record_monitor;
            inv.oldContentType = track->content_type.load();
            inv.oldArmed = track->is_armed();
            inv.oldQuantizeMode = track->quantize_mode;
            inv.oldCurrentScene = track->current_scene;
            track->set_is_record_monitor(a.oldRecordMonitor);
            track->set_content_type(a.oldContentType);
            track->set_armed(a.oldArmed);
            track->set_quantize_mode(a.oldQuantizeMode);
            // With no rows at all, `last` would be -1 and the clamp limits would be reversed, so
            // it is raised to 0. The inverse files the limited row and not the stored one.
            const int32_t last = std::max(static_cast<int32_t>(track->scenes.size()) - 1, 0);
            track->current_scene = std::clamp(a.oldCurrentScene, 0, last);
            inv.newRecordMonitor = a.oldRecordMonitor;
            inv.newContentType = a.oldContentType;
            inv.newArmed = a.oldArmed;
            inv.newQuantizeMode = a.oldQuantizeMode;
            inv.newCurrentScene = track->current_scene;
            break;
        }
        case TrackRenamed:
            inv.oldText = track->get_name();
            track->set_name(a.oldText);
            inv.newText = a.oldText;
            break;
        case RmCaptureIssueCleared:
            inv.oldRmDropped = track->rm_capture_dropped_frames.load();
            inv.oldRmStatus = track->rm_capture_issue_mask.load();
            track->set_rm_capture_status(a.oldRmDropped, a.oldRmStatus);
            inv.newRmDropped = a.oldRmDropped;
            inv.newRmStatus = a.oldRmStatus;
            break;
        default:
            return false;
    }
    MarkTrackStateDirty(ctx, track->id);
    return true;
}

// ---- Master values

bool ApplyMasterValue(CoreCommandContext& ctx, SessionHistoryAction& a, SessionHistoryAction& inv) {
    Song& song = *ctx.song;
    if (song.master == nullptr) return false;
    Master& master = *song.master;
    inv.kind = a.kind;
    inv.index = a.index;
    if (a.kind == MasterOutputRouting) {
        // Index 0 is the master's output and 1 the PFL bus; others are refused. In both cases the
        // channels found are read first, then the new ones are set, stored as a preference and
        // published, so the saved setting follows each undo.
        if (a.index != 0 && a.index != 1) return false;
        const bool is_master = a.index == 0;
        std::vector<int32_t> found = is_master ? master.get_output_channels() : master.get_pfl_channels();
        if (is_master) {
            master.set_output_channels(a.oldOutputChannels);
            PersistMasterOutputChannelsPreference(&song, master.get_output_channels());
            PublishMasterStateEvent(MakeMasterStateEvent(&master));
        } else {
            // The pair to set is worked out from both the channels found and the stored ones, so
            // `found` has to be read before this line and is moved into the inverse only
            // afterwards.
            master.set_pfl_channels(PflOutputPairAfter(found, a.oldOutputChannels));
            PersistPflOutputChannelsPreference(&song, master.get_pfl_channels());
            PublishPflStateEvent(MakePflStateEvent(master));
        }
        inv.newOutputChannels = a.oldOutputChannels;
        inv.oldOutputChannels = std::move(found);
        return true;
    }
    inv.masterParam = a.masterParam;
    inv.continuous = a.continuous;
    switch (a.masterParam) {
        case 0:
            inv.oldFloat = static_cast<float>(master.get_volume());
            master.set_volume(a.oldFloat);
            // The value is read back after the setter, so the inverse's newFloat is what the
            // master really holds. The other params do the same.
            inv.newFloat = static_cast<float>(master.get_volume());
            PublishMasterStateEvent(MakeMasterStateEvent(&master));
            return true;
        case 1:
            inv.oldFloat = static_cast<float>(master.get_pfl_level());
            master.set_pfl_level(a.oldFloat);
            inv.newFloat = static_cast<float>(master.get_pfl_level());
            PublishPflStateEvent(MakePflStateEvent(master));
            return true;
        case 2:
            if (a.index < 0 || a.index >= kMasterReturnCount) return false;
            inv.oldFloat = master.get_return_level(a.index);
            master.set_return_level(a.index,
                                    std::isfinite(a.oldFloat) ? std::clamp(a.oldFloat, 0.0f, 1.0f) : 0.0f);
            inv.newFloat = master.get_return_level(a.index);
            PersistMasterReturnPreference(&song, a.index, inv.newFloat);
            PublishMasterReturnLevels(master);
            return true;
        case 3:
            if (a.index < 0 || a.index >= kMasterFilterParamCount) return false;
            inv.oldFloat = master.get_filter_param(a.index);
            master.set_filter_param(a.index, a.oldFloat);
            inv.newFloat = master.get_filter_param(a.index);
            PersistMasterFilterPreference(&song, a.index, inv.newFloat);
            PublishMasterStateEvent(MakeMasterStateEvent(&master));
            return true;
        default:
            return false;
    }
}

// ---- Session values

bool ApplySessionValue(CoreCommandContext& ctx, SessionHistoryAction& a, SessionHistoryAction& inv) {
    Song& song = *ctx.song;
    inv.kind = a.kind;
    switch (a.kind) {
        case SessionTempoParam: {
            inv.sessionParam = a.sessionParam;
            inv.continuous = a.continuous;
            if (a.sessionParam == 0) {
                // The stored tempo is limited before use. The inverse reads get_bpm on both sides
                // of the change, so it holds the tempo the Song reports, while the remembered and
                // published value is the limited one.
                const double bpm = ClampTempo(a.oldDouble);
                inv.oldDouble = song.get_bpm();
                song.set_bpm(bpm);
                inv.newDouble = song.get_bpm();
                if (ctx.remember_tempo) ctx.remember_tempo(bpm);
                PublishTempoEvent(bpm);
            } else if (a.sessionParam == 1) {
                inv.oldDouble = song.tempo_copy;
                song.tempo_copy = a.oldDouble;
                inv.newDouble = a.oldDouble;
                PublishBpmNoteCaptureBaseEvent(a.oldDouble);
            } else if (a.sessionParam == 2) {
                // The original speed must be finite and above zero. It is checked before the old
                // value is overwritten, so a refused entry leaves the Song as it was.
                if (!std::isfinite(a.oldDouble) || a.oldDouble <= 0.0) return false;
                inv.oldDouble = song.original_song_speed;
                song.original_song_speed = a.oldDouble;
                inv.newDouble = a.oldDouble;
            } else {
                return false;
            }
            return true;
        }
        case MetronomeLevel:
            if (song.metro == nullptr || a.metronomeLevelParam != 0) return false;
            inv.metronomeLevelParam = 0;
            inv.oldFloat = static_cast<float>(song.metro->volume);
            song.metro->set_volume(a.oldFloat);
            inv.newFloat = static_cast<float>(song.metro->volume);
            // A level of zero or below silences the metronome, so the meters are reset; muting it
            // below does the same, and so does changing its route in either direction.
            if (a.oldFloat <= 0.0f) ResetMeters(song);
            PublishMetronome(song);
            return true;
        case MetronomeToggleParam:
            inv.metronomeParam = a.metronomeParam;
            inv.newInt = a.oldInt;
            if (a.metronomeParam == 0 || a.metronomeParam == 1) {
                if (song.metro == nullptr) return false;
                if (a.metronomeParam == 0) {
                    inv.oldInt = song.metro->is_muted ? 1 : 0;
                    song.metro->set_is_muted(a.oldInt != 0);
                    if (a.oldInt != 0) ResetMeters(song);
                } else {
                    inv.oldInt = song.routeToPfl ? 1 : 0;
                    SetMetronomeRouteFlag(&song, a.oldInt != 0);
                    ResetMeters(song);
                }
                PublishMetronome(song);
            } else if (a.metronomeParam == 2) {
                inv.oldInt = song.master_clip_id;
                // A negative id is a legal value here and means that the session has no master
                // clip, so the value is set and announced without a range check.
                song.master_clip_id = a.oldInt;
                PublishUiEvent50(a.oldInt);
            } else {
                return false;
            }
            return true;
        case SceneRenamed: {
            std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
            if (a.sceneIndex < 0 || a.sceneIndex >= song.TotalScenes) return false;
            inv.sceneIndex = a.sceneIndex;
            inv.oldText = song.get_scene_name(a.sceneIndex);
            song.set_scene_name(a.sceneIndex, a.oldText);
            inv.newText = a.oldText;
            return true;
        }
        case SceneChainIds:
            // The list is read before and after the setter, so the inverse's new list is the one
            // the Song kept.
            inv.oldChainIds = song.get_scene_chain_ids();
            song.set_scene_chain_ids(a.oldChainIds);
            inv.newChainIds = song.get_scene_chain_ids();
            return true;
        case SceneChainState:
            inv.oldChainEnabled = song.is_scene_chain_enabled();
            inv.oldChainAuto = song.is_scene_chain_auto_enabled();
            inv.oldChainLoop = song.is_scene_chain_loop_enabled();
            inv.oldChainRecordLoop = song.is_scene_chain_record_loop_enabled();
            inv.oldText = song.get_scene_chain_auto_mode();
            inv.oldInt = song.get_scene_chain_cursor();
            // The four flags, the mode and the cursor go in through one call, so they are stored
            // in one entry as well. All six are read before the call for the inverse and again
            // after it.
            song.set_scene_chain_state(a.oldChainEnabled, a.oldChainAuto, a.oldChainLoop,
                                       a.oldChainRecordLoop, a.oldText, a.oldInt);
            inv.newChainEnabled = song.is_scene_chain_enabled();
            inv.newChainAuto = song.is_scene_chain_auto_enabled();
            inv.newChainLoop = song.is_scene_chain_loop_enabled();
            inv.newChainRecordLoop = song.is_scene_chain_record_loop_enabled();
            inv.newText = song.get_scene_chain_auto_mode();
            inv.newInt = song.get_scene_chain_cursor();
            return true;
        default:
            return false;
    }
}

// Puts back the map a MIDI-map step recorded, when the map is still the one the step left and no
// MIDI Learn runs; the inverse restores the map found.
bool ApplyMidiMapEdited(CoreCommandContext& ctx, const SessionHistoryAction& a, SessionHistoryAction& inv) {
    Song& song = *ctx.song;
    // Both refusals can pass or be final: MIDI Learn ends, while another session generation means
    // the map belongs to a different session. The action is const here and keeps both maps, so
    // StepSessionHistory can put it back on the stack and the step can be tried again.
    if (IsMidiLearnInProgress(song) || song.projectSessionGeneration != a.midiMapGeneration) return false;
    try {
        EnginePauseScope pause(ctx.audio_server);
        MidiMappingSnapshot current;
        // The present map must equal the one the step left behind. Otherwise mappings changed
        // since then, by a route the history did not see, would be overwritten by the older map.
        if (!CaptureMidiMappingSnapshot(&song, current) || current != a.newMidiMap) return false;
        std::vector<MidiMapping*> restored;
        if (!RestoreMidiMappingSnapshot(&song, a.oldMidiMap, restored)) return false;
        ImportMidiMappings(song, restored, false);
        inv.kind = MidiMapEdited;
        // The map just captured becomes the inverse's old map, and the one restored becomes the
        // map it expects to find. The check above therefore works the same way for redo.
        inv.oldMidiMap = std::move(current);
        inv.newMidiMap = a.oldMidiMap;
        inv.midiMapLabel = a.midiMapLabel;
        inv.midiMapGeneration = a.midiMapGeneration;
    } catch (const std::exception& e) {
        QV_LOG(1) << "[MIDI MAP][HISTORY] restore failed: " << e.what() << std::endl;
        return false;
    } catch (...) {
        QV_LOG(1) << "[MIDI MAP][HISTORY] restore failed (unknown exception)" << std::endl;
        return false;
    }
    // Sent only after the try block, so the pause has ended and the new map is in place when the
    // page asks for it. Without an event ring the step still counts as applied.
    MidiMapListChanged changed{song.projectSessionGeneration};
    if (UiEventRing* ring = GetUiEventRing()) ring->try_push_alternative<56>(changed);
    return true;
}

// A MIDI-map edit made on the user-interface thread becomes one undo step.
void RecordMidiMapStep(CoreCommandContext& ctx, ui_cmd::MidiMapHistoryPayload& p) {
    // Dropped when the session has been replaced since the edit, or when the edit left the map as
    // it was. An entry with equal maps would use up an undo step that changes nothing.
    if (ctx.song == nullptr || ctx.song->projectSessionGeneration != p.generation || p.before == p.after) return;
    SessionHistoryAction a;
    a.kind = MidiMapEdited;
    a.oldMidiMap = std::move(p.before);
    a.newMidiMap = std::move(p.after);
    a.midiMapLabel = p.label.empty() ? "Edit MIDI Mapping" : std::move(p.label);
    a.midiMapGeneration = p.generation;
    // record clears the redo stack and marks the Song modified, and the state is then published so
    // that the page sees the new step. The map itself is not touched here, since the edit has
    // already been made.
    ctx.history->record(std::move(a));
    ctx.history->publish_state();
}

bool IsRetainedOnFailure(int32_t kind) {
    return kind == ClipImported || kind == ClipRemoved || kind == RmTakeDeleted || kind == RmTakeRestored ||
           kind == MidiMapEdited;
}

// Lists what may be applied as part of a gesture group. Of the track toggles, only param 9
// (continuous overdub) is allowed. One entry of another kind makes the whole group inapplicable.
bool GestureKindAllowed(const SessionHistoryAction& a) {
    switch (a.kind) {
        case LayerFloatParam:
        case LayerTempoParam:
        case TrackFloatParam:
        case MasterFloatParam:
        case SessionTempoParam:
        case MetronomeLevel:
        case PluginParameter:
        case LayerRemoved:
        case LayerAdded:
            return true;
        case TrackToggleParam:
            return a.trackToggleParam == 9;
        default:
            return false;
    }
}

// The group's entries checked before any is applied, so a group that cannot be applied whole leaves
// the session as it is.
bool GestureEntryApplicable(Song& song, const SessionHistoryAction& a) {
    if (!GestureKindAllowed(a)) return false;
    switch (a.kind) {
        case LayerRemoved:
        case LayerAdded: {
            // The lock is held over the three lookups and the checks on the layer, so all of them
            // see one state of the track. ResolveTrack locks the same recursive mutex again.
            std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
            Track* track = ResolveTrack(song, a.track, a.trackId);
            Layer* layer = ResolveLayer(ResolveCell(track, a.sceneIndex), a.layer.get(), a.layerId);
            if (layer == nullptr) return false;
            // The two kinds need opposite states: undoing an added layer needs it in use, while
            // undoing a removed one needs it discarded with its clip still in the pool.
            // ApplyLayerAdded and ApplyLayerRemoved test the same conditions again when they run.
            if (a.kind == LayerAdded) return !LayerDiscarded(layer);
            return LayerDiscarded(layer) && (layer->clip == nullptr || ClipInPool(song, layer->clip));
        }
        case TrackToggleParam:
            return ResolveTrack(song, a.track, a.trackId) != nullptr;
        case TrackFloatParam:
            if (a.trackParam == 7 && a.index > 2) return false;
            if (a.trackParam == 8 && a.index > 3) return false;
            return ResolveTrack(song, a.track, a.trackId) != nullptr;
        case MetronomeLevel:
            return song.metro != nullptr;
        case MasterFloatParam:
            if (song.master == nullptr || a.masterParam < 0 || a.masterParam > 3) return false;
            if (a.masterParam == 2) return a.index >= 0 && a.index < kMasterReturnCount;
            if (a.masterParam == 3) return a.index >= 0 && a.index < kMasterFilterParamCount;
            return true;
        case SessionTempoParam:
            return true;
        case LayerFloatParam:
        case LayerTempoParam:
            return LayerHistoryEntryApplicable(song, a);
        default:
            // Plug-in parameters are applied by nothing yet.
            return false;
    }
}

// Pending work is cleared before the event is queued, so the page does not react to the new
// structure while actions planned for the old one still wait. Without an event ring, neither
// happens. A full ring drops the event with a log line, and the history step stands.
void AnnounceStructureChange(CoreCommandContext& ctx, const char* reason) {
    if (GetUiEventRing() == nullptr) return;
    if (ctx.clear_pending_for_structure_change) ctx.clear_pending_for_structure_change(reason);
    UiEvent evt;
    EmplaceStructureChangedEvent(evt, reason);
    if (!TryPushUiEvent(evt)) QV_LOG_AS(3, 1) << "[HISTORY] structure-changed event dropped" << std::endl;
}

// The number of steps the page sees on a stack: a gesture group counts once.
size_t CountHistorySteps(const SessionHistoryStack& stack) {
    size_t steps = 0;
    // Walks down from the newest entry and takes a run of equal non-zero gesture ids as one step.
    // Ids 0, 7, 7, 0, 0 from oldest to newest give 4 steps. Entries with id 0 count one by one,
    // and two runs of the same id with another entry between them count as two.
    for (size_t i = stack.size(); i > 0;) {
        const uint64_t gesture = stack[i - 1].gestureId;
        --i;
        if (gesture != 0) {
            while (i > 0 && stack[i - 1].gestureId == gesture) --i;
        }
        ++steps;
    }
    return steps;
}

// How a run of steps ended: every step applied, nothing to step, or a step that failed.
enum class HistoryStepsOutcome { kApplied, kEmpty, kFailed };

HistoryStepsOutcome RunHistorySteps(CoreCommandContext& ctx, bool is_undo, uint32_t steps,
                                    SessionHistoryJumpFlags* jump) {
    SessionHistory& history = *ctx.history;
    // Steps run one after the other, and the first failure ends the run; the steps applied before
    // it stay applied. The stacks are looked up again in each turn along with the Song.
    for (uint32_t i = 0; i < steps; ++i) {
        if (ctx.song == nullptr) return HistoryStepsOutcome::kFailed;
        SessionHistoryStack& source = is_undo ? history.undoStack : history.redoStack;
        SessionHistoryStack& destination = is_undo ? history.redoStack : history.undoStack;
        // Only an empty stack on the first turn means there was nothing to step. Running out later
        // means fewer steps existed than were asked for, which is reported as a failure.
        if (source.empty()) return i == 0 ? HistoryStepsOutcome::kEmpty : HistoryStepsOutcome::kFailed;
        if (source.back().gestureId != 0) {
            const size_t source_before = source.size();
            const size_t destination_before = destination.size();
            ApplySessionHistoryGesture(ctx, is_undo, jump);
            // The return value of the gesture call cannot be used here, since it is also true
            // after a rollback. A group that was applied has left one stack and arrived on the
            // other, so the sizes are compared; after a rollback the source has its old size
            // again.
            if (!(source.size() < source_before && destination.size() > destination_before))
                return HistoryStepsOutcome::kFailed;
        } else if (!StepSessionHistory(ctx, is_undo, jump)) {
            return HistoryStepsOutcome::kFailed;
        }
    }
    return HistoryStepsOutcome::kApplied;
}

// The undo and redo commands run so far, with how the latest ended: the count times four plus the
// outcome plus one, in one word so that a reader never pairs a count with another step's outcome.
std::atomic<uint64_t> g_history_steps{0};

void NoteHistoryStep(HistoryStepsOutcome outcome) {
    // The plain load followed by a store is enough because only the core thread writes. A third
    // command that fails stores (3 << 2) | 3 = 15, from which a reader gets count 3 and outcome
    // code 3. The code starts at 1, so 0 means that no command has run yet.
    const uint64_t count = (g_history_steps.load(std::memory_order_relaxed) >> 2) + 1;
    g_history_steps.store((count << 2) | (static_cast<uint64_t>(outcome) + 1), std::memory_order_release);
}

void HandleHistoryJump(CoreCommandContext& ctx, const ui_cmd::SessionHistoryJumpPayload& p) {
    SessionHistory& history = *ctx.history;
    Song* song = ctx.song;
    const bool is_undo = p.redo == 0;
    // A request computed from an older view of the history (or of another session) is refused; the
    // state goes out again so that the page shows the history as it is.
    if (song == nullptr || p.steps == 0 || p.steps > SessionHistory::kMaxEntries ||
        p.sessionGeneration != song->projectSessionGeneration || p.revision != history.historyRevision ||
        p.steps > CountHistorySteps(is_undo ? history.undoStack : history.redoStack)) {
        history.publish_state();
        return;
    }
    SessionHistoryJumpFlags flags;
    // While the flag is set, the states of the single steps are not sent to the page. It is
    // cleared before publish_state below, so the page gets one state for the whole jump, including
    // a jump that stopped halfway.
    history.historyJumpActive = true;
    RunHistorySteps(ctx, is_undo, p.steps, &flags);
    history.historyJumpActive = false;
    // The steps only set flags, and the structure change is announced once here. A jump that
    // changed nothing but the MIDI map is not announced, since ApplyMidiMapEdited has sent its own
    // event.
    if (flags.sessionChanged || flags.gestureChanged)
        AnnounceStructureChange(ctx, is_undo ? "session-history-jump-undo" : "session-history-jump-redo");
    history.publish_state();
}

}  // namespace

// Kinds 0 to 9 are the track, scene, cell and layer edits, and 11 is an edited MIDI clip.
// StepSessionHistory runs the repair of the Song after these. Moves of tracks and rows (47 and 48)
// are not included, as they neither add nor remove material.
bool IsStructuralHistoryKind(int32_t kind) { return (kind >= 0 && kind <= 9) || kind == 11; }

uint64_t HistoryStepsRun() { return g_history_steps.load(std::memory_order_acquire) >> 2; }

HistoryStepOutcome HistoryStepOutcomeOf(uint64_t step) {
    const uint64_t noted = g_history_steps.load(std::memory_order_acquire);
    // Only the latest command's outcome is kept. Asking for an earlier step, one that has not run
    // yet or step 0 gives kUnknown, so a caller should ask soon after its step has run.
    if (step == 0 || noted >> 2 != step) return HistoryStepOutcome::kUnknown;
    switch (noted & 3) {
        case 1:
            return HistoryStepOutcome::kApplied;
        case 2:
            return HistoryStepOutcome::kNothingToStep;
        case 3:
            return HistoryStepOutcome::kFailed;
        default:
            return HistoryStepOutcome::kUnknown;
    }
}

namespace {

// The structure kinds whose entries carry the tempo and master clip from before the edit.
bool CarriesSessionClock(int32_t kind) {
    // Covers the same kinds 0 to 9 as the structural test but leaves out 11, so undoing a MIDI
    // clip edit runs the repair without bringing back an earlier tempo or master clip.
    return (kind >= TrackRemoved && kind <= SceneOverwritten) || kind == TrackCleared || kind == CellReplaced ||
           kind == CellsSwapped || kind == LayerAdded || kind == LayerRemoved;
}

// After a structure apply and the repair that follows it: the tempo and master clip the session had
// before the edit come back once material is there again (the repair only picks the first material
// it finds as master, and resets the tempo when none is left).
bool CarriesTrackNames(int32_t kind) {
    return kind == TrackRemoved || kind == TrackAdded || kind == TrackMoved;
}

bool CarriesChainCursor(int32_t kind) {
    return kind == SceneRemoved || kind == SceneAdded || kind == SceneOverwritten || kind == SceneMoved ||
           kind == SceneChainIds;
}

// The names and the chain cursor noted before a structure edit, given back after its undo or redo.
void RestoreStructureShape(CoreCommandContext& ctx, int32_t kind, const SessionHistoryAction& noted) {
    Song& song = *ctx.song;
    if (CarriesTrackNames(kind)) {
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        for (const auto& [track, name] : noted.trackNamesBefore) {
            // The list test comes first because a noted address may belong to a track that has
            // since been deleted; get_name is called only on a listed one. Names that already
            // match are left alone.
            if (!TrackListed(song, track) || track->get_name() == name) continue;
            track->set_name(name);
        }
    }
    if (CarriesChainCursor(kind) && noted.chainCursorBefore >= 0 &&
        song.get_scene_chain_cursor() != noted.chainCursorBefore) {
        // The Song sets the chain state only as a whole, so the present flags and mode are passed
        // back unchanged and only the cursor differs. A noted cursor below 0 is not restored.
        song.set_scene_chain_state(song.is_scene_chain_enabled(), song.is_scene_chain_auto_enabled(),
                                   song.is_scene_chain_loop_enabled(),
                                   song.is_scene_chain_record_loop_enabled(),
                                   song.get_scene_chain_auto_mode(), noted.chainCursorBefore);
    }
}

void RestoreSessionClock(CoreCommandContext& ctx, int32_t kind, double tempo, int32_t master) {
    if (!CarriesSessionClock(kind) || !std::isfinite(tempo) || tempo <= 0.0) return;
    Song& song = *ctx.song;
    // Only between like states: a session without material has no master, one with material has one.
    if ((song.master_clip_id < 0) != (master < 0)) return;
    if (master >= 0 && song.master_clip_id != master) {
        song.master_clip_id = master;
        PublishUiEvent50(master);
    }
    // A difference of up to 0.001 counts as the same tempo and causes neither a change nor an
    // event.
    if (std::fabs(song.get_bpm() - tempo) > 0.001) {
        song.set_bpm(tempo);
        if (ctx.remember_tempo) ctx.remember_tempo(tempo);
        PublishTempoEvent(tempo);
    }
}

// Kind 24 (and the region part of 25): puts the region values back; the inverse step puts back the
// ones found.
void RestoreLayerRegion(Layer* layer, const SessionHistoryAction& a, SessionHistoryAction& inv, bool bars) {
    // All present values are read into the inverse before the first setter runs, because setting
    // the start or end point or seeking can move the others. The new values are the stored ones,
    // not a reading taken afterwards.
    inv.oldStart = layer->StartPoint;
    inv.oldEnd = layer->EndPoint;
    inv.oldPosition = layer->position;
    inv.oldPlayStart = layer->PlayStart;
    inv.oldDouble = layer->PlaybackBars.load();
    inv.newStart = a.oldStart;
    inv.newEnd = a.oldEnd;
    inv.newPosition = a.oldPosition;
    inv.newPlayStart = a.oldPlayStart;
    inv.newDouble = a.oldDouble;
    layer->set_start_point(a.oldStart);
    layer->set_end_point(a.oldEnd);
    layer->seek(a.oldPosition, 0.0f);
    layer->set_play_start(a.oldPlayStart);
    // The bar length is restored only for a layer without a clip, and only when the caller asks.
    // ApplyLayerWarp passes false, since its layers have a clip and get their bars recomputed from
    // it.
    if (bars && layer->clip == nullptr && std::isfinite(a.oldDouble) && a.oldDouble > 0.0) {
        layer->PlaybackBars.exchange(a.oldDouble);
        layer->bump_change_count();
    }
}

bool ApplyLayerWarp(CoreCommandContext& ctx, SessionHistoryAction& a, SessionHistoryAction& inv) {
    Song& song = *ctx.song;
    Track* track = ResolveTrack(song, a.track, a.trackId);
    Layer* layer = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        layer = ResolveLayer(ResolveCell(track, a.sceneIndex), a.layer.get(), a.layerId);
        if (layer == nullptr || layer->free || layer->clip == nullptr) return false;
        const bool foundEnabled = layer->WarpEnabled != 0;
        std::vector<quillvar::warp::WarpMarker> foundMarkers = layer->WarpMarkers;
        // Nothing is applied when the layer already has the stored warp state, and the step then
        // counts as failed. set_warp_markers can refuse as well. Both checks come before the
        // inverse is filled in and before the region is touched.
        if (foundEnabled == a.oldWarpEnabled && foundMarkers == a.oldWarpMarkers) return false;
        if (!layer->set_warp_markers(a.oldWarpEnabled, a.oldWarpMarkers)) return false;
        CopyTargets(a, inv);
        inv.newWarpEnabled = a.oldWarpEnabled;
        inv.oldWarpEnabled = foundEnabled;
        inv.newWarpMarkers = a.oldWarpMarkers;
        inv.oldWarpMarkers = std::move(foundMarkers);
        inv.warpIncludesRange = a.warpIncludesRange;
        if (a.warpIncludesRange) RestoreLayerRegion(layer, a, inv, false);
    }
    // The new markers change how long the layer plays, so its bars are recomputed first, then a
    // render is scheduled and the views are marked. This follows the lock because the markers and
    // region are already in place.
    RecomputeAudioLayerPlaybackBars(layer);
    if (ctx.schedule_layer_warp_render) ctx.schedule_layer_warp_render(layer);
    MarkSceneLayersDirty(ctx, track->id, a.sceneIndex);
    int32_t position = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        if (Scene* cell = ResolveCell(track, a.sceneIndex)) {
            const auto it = std::find(cell->layers.begin(), cell->layers.end(), layer);
            if (it != cell->layers.end()) position = static_cast<int32_t>(it - cell->layers.begin());
        }
    }
    PublishLayerWarpStateChangedEvent(makeLayerWarpStateChanged(&song, track->id, a.sceneIndex, position));
    return true;
}

}  // namespace

// Called before a change: recorders use it on the entry they file, and StepSessionHistory uses it
// on a scratch action before each apply. What it notes is given back by RestoreSessionClock and
// RestoreStructureShape after the reverse step.
void NoteSessionClockBefore(Song& song, SessionHistoryAction& action) {
    action.clockTempoBefore = song.get_bpm();
    action.masterClipBefore = song.master_clip_id;
    action.chainCursorBefore = song.get_scene_chain_cursor();
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    action.trackNamesBefore.clear();
    for (Track* t : song.tracks) {
        if (t != nullptr) action.trackNamesBefore.emplace_back(t, t->get_name());
    }
}

bool ApplySessionHistoryAction(CoreCommandContext& ctx, SessionHistoryAction& action,
                               SessionHistoryAction& inverse) {
    if (ctx.song == nullptr) return false;
    // The inverse is built in a local and moved to the caller only at the end. An apply that fails
    // halfway therefore leaves the caller's object untouched, and whatever the local already owns
    // is released when it goes out of scope.
    SessionHistoryAction inv;
    inv.gestureId = action.gestureId;
    bool applied = false;
    switch (action.kind) {
        case TrackRemoved:
            applied = ApplyTrackRemoved(ctx, action, inv);
            break;
        case TrackAdded:
            applied = ApplyTrackAdded(ctx, action, inv);
            break;
        case SceneRemoved:
            applied = ApplySceneRemoved(ctx, action, inv);
            break;
        case SceneAdded:
            applied = ApplySceneAdded(ctx, action, inv);
            break;
        case SceneOverwritten:
            applied = ApplySceneOverwritten(ctx, action, inv);
            break;
        case TrackCleared:
            applied = ApplyTrackCleared(ctx, action, inv);
            break;
        case CellReplaced:
            applied = ApplyCellReplaced(ctx, action, inv);
            break;
        case CellsSwapped:
            applied = ApplyCellsSwapped(ctx, action, inv);
            break;
        case LayerRemoved:
            applied = ApplyLayerRemoved(ctx, action, inv);
            break;
        case LayerAdded:
            applied = ApplyLayerAdded(ctx, action, inv);
            break;
        case ClipImported:
            applied = ApplyClipImported(ctx, action, inv);
            break;
        case ClipRemoved:
            applied = ApplyClipRemoved(ctx, action, inv);
            break;
        case TrackFloatParam:
            applied = ApplyTrackFloat(ctx, action, inv);
            break;
        case TrackToggleParam:
            applied = ApplyTrackToggle(ctx, action, inv);
            break;
        case TrackInputRouting:
        case TrackOutputRouting:
        case TrackInternalInputRouting:
        case TrackMidiInputDevice:
        case TrackRecordMonitor:
        case TrackRenamed:
        case RmCaptureIssueCleared:
            applied = ApplyTrackSetting(ctx, action, inv);
            break;
        case SessionTempoParam:
        case MetronomeLevel:
        case MetronomeToggleParam:
        case SceneRenamed:
        case SceneChainIds:
        case SceneChainState:
            applied = ApplySessionValue(ctx, action, inv);
            break;
        case TrackMoved:
        case SceneMoved:
            applied = ApplyMove(ctx, action, inv);
            break;
        case PluginMoved:
            applied = ApplyPluginMoved(action, inv);
            if (applied && ctx.song != nullptr) ctx.song->mark_modified();
            break;
        case PreferencesChanged: {
            // The MIDI routing is not part of the step.
            const PreferencesRuntimeState current = CapturePreferencesRuntimeState(ctx.song);
            std::vector<int32_t> changed;
            ApplyPreferencesRuntimeState(ctx.song, action.oldPreferences, changed);
            for (int32_t id : changed) MarkTrackStateDirty(ctx, id);
            inv.kind = PreferencesChanged;
            inv.newPreferences = CapturePreferencesRuntimeState(ctx.song);
            inv.oldPreferences = current;
            applied = true;
            break;
        }
        case MidiMapEdited:
            applied = ApplyMidiMapEdited(ctx, action, inv);
            break;
        case PluginParameter:
            applied = ApplyPluginParameterHistory(*ctx.song, action, inv);
            break;
        case PluginEjected:
        case PluginRestored:
        case PluginLoaded:
        case PluginReplaced:
        case PluginBypass: {
            CoreThread* core = GetRuntimeCoreThread();
            applied = core != nullptr && ApplyPluginSlotHistory(*core, action, inv);
            break;
        }
        case MasterFloatParam:
        case MasterOutputRouting:
            applied = ApplyMasterValue(ctx, action, inv);
            break;
        case LayerWarp:
            applied = ApplyLayerWarp(ctx, action, inv);
            break;
        case LayerMuteSolo:
        case MidiClipEdited:
        case LayerFloatParam:
        case LayerTempoParam:
        case LayerModeParam:
        case LayerRange:
            applied = ApplyLayerHistoryAction(ctx, action, inv);
            break;
        default:
            // The kinds whose edits nothing records yet have no apply: refused, so the entry is dropped.
            QV_LOG(2) << "[HISTORY] no undo for action kind " << action.kind << std::endl;
            return false;
    }
    if (!applied) return false;
    // Set again after the apply, so the inverse keeps the group's id whatever the apply wrote into
    // it. Without the id, a gesture that was undone as one step would come back in single steps on
    // redo.
    inv.gestureId = action.gestureId;
    inverse = std::move(inv);
    return true;
}

bool StepSessionHistory(CoreCommandContext& ctx, bool is_undo, SessionHistoryJumpFlags* jump) {
    if (ctx.history == nullptr || ctx.song == nullptr) return false;
    SessionHistory& history = *ctx.history;
    SessionHistoryStack& source = is_undo ? history.undoStack : history.redoStack;
    SessionHistoryStack& destination = is_undo ? history.redoStack : history.undoStack;
    if (source.empty()) return false;
    // The entry is moved out before pop removes the emptied slot, so the apply works on an object
    // the stack no longer holds. Popping first would release the entry's resources.
    SessionHistoryAction action(std::move(source.back()));
    history.pop(source);
    const bool structural = IsStructuralHistoryKind(action.kind);
    SessionHistoryAction inverse;
    SessionHistoryAction clock_before;
    // Noted before the apply, while the session is still as this step finds it. These values go
    // into the inverse further down, so that a redo after an undo gives back the tempo, master
    // clip, cursor and names of this moment.
    NoteSessionClockBefore(*ctx.song, clock_before);
    if (!ApplySessionHistoryAction(ctx, action, inverse)) {
        if (IsRetainedOnFailure(action.kind)) {
            // Fails for reasons that may pass (a clip still in use, MIDI learn running): kept.
            source.push_back(std::move(action));
        } else {
            QV_LOG(2) << "[HISTORY] " << (is_undo ? "undo" : "redo") << " of kind " << action.kind
                      << " failed; the entry is dropped" << std::endl;
            ReleaseSessionHistoryActionResources(action);
            history.publish_state();
        }
        return false;
    }
    const int32_t kind = action.kind;
    // The noted values are copied out because releasing the action leaves it with little more than
    // its kind and ids, while the repair and the restores have to run after the release.
    SessionHistoryAction noted;
    noted.clockTempoBefore = action.clockTempoBefore;
    noted.masterClipBefore = action.masterClipBefore;
    noted.chainCursorBefore = action.chainCursorBefore;
    noted.trackNamesBefore = std::move(action.trackNamesBefore);
    ReleaseSessionHistoryActionResources(action);
    if (structural) {
        // The order matters: the repair picks a master from the material present and may reset the
        // tempo, so the noted clock can only be put back after it. Restoring first would let the
        // repair overwrite the values again.
        RepairSongAfterMaterialEdit(ctx, is_undo ? "session-undo" : "session-redo");
        RestoreSessionClock(ctx, kind, noted.clockTempoBefore, noted.masterClipBefore);
    }
    RestoreStructureShape(ctx, kind, noted);
    // The inverse gives back what this step found.
    inverse.clockTempoBefore = clock_before.clockTempoBefore;
    inverse.masterClipBefore = clock_before.masterClipBefore;
    inverse.chainCursorBefore = clock_before.chainCursorBefore;
    inverse.trackNamesBefore = std::move(clock_before.trackNamesBefore);
    ctx.song->mark_modified();
    // Read before the push, because the inverse is moved into the stack and its kind is still
    // needed to choose the announcement.
    const int32_t inverse_kind = inverse.kind;
    // The inverse goes onto the other stack as it is: merged with a neighbour, a later redo could no
    // longer give back the state this step left.
    history.push(destination, std::move(inverse), false);
    // During a jump the step only reports what kind of change it made, and HandleHistoryJump
    // announces everything at the end. A single step announces itself, except for a MIDI-map step,
    // which has its own event.
    if (jump != nullptr) {
        if (inverse_kind == MidiMapEdited)
            jump->midiMapChanged = true;
        else
            jump->sessionChanged = true;
    } else if (inverse_kind != MidiMapEdited) {
        AnnounceStructureChange(ctx, is_undo ? "session-undo" : "session-redo");
    }
    return true;
}

bool ApplySessionHistoryGesture(CoreCommandContext& ctx, bool is_undo, SessionHistoryJumpFlags* jump) {
    if (ctx.history == nullptr || ctx.song == nullptr) return false;
    SessionHistory& history = *ctx.history;
    SessionHistoryStack& source = is_undo ? history.undoStack : history.redoStack;
    SessionHistoryStack& destination = is_undo ? history.redoStack : history.undoStack;
    if (source.empty() || source.back().gestureId == 0) return false;
    const uint64_t gesture = source.back().gestureId;
    // Finds the lowest index of the run that shares the newest entry's id; the entries from there
    // to the top are the group. With ids 0, 7, 7 the run starts at index 1. Older entries with the
    // same id further down are not part of it.
    size_t first = source.size();
    while (first > 0 && source[first - 1].gestureId == gesture) --first;
    for (size_t i = source.size(); i > first; --i) {
        // The whole group is tested against the present session before any entry moves, and a
        // refusal here returns false with both stacks unchanged.
        if (!GestureEntryApplicable(*ctx.song, source[i - 1])) return false;
    }
    std::vector<SessionHistoryAction> applied;
    std::vector<SessionHistoryAction> inverses;
    bool layers = false;
    bool failed = false;
    while (source.size() > first) {
        SessionHistoryAction action(std::move(source.back()));
        history.pop(source);
        layers = layers || action.kind == LayerRemoved || action.kind == LayerAdded;
        SessionHistoryAction inverse;
        const bool ok = ApplySessionHistoryAction(ctx, action, inverse);
        // Each action is kept after its apply, the failed one too, so that the group can be put
        // back whole. Their resources are released only at the very end, once no rollback can
        // follow.
        applied.push_back(std::move(action));
        if (!ok) {
            failed = true;
            break;
        }
        inverses.push_back(std::move(inverse));
    }
    if (failed) {
        // Roll back what was applied, newest inverse first, and give the group back to its stack.
        for (auto it = inverses.rbegin(); it != inverses.rend(); ++it) {
            SessionHistoryAction undone;
            ApplySessionHistoryAction(ctx, *it, undone);
        }
        // The actions were taken newest first, so pushing them in reverse puts the oldest in first
        // and the newest back on top. For a group A, B, C, the list is C, B, A and the stack gets
        // A, B, C again.
        for (auto it = applied.rbegin(); it != applied.rend(); ++it) source.push_back(std::move(*it));
        history.publish_state();
        return true;
    }
    // The page sees the group arrive on the other side as one step: one state once all are filed.
    const bool jump_running = history.historyJumpActive;
    // The earlier value is saved and put back, not simply cleared, because this function also runs
    // inside a jump, where the flag must stay set for the steps that follow.
    history.historyJumpActive = true;
    // The inverses are pushed in the order they were made, which turns the group round: undoing A,
    // B, C files the inverses of C, B, A, so the one for A is on top. A redo then begins with A
    // and repeats the edits in their first order.
    for (SessionHistoryAction& inverse : inverses) history.push(destination, std::move(inverse), false);
    history.historyJumpActive = jump_running;
    history.publish_state();
    // Pending work is cleared here only for groups that removed or brought back layers and only
    // outside a jump. The jump does this itself when it announces its changes.
    if (layers && jump == nullptr && ctx.clear_pending_for_structure_change)
        ctx.clear_pending_for_structure_change(is_undo ? "session-undo-layer-batch"
                                                       : "session-redo-layer-batch");
    ctx.song->mark_modified();
    if (jump != nullptr)
        jump->gestureChanged = true;
    else
        AnnounceStructureChange(ctx, is_undo ? "session-undo-gesture" : "session-redo-gesture");
    for (SessionHistoryAction& action : applied) ReleaseSessionHistoryActionResources(action);
    return true;
}

// Returns whether the command belongs to the history, not whether it had an effect: a refused jump
// or an undo with an empty stack still returns true, so no other handler tries it.
bool ExecuteSessionHistoryCommandCore(CoreCommandContext& ctx, UiCommand& cmd) {
    // Without a history the six commands 120 to 125 are still claimed and then ignored; others are
    // passed on.
    if (ctx.history == nullptr) return cmd.kind() >= 120 && cmd.kind() <= 125;
    SessionHistory& history = *ctx.history;
    switch (cmd.kind()) {
        case 120:
        case 121:
            // Undo and redo run as one step each, and their outcome is noted for readers on other
            // threads through HistoryStepOutcomeOf. Jumps (122) are not counted there.
            NoteHistoryStep(RunHistorySteps(ctx, cmd.kind() == 120, 1, nullptr));
            return true;
        case 122:
            if (const auto* p = cmd.get_if<122>()) HandleHistoryJump(ctx, *p);
            return true;
        case 123:
            // An id of 0 is not accepted, because entries with gesture id 0 are treated as
            // belonging to no group.
            if (const auto* p = cmd.get_if<123>(); p != nullptr && ctx.song != nullptr && p->gestureId != 0)
                history.begin_gesture(p->gestureId);
            return true;
        case 124:
            if (const auto* p = cmd.get_if<124>()) history.end_gesture(p->gestureId);
            return true;
        case 125:
            if (auto* p = cmd.get_if<125>()) RecordMidiMapStep(ctx, *p);
            return true;
        default:
            return false;
    }
}
