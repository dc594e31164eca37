// The clip pool, import and take commands (kinds 38, 178, 227 to 233). The sample buffer of an
// import moves from the command into the pool clip without a copy; cells change slots with the audio
// engine paused where a pool clip is placed; history is recorded and results published after the
// engine runs again. Core thread only.
#include "core/commands_clip_import.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "core/core_thread.h"
#include "core/engine_pause_scope.h"
#include "core/launch_command_branches.h"
#include "core/layer_edit_support.h"
#include "core/session_history.h"
#include "foundation/logging.h"
#include "foundation/ui_event_publishers.h"
#include "foundation/ui_runtime.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/midi_clip.h"
#include "tracks/scene.h"
#include "tracks/track.h"
#include "tracks/ui_event_builders.h"

namespace {

// Carries out commands on a song's audio clips: importing decoded audio, placing or removing pool
// clips, handling recorded takes and choosing the master clip. A command enters through the
// installed branch, which hands its payload to one handler per kind. Imports pass through one
// adoption step that turns the sample buffer into a pool clip. Handlers that add a layer note the
// tempo and master clip first, because wiring the layer can change both, and store them with the
// undo entry. Results go out as dirty marks for cells and tracks and as published events for the
// pool, the master clip and take requests.
int64_t SteadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Gives null for a missing track, a negative index or one past the end: with 8 scenes, index 7 is
// the last that works. The slot itself may also hold null, so callers test the result rather than
// the index.
Scene* CellOf(Track* track, int32_t scene_index) {
    if (track == nullptr || scene_index < 0 || static_cast<size_t>(scene_index) >= track->scenes.size())
        return nullptr;
    return track->scenes[static_cast<size_t>(scene_index)];
}

// Decides which tracks may receive a pool clip or a promoted take. A record monitor track is
// turned away even though its content type is audio.
bool IsPlainAudioTrack(const Track* track) {
    return track != nullptr && track->content_type.load() == kTrackAudio && !track->is_record_monitor();
}

// Whether the history of this Song holds entries: an undo may still bring back what uses a clip.
bool HistoryHoldsEntries(const CoreCommandContext& ctx, const Song* song) {
    // A history that belongs to a different Song does not count. Redo entries count as much as
    // undo entries, since either stack can refer to a clip.
    const SessionHistory* h = ctx.history;
    return h != nullptr && h->song() == song && (!h->undoStack.empty() || !h->redoStack.empty());
}

// The session's tempo and master clip before a layer was added: the first material of a session sets
// both outside the history, and the undo of the layer gives them back.
struct ClockBefore {
    double tempo = 0.0;
    int32_t master = -1;
};

// Call this before check_if_is_master runs on the new layer; afterwards the old values may be
// gone. A null song yields tempo 0.0 and master -1.
ClockBefore NoteClock(const Song* song) {
    return song != nullptr ? ClockBefore{song->get_bpm(), song->master_clip_id} : ClockBefore{};
}

// Takes the clock as an argument because by now the song may already hold the new tempo and
// master. Does nothing without a history.
void RecordLayerAdded(CoreCommandContext& ctx, Track* track, int32_t scene_index, Layer* layer,
                      const ClockBefore& clock) {
    if (ctx.history == nullptr) return;
    ctx.history->clear_redo_stack();
    if (!ctx.history->record_layer_added(track, scene_index, layer)) return;
    SessionHistoryAction& added = ctx.history->undoStack.back();
    // The clock values are written only onto an entry of kind LayerAdded that holds this very
    // layer. If something else is on top of the undo stack, it is left as it is.
    if (added.kind != LayerAdded || added.layer.get() != layer) return;
    added.clockTempoBefore = clock.tempo;
    added.masterClipBefore = clock.master;
}

// The entry keeps a raw pointer to the clip, so the clip must stay in the pool while the entry
// exists. The pool removal handler respects this by refusing while this song's history holds
// entries.
void RecordClipImported(CoreCommandContext& ctx, AudioClip* clip) {
    if (ctx.history == nullptr) return;
    SessionHistoryAction a;
    a.kind = ClipImported;
    a.clip = clip;  // borrowed: the pool owns it
    a.clipId = clip->id;
    // A new edit starts a new line of history, so what could be redone before it no longer fits
    // and is dropped before the push.
    ctx.history->clear_redo_stack();
    ctx.history->push(ctx.history->undoStack, std::move(a));
}

void PublishPoolState(Song* song) { PublishClipsPoolStateEvent(BuildClipsPoolState(song)); }

// The samples of an import that was refused (up to 2 GiB) are freed on the user-interface thread:
// giving that many pages back to the system would hold the core thread for milliseconds. Only when
// no loop runs any more are they freed here.
void HandBackRefusedImportBuffer(ui_cmd::AudioImportRecord& record) {
    if (record.samples.empty()) return;
    // The shared pointer is what keeps the buffer alive inside the posted callback. The callback
    // does nothing; dropping its capture releases the memory.
    auto held = std::make_shared<std::vector<float>>(std::move(record.samples));
    record.samples = {};
    PostToUi([held] {});
}

// The import record's buffer becomes a pool clip. Refuses a record whose buffer cannot hold the frames
// it claims (a renderer would read past it) or that has no channel.
AudioClip* AdoptImportRecord(Song* song, ui_cmd::AudioImportRecord& record, int64_t& adopt_us) {
    adopt_us = 0;
    if (song == nullptr || record.samples.empty() || record.frames < 1 || record.channels < 1) return nullptr;
    // Dividing the size avoids the overflow that frames times channels could cause. With 10
    // samples and 2 channels there is room for 5 frames, so a claim of 6 is refused; a leftover
    // odd sample is ignored by the integer division.
    if (record.samples.size() / static_cast<size_t>(record.channels) < static_cast<size_t>(record.frames))
        return nullptr;
    const int64_t start = SteadyMicros();
    AudioClip* clip = song->create_audio_clip_from_buffer(std::move(record.samples), record.channels,
                                                          record.frames, record.sampleRate, -1);
    // Leaves the record empty whatever the call did with the buffer, so the hand-back after the
    // handler finds nothing to post.
    record.samples = {};
    if (clip == nullptr) return nullptr;
    clip->set_file_path(record.path.c_str());
    // Codec, bit depth and bit rate are optional in the record. An empty codec or a value below 1
    // leaves what the clip already has.
    if (!record.codec.empty()) clip->source_format = record.codec;
    if (record.sourceBitDepth >= 1) clip->source_bits_per_sample = record.sourceBitDepth;
    if (record.sourceBitRateKbps >= 1) clip->source_bit_rate_kbps = record.sourceBitRateKbps;
    clip->set_name(record.path);
    adopt_us = SteadyMicros() - start;
    return clip;
}

// A pool clip placed into a cell with the engine paused; null when the cell has no free slot.
Layer* PlacePoolClip(CoreCommandContext& ctx, Song* song, Track* track, Scene* cell, int32_t clip_id) {
    // Declared at function scope so that the pause lasts through the master check and the trim and
    // ends on return. Without an audio server the placement runs with no pause.
    std::unique_ptr<EnginePauseScope> pause;
    if (ctx.audio_server != nullptr) pause = std::make_unique<EnginePauseScope>(ctx.audio_server);
    Layer* layer = cell->add_layer_from_pool(clip_id);
    if (layer != nullptr) {
        // Playback is reset first, then the master check sees the layer before the trim narrows
        // its region.
        layer->reset_playback();
        song->check_if_is_master(layer, true, -1);
        TrimImportedLayerToFirstBar(track, layer);
    }
    return layer;
}

}  // namespace

// Uses are counted afresh for each clip through where_is_clip_used, so the cost grows with both
// the pool and the song's layers.
ClipsPoolState BuildClipsPoolState(Song* song) {
    ClipsPoolState state;
    if (song == nullptr) return state;
    // Held over the whole walk, so the items, their use counts and the generation describe one
    // state of the song.
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    for (AudioClip* clip : song->audio_clip_pool) {
        if (clip == nullptr) continue;
        ClipsPoolItem item;
        item.clipId = clip->id;
        item.name = clip->name;
        item.uses = static_cast<int32_t>(song->where_is_clip_used(clip).size());
        item.keepInPool = clip->KeepInPool;
        state.items.push_back(std::move(item));
    }
    // Counts the items listed, not the pool's slots: a pool of 3 with one null slot reports 2.
    state.value = static_cast<int32_t>(state.items.size());
    state.projectSessionGeneration = song->projectSessionGeneration;
    return state;
}

// Acts only on a region that still spans the whole clip, so a selection that was already narrowed
// is kept. With 96000 frames and OriginalBars 4, one bar is 24000 frames and the region becomes 0
// to 23999.
void TrimImportedLayerToFirstBar(Track* track, Layer* layer) {
    if (track == nullptr || layer == nullptr || track->quantize_mode != 1 || layer->clip == nullptr) return;
    const uint64_t n = layer->clip_frames();
    if (n <= 1) return;
    if (std::fabs(layer->StartPoint) > 0.5f) return;
    // EndPoint is the index of the last frame, hence n - 1. The half-frame tolerance absorbs small
    // differences in the float values.
    if (std::fabs(static_cast<double>(layer->EndPoint) - static_cast<double>(n - 1)) > 0.5) return;
    const double bars = layer->OriginalBars;
    // A clip of one bar or less has nothing to cut, and a bar count that is not finite gives no
    // bar length.
    if (!std::isfinite(bars) || bars <= 1.0) return;
    const double frames = static_cast<double>(n);
    // The lower bound keeps at least one frame when the bar count is huge compared with the clip.
    // For 10 frames and 100 bars the quotient rounds to 0 and is raised to 1, which gives an end
    // point of 0.
    const double m = std::clamp(std::round(frames / bars), 1.0, frames);
    layer->UseSelection = 1;
    layer->set_start_point(0.0f);
    layer->set_end_point(static_cast<float>(m - 1.0));
    layer->set_play_start(0.0f);
    // Runs after the new limits are set, so playback restarts from the trimmed region.
    layer->reset_playback();
}

// Creates the layer before adopting the audio, so a failed adoption has to give the layer back.
// When there is no cell or no layer to fill, it returns with the samples still in the record, and
// the dispatcher hands them on.
void HandleImportAudioToCellCommandCore(CoreCommandContext& ctx, int32_t track_id, int32_t scene_index,
                                        ui_cmd::AudioImportRecord& record) {
    Song* song = ctx.song;
    Track* track = song != nullptr ? song->find_track(track_id) : nullptr;
    Scene* cell = CellOf(track, scene_index);
    if (cell == nullptr) return;
    Layer* layer = cell->add_layer();
    if (layer == nullptr) return;
    // The new layer will carry audio, so a MIDI clip it came with is deleted here. Clearing the
    // pointer prevents a second delete through the layer.
    delete layer->midiClip;
    layer->midiClip = nullptr;
    // Read now for the log line, because adoption empties the vector.
    const size_t sample_count = record.samples.size();
    int64_t adopt_us = 0;
    AudioClip* clip = AdoptImportRecord(song, record, adopt_us);
    if (clip == nullptr) {
        cell->discard_layer(layer, false);
        QV_LOG_AS(3, 1) << "[DragDrop] ERROR importando clip decodificado: " << record.path << std::endl;
    } else {
        QV_LOG(2) << "[DIAG] AudioImportCoreCommit scope=layer samples=" << sample_count
                  << " frames=" << record.frames << " channels=" << record.channels << " adoptUs=" << adopt_us
                  << std::endl;
        layer->clip = clip;
        layer->set_start_point(0.0f);
        // The end point is inclusive: 48000 frames end at 47999, and a single frame ends at 0.
        layer->set_end_point(record.frames >= 2 ? static_cast<float>(record.frames - 1) : 0.0f);
        layer->reset_playback();
        // The clip and region are filled in before the layer stops counting as free; the layer
        // range and warp commands skip a layer whose free flag is set.
        layer->free = 0;
        layer->Mute = 0;
        layer->active = 0;
        layer->bump_change_count();
        // Has to come before check_if_is_master, or the undo entry would store the tempo and
        // master that this import just set.
        const ClockBefore clock = NoteClock(song);
        song->check_if_is_master(layer, true, -1);
        TrimImportedLayerToFirstBar(track, layer);
        RecordLayerAdded(ctx, track, scene_index, layer, clock);
        song->mark_modified();
    }
    // Reached on failure too, since the cell had a layer added and discarded in the meantime.
    MarkSceneLayersDirty(ctx, track_id, scene_index);
    MarkTrackStateDirty(ctx, track_id);
}

// A null song or a record with no samples or frames ends without any report. Once adoption has
// been tried, the pool state is published whether it worked or not.
void HandleAddBufferToClipsPoolCommandCore(CoreCommandContext& ctx, ui_cmd::AudioImportRecord& record) {
    Song* song = ctx.song;
    if (song == nullptr || record.samples.empty() || record.frames < 1) return;
    const size_t sample_count = record.samples.size();
    int64_t adopt_us = 0;
    if (AudioClip* clip = AdoptImportRecord(song, record, adopt_us)) {
        clip->KeepInPool = true;
        QV_LOG(2) << "[DIAG] AudioImportCoreCommit scope=clipsPool samples=" << sample_count
                  << " frames=" << record.frames << " channels=" << record.channels << " adoptUs=" << adopt_us
                  << std::endl;
        RecordClipImported(ctx, clip);
        song->mark_modified();
    }
    PublishPoolState(song);
}

// Every check comes before the pause, so a command that is refused for its target or clip does not
// interrupt the audio.
void HandlePlaceClipFromPoolCommandCore(CoreCommandContext& ctx, int32_t clip_id, int32_t track_id,
                                        int32_t scene_index, uint64_t song_instance_id) {
    Song* song = ctx.song;
    // The generation ties the command to one loaded song. A clip id from an earlier song could
    // otherwise match an unrelated clip in the present one.
    if (song == nullptr || song->projectSessionGeneration != song_instance_id || clip_id < 0 ||
        scene_index < 0)
        return;
    Track* track = song->find_track(track_id);
    if (!IsPlainAudioTrack(track)) return;
    Scene* cell = CellOf(track, scene_index);
    if (cell == nullptr || song->find_audio_clip(clip_id) == nullptr) return;
    const ClockBefore clock = NoteClock(song);
    Layer* layer = PlacePoolClip(ctx, song, track, cell, clip_id);
    if (layer == nullptr) return;
    RecordLayerAdded(ctx, track, scene_index, layer, clock);
    song->mark_modified();
    PublishSceneLayersChangedEvent(makeSceneLayersChanged(song, track_id, scene_index));
    MarkSceneLayersDirty(ctx, track_id, scene_index);
    MarkTrackStateDirty(ctx, track_id);
    // The pool itself is unchanged, but the clip's use count has gone up and the page shows that
    // count.
    PublishPoolState(song);
}

void HandlePublishClipsPoolStateCommandCore(CoreCommandContext& ctx) { PublishPoolState(ctx.song); }

// Removes the take from the track's list and then lets the purge decide whether the clip leaves
// the pool. The result separates the two: ok can be true while deletedFromPool is false.
RmTakeDeleteResult HandleRmTakeDeleteCommandCore(CoreCommandContext& ctx, int32_t track_id, int32_t clip_id) {
    RmTakeDeleteResult result;
    result.trackId = track_id;
    result.clipId = clip_id;
    // Every return goes through this lambda, so no path can end without publishing. It sends a
    // copy and returns the same values; a null error becomes an empty string.
    auto finish = [&result](const char* error) {
        result.error = error != nullptr ? error : "";
        PublishRmTakeDeleteResultEvent(RmTakeDeleteResult(result));
        return result;
    };
    Song* song = ctx.song;
    if (song == nullptr) return finish("song nullptr");
    Track* track = song->find_track(track_id);
    if (track == nullptr) return finish("track not found");
    SessionHistoryAction action;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        std::vector<int>& takes = track->rm_take_clip_ids;
        const auto it = std::find(takes.begin(), takes.end(), clip_id);
        if (it == takes.end() || song->find_audio_clip(clip_id) == nullptr)
            return finish("take or audio clip not found");
        action.kind = RmTakeDeleted;
        action.track = track;
        action.trackId = track_id;
        action.clipId = clip_id;
        // The position has to be taken before the erase, which invalidates the iterator. It is the
        // first match if the id occurs more than once.
        action.index = static_cast<int32_t>(it - takes.begin());
        const size_t before = takes.size();
        // Removes every occurrence of the id: from 7, 9, 7 with clip 7, the list becomes 9 and the
        // stored index is 0.
        takes.erase(std::remove(takes.begin(), takes.end(), clip_id), takes.end());
        // Raises the counter to at least the number of takes left and does not lower it: 0 with
        // two takes left becomes 2, while 5 stays 5.
        if (track->rm_take_counter < static_cast<int>(takes.size()))
            track->rm_take_counter = static_cast<int>(takes.size());
        if (takes.size() == before) return finish("take not found");
    }
    // Noted before the purge, so the answer does not depend on what the purge does to the song.
    const bool was_master = song->master_clip_id == clip_id;
    if (ctx.history != nullptr) {
        ctx.history->clear_redo_stack();
        ctx.history->push(ctx.history->undoStack, std::move(action));
    }
    song->purge_unused_audio_clips();
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        // Asks the pool again by id, since the purge reports nothing here and the clip may have
        // stayed.
        result.deletedFromPool = song->find_audio_clip(clip_id) == nullptr;
    }
    MarkTrackStateDirty(ctx, track_id);
    song->mark_modified();
    if (result.deletedFromPool) {
        if (was_master) {
            // Done only when the clip has really left the pool; a master clip that stayed keeps
            // its role.
            song->master_clip_id = -1;
            PublishUiEvent50(-1);
        }
        RepairSongAfterMaterialEdit(ctx, "rm-take-delete");
        PublishPoolState(song);
    }
    result.ok = true;
    return finish(nullptr);
}

// Adds a layer that plays the take's clip in another track's cell. The source track's take list is
// only read, so the take remains there and can be promoted again.
RmTakePromoteResult HandleRmTakePromoteCommandCore(CoreCommandContext& ctx, int32_t source_track_id,
                                                   int32_t clip_id, int32_t target_track_id,
                                                   int32_t target_scene_index) {
    RmTakePromoteResult result;
    result.trackId = source_track_id;
    result.clipId = clip_id;
    result.targetTrackId = target_track_id;
    result.targetSceneIndex = target_scene_index;
    auto finish = [&result](const char* error) {
        result.error = error != nullptr ? error : "";
        PublishRmTakePromoteResultEvent(RmTakePromoteResult(result));
        return result;
    };
    Song* song = ctx.song;
    if (song == nullptr) return finish("song nullptr");
    Track* source = song->find_track(source_track_id);
    Track* target = song->find_track(target_track_id);
    if (source == nullptr || target == nullptr) return finish("track not found");
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        const std::vector<int>& takes = source->rm_take_clip_ids;
        if (std::find(takes.begin(), takes.end(), clip_id) == takes.end())
            return finish("take not found in source track");
    }
    if (!IsPlainAudioTrack(target)) return finish("target track is not audio");
    // CellOf makes the same range check, but testing it here gives an index out of range its own
    // error. A null from CellOf below then means an empty scene slot.
    if (target_scene_index < 0 || static_cast<size_t>(target_scene_index) >= target->scenes.size())
        return finish("target scene out of range");
    Scene* cell = CellOf(target, target_scene_index);
    if (cell == nullptr) return finish("target scene null");
    const ClockBefore clock = NoteClock(song);
    Layer* layer = PlacePoolClip(ctx, song, target, cell, clip_id);
    if (layer == nullptr) return finish("could not add layer from pool");
    result.ok = true;
    // The new layer's id lets the requester find what its command created.
    result.layerId = layer->Id;
    RecordLayerAdded(ctx, target, target_scene_index, layer, clock);
    PublishSceneLayersChangedEvent(makeSceneLayersChanged(song, target_track_id, target_scene_index));
    MarkSceneLayersDirty(ctx, target_track_id, target_scene_index);
    MarkTrackStateDirty(ctx, target_track_id);
    song->mark_modified();
    return finish(nullptr);
}

void HandleSetMasterClipCommandCore(CoreCommandContext& ctx, int32_t clip_id) {
    Song* song = ctx.song;
    // Choosing the clip that is already master adds no history step, sends no event and leaves the
    // redo stack alone.
    if (song == nullptr || song->master_clip_id == clip_id) return;
    const int32_t old_id = song->master_clip_id;
    if (ctx.history != nullptr) ctx.history->clear_redo_stack();
    song->master_clip_id = clip_id;
    // Both ids are recorded so that the step can be reversed; the old one was saved before the
    // assignment above.
    if (ctx.history != nullptr) ctx.history->record_metronome_toggle_edit(2, old_id, clip_id);
    PublishUiEvent50(clip_id);
    song->mark_modified();
}

// The counterpart of the buffer import that starts from a path. The song does the import within
// this call, so the core thread is busy until it returns. The pool state is published even when no
// clip comes back.
void HandleImportFileToClipsPoolCommandCore(CoreCommandContext& ctx, const std::string& path) {
    Song* song = ctx.song;
    if (song == nullptr) return;
    if (AudioClip* clip = song->import_AudioClip(path, -1)) {
        clip->KeepInPool = true;
        RecordClipImported(ctx, clip);
        song->mark_modified();
    }
    PublishPoolState(song);
}

// Removes a clip that nothing refers to. An unknown id returns silently, while a refusal publishes
// the pool again so the page can see the clip is still there.
void HandleRemoveClipsPoolClipCommandCore(CoreCommandContext& ctx, int32_t clip_id) {
    Song* song = ctx.song;
    if (song == nullptr) return;
    AudioClip* clip = nullptr;
    bool referenced = false;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        clip = song->find_audio_clip(clip_id);
        if (clip == nullptr) return;
        // Two separate tests: references found in the song, and the clip's own use counter, which
        // can be above zero without any such reference.
        referenced = song->count_clip_references(clip) != 0 || clip->use_counter.load() != 0;
    }
    // Any undo or redo entry of this song blocks the removal, whichever clip it concerns, because
    // entries may hold a borrowed clip pointer.
    if (referenced || HistoryHoldsEntries(ctx, song)) {
        QV_LOG(1) << "[DIAG] ClipsRemoveRejected reason=clip_referenced_or_preview clipId=" << clip_id
                  << std::endl;
        PublishPoolState(song);
        return;
    }
    if (ctx.history != nullptr) ctx.history->clear_redo_stack();
    // Collected as plain ids before the removal. After it, the clip pointer is not used again.
    std::vector<std::pair<int32_t, int32_t>> cells;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        for (Layer* layer : song->where_is_clip_used(clip)) {
            if (layer->track != nullptr && layer->scene != nullptr)
                cells.emplace_back(layer->track->id, layer->scene->id);
        }
    }
    const bool was_master = song->master_clip_id == clip_id;
    // The removal can still refuse at this point. The master clip and the cells are then left as
    // they are.
    if (!TryRemoveUnusedAudioClip(song, clip)) {
        PublishPoolState(song);
        return;
    }
    if (was_master) {
        song->master_clip_id = -1;
        PublishUiEvent50(-1);
    }
    for (const auto& [track_id, scene_index] : cells) {
        MarkSceneLayersDirty(ctx, track_id, scene_index);
        MarkTrackStateDirty(ctx, track_id);
    }
    RepairSongAfterMaterialEdit(ctx, "clips-remove");
    song->mark_modified();
    PublishPoolState(song);
}

// True means the kind belongs to this family, not that the command succeeded; a payload that is
// missing also gives true.
bool ExecuteClipImportCommandCore(CoreCommandContext& ctx, UiCommand& cmd) {
    switch (cmd.kind()) {
        case 38:
            HandlePublishClipsPoolStateCommandCore(ctx);
            return true;
        case 178:
            // Taken as a mutable pointer, unlike most kinds here, because the handler moves the
            // samples out of the command.
            if (auto* p = cmd.get_if<178>()) {
                HandleImportAudioToCellCommandCore(ctx, p->trackId, p->sceneIndex, p->import);
                // Runs after every outcome. After an adoption the vector is empty and this does
                // nothing.
                HandBackRefusedImportBuffer(p->import);
            }
            return true;
        case 227:
            if (const auto* p = cmd.get_if<227>()) HandleSetMasterClipCommandCore(ctx, p->clipId);
            return true;
        case 228:
            if (const auto* p = cmd.get_if<228>()) HandleImportFileToClipsPoolCommandCore(ctx, p->path);
            return true;
        case 229:
            if (auto* p = cmd.get_if<229>()) {
                HandleAddBufferToClipsPoolCommandCore(ctx, p->import);
                HandBackRefusedImportBuffer(p->import);
            }
            return true;
        case 230:
            if (const auto* p = cmd.get_if<230>()) HandleRemoveClipsPoolClipCommandCore(ctx, p->clipId);
            return true;
        case 231:
            if (const auto* p = cmd.get_if<231>())
                HandlePlaceClipFromPoolCommandCore(ctx, p->clipId, p->trackId, p->sceneIndex,
                                                   p->songInstanceId);
            return true;
        case 232:
            // The returned result is dropped because the handler has already published it.
            if (const auto* p = cmd.get_if<232>()) HandleRmTakeDeleteCommandCore(ctx, p->trackId, p->clipId);
            return true;
        case 233:
            if (const auto* p = cmd.get_if<233>())
                HandleRmTakePromoteCommandCore(ctx, p->sourceTrackId, p->clipId, p->targetTrackId,
                                               p->targetSceneIndex);
            return true;
        default:
            return false;
    }
}

namespace {
void ClipImportBranch(CoreThread& core, UiCommand& cmd) {
    ExecuteClipImportCommandCore(CoreCommandContextOf(core), cmd);
}
}  // namespace

void InstallClipImportCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table) {
    // This list has to match the cases of the switch above: a kind missing here would not reach
    // its handler through the table.
    for (int kind : {38, 178, 227, 228, 229, 230, 231, 232, 233}) {
        // Replaces entries that already hold a branch and leaves null ones null, so the table must
        // be filled before this runs.
        if (table[kind].load() != nullptr) table[kind].store(&ClipImportBranch);
    }
}
