// Scene rows: scene ids, deleting a row, swapping a row's cells for empty ones, copying a row's layers,
// layer copies and lookups, stopping a cell's idle layers, and the publication suspension scope.
// Core thread; row operations hold `song_mutex` for their whole length.
#include <algorithm>
#include <limits>

#include "foundation/ui_event_publishers.h"
#include "song/session_structure.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/midi_clip.h"
#include "tracks/scene.h"
#include "tracks/track.h"
#include "tracks/ui_event_builders.h"

// Maintains the grid of rows, where each track holds one cell per row and a cell's id equals its
// row index. Deleting or clearing a row first checks that the tracks have it, then moves the old
// cells into a SceneShapeRecord, which owns them until clear_scene_snapshot deletes them. Copying
// a row goes through create_layer_copy, which finds or builds a slot and has copy_layer_into_slot
// fill it. The lookups resolve track, row and layer ids, and the row operations rely on song_mutex
// being recursive, since they call helpers that lock it again.
std::string MakeSceneId(int32_t row) { return row < 0 ? std::string() : "sc" + std::to_string(row + 1); }

// Accepts "sc" plus decimal digits for a number from 1 to row_count, and drops leading zeros: with
// 8 rows, "sc07" gives "sc7", while "sc0" and "sc12" fail. canonical is written only on success.
bool NormalizeSceneId(const std::string& text, int32_t row_count, std::string& canonical) {
    if (row_count < 1 || text.size() < 3 || text[0] != 's' || text[1] != 'c') return false;
    int64_t number = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
        // Checking after each digit keeps number within row_count before the next multiplication,
        // so a very long digit string cannot overflow it.
        if (number > row_count) return false;
    }
    if (number < 1) return false;
    canonical = "sc" + std::to_string(number);
    return true;
}

// Ids count from 1 and rows from 0, so "sc3" gives 2; anything that does not normalize gives -1.
// The conversion cannot throw, because the canonical text is digits within row_count.
int32_t SceneIndexFromId(const std::string& text, int32_t row_count) {
    std::string canonical;
    if (!NormalizeSceneId(text, row_count, canonical)) return -1;
    return static_cast<int32_t>(std::stol(canonical.substr(2))) - 1;
}

int32_t ClearTrackCellTriggersCounted(Scene* cell) {
    if (cell == nullptr) return 0;
    int32_t count = 0;
    for (Layer* layer : cell->layers) {
        // Recording layers are neither reset nor counted, so clearing a cell leaves a running take
        // alone.
        if (layer == nullptr || layer->free || layer->recording) continue;
        layer->reset_playback();
        layer->active = 0;
        ++count;
    }
    return count;
}

void ClearTrackCellTriggers(Scene* cell) { ClearTrackCellTriggersCounted(cell); }

std::string Song::get_scene_name(int32_t row) {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    if (row < 0 || row >= static_cast<int32_t>(SceneNames.size())) return {};
    return SceneNames[static_cast<size_t>(row)];
}

// Stores the song in the slot so that the matching end call knows which counter to lower. A
// counter instead of a flag lets suspensions nest. A null song makes both calls do nothing to any
// counter.
void Song::begin_scene_state_publish_suspension(Song** slot, Song* song) {
    *slot = song;
    if (song != nullptr) song->scene_state_publish_suspension.fetch_add(1);
}

void Song::end_scene_state_publish_suspension(Song** slot) {
    if (*slot != nullptr) (*slot)->scene_state_publish_suspension.fetch_sub(1);
}

// Deletes the cells the snapshot still holds, so a cell that has been put back into a track must
// be taken out of the list first. Null entries are harmless, and index -1 marks the record as
// empty.
void Song::clear_scene_snapshot(SceneShapeRecord& snapshot) {
    for (Scene* cell : snapshot.cells) delete cell;
    snapshot = SceneShapeRecord{};
    snapshot.current_scene = 0;
    snapshot.index = -1;
}

namespace {

// Has to run before the row changes, since it copies the current row, names and chain as they
// stand. Any cells from an earlier use of the snapshot are deleted first.
void RecordRowShape(Song& song, int32_t row, SceneShapeRecord& snapshot) {
    song.clear_scene_snapshot(snapshot);
    snapshot.index = row;
    snapshot.current_scene = song.currentScene;
    snapshot.scene_names = song.SceneNames;
    snapshot.chain_ids = song.sceneChainIds;
}

// The row a track (or the Song) plays after row `deleted` left, among `remaining` rows.
int32_t RowAfterDelete(int32_t current, int32_t deleted, int32_t remaining) {
    // Rows above the deleted one shift down, and a track on the deleted row falls back to the one
    // before it. With row 2 deleted, 4 becomes 3, 2 becomes 1 and 1 stays. Deleting row 0 while on
    // it leaves 0.
    if (current > deleted)
        --current;
    else if (current == deleted)
        current = std::max(0, current - 1);
    return std::clamp(current, 0, std::max(0, remaining - 1));
}

}  // namespace

// The last remaining row cannot be deleted. On success the removed cells belong to the snapshot.
bool Song::delete_scene(int32_t row, SceneShapeRecord& snapshot) {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    if (TotalScenes < 2 || row < 0 || row >= TotalScenes) return false;
    RecordRowShape(*this, row, snapshot);
    // All tracks are checked before any is changed, so a track that is too short fails the call
    // with the grid intact.
    for (const Track* t : tracks) {
        if (t != nullptr && row >= static_cast<int32_t>(t->scenes.size())) {
            clear_scene_snapshot(snapshot);
            return false;
        }
    }
    const int32_t old_count = TotalScenes;
    for (Track* t : tracks) {
        if (t == nullptr) {
            // Null tracks still get an entry, which keeps cells and track_current_scenes aligned
            // with the index in tracks.
            snapshot.cells.push_back(nullptr);
            snapshot.track_current_scenes.push_back(-1);
            continue;
        }
        snapshot.track_current_scenes.push_back(t->current_scene);
        snapshot.cells.push_back(t->scenes[static_cast<size_t>(row)]);
        t->scenes.erase(t->scenes.begin() + row);
        // Cells behind the gap have moved down one place, and find_scene expects a cell's id to
        // match its index.
        for (size_t i = 0; i < t->scenes.size(); ++i) {
            if (t->scenes[i] != nullptr) t->scenes[i]->id = static_cast<int>(i);
        }
        t->current_scene = RowAfterDelete(t->current_scene, row, static_cast<int32_t>(t->scenes.size()));
    }
    set_num_scenes(old_count - 1);
    std::fill(sceneChainCycleBarsReference.begin(), sceneChainCycleBarsReference.end(), -1);
    std::fill(sceneChainCycleBeatsReference.begin(), sceneChainCycleBeatsReference.end(), -1);
    {
        // The chain, the names and the current row follow the deletion whether or not the row had a
        // name; otherwise chain steps and the current row could point past the last row.
        std::lock_guard<std::recursive_mutex> nested(song_mutex);
        // Gets the count from before the deletion, because the chain steps still refer to the old
        // numbering at this point.
        renumber_scene_chain_after_row_delete(row, old_count);
        // SceneNames may be shorter than the row count, so the row can lack an entry to erase.
        if (row < static_cast<int32_t>(SceneNames.size())) SceneNames.erase(SceneNames.begin() + row);
        if (static_cast<int32_t>(SceneNames.size()) > TotalScenes)
            SceneNames.resize(static_cast<size_t>(TotalScenes));
        currentScene = RowAfterDelete(currentScene, row, TotalScenes);
        current_scene_mirror.store(currentScene);
        sync_scene_chain_cursor_(currentScene, false);
    }
    FitSceneNamesToRows(*this);
    return true;
}

bool Song::clear_scene_row(int32_t row, SceneShapeRecord& snapshot) {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    if (TotalScenes < 1 || row < 0 || row >= TotalScenes) return false;
    RecordRowShape(*this, row, snapshot);
    // The replacement cells are built in full before any track is touched. If a track turns out
    // too short, only these new cells need deleting and the old row stays in place.
    std::vector<Scene*> fresh(tracks.size(), nullptr);
    for (size_t i = 0; i < tracks.size(); ++i) {
        Track* t = tracks[i];
        if (t == nullptr) continue;
        if (row >= static_cast<int32_t>(t->scenes.size())) {
            for (Scene* cell : fresh) delete cell;
            clear_scene_snapshot(snapshot);
            return false;
        }
        Scene* cell = new Scene();
        cell->song = this;
        cell->owner_track = t;
        cell->id = row;
        cell->set_name(row < static_cast<int32_t>(SceneNames.size()) ? SceneNames[static_cast<size_t>(row)]
                                                                     : "");
        t->attach_scene(cell);
        // Uses the larger of the track's own capacity and the one for its quantize mode, so the
        // new cell is never prepared with fewer slots than either asks for.
        cell->ensure_preallocated_layers(
            std::max(t->layer_slot_capacity, LayerSlotCapacityForQuantizeMode(t->quantize_mode)));
        fresh[i] = cell;
    }
    for (size_t i = 0; i < tracks.size(); ++i) {
        Track* t = tracks[i];
        if (t == nullptr) {
            snapshot.cells.push_back(nullptr);
            snapshot.track_current_scenes.push_back(-1);
            continue;
        }
        snapshot.track_current_scenes.push_back(t->current_scene);
        // The old cell goes to the snapshot in the same step that puts the new one in its place,
        // so ownership passes without a delete.
        snapshot.cells.push_back(t->scenes[static_cast<size_t>(row)]);
        t->scenes[static_cast<size_t>(row)] = fresh[i];
        t->current_scene = std::clamp(t->current_scene, 0, std::max(0, TotalScenes - 1));
    }
    reset_scene_chain_cycle_references();
    return true;
}

// Works track by track: one that lacks either row or either cell is skipped while the others are
// still copied.
void Song::copy_scene_contents(int32_t source_row, int32_t target_row) {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    for (Track* t : tracks) {
        if (t == nullptr || source_row < 0 || target_row < 0) continue;
        const int32_t n = static_cast<int32_t>(t->scenes.size());
        if (source_row >= n || target_row >= n) continue;
        Scene* source = t->scenes[static_cast<size_t>(source_row)];
        Scene* target = t->scenes[static_cast<size_t>(target_row)];
        if (source == nullptr || target == nullptr) continue;
        // The target's former layers go first, so the result is the source's content and not a mix
        // of both.
        target->clear_all_layers();
        target->StopButtonEnabled.store(source->StopButtonEnabled.load());
        for (Layer* layer : source->layers) {
            if (layer == nullptr || layer->free) continue;
            // A layer without material is copied too if it is active or recording; free slots are
            // passed over.
            if (LayerHasMaterial(layer) || layer->active || layer->recording)
                create_layer_copy(layer, target, true);
        }
    }
    reset_scene_chain_cycle_references();
}

// Returns 0 when there is no cell; otherwise the cell picks the id.
int32_t Song::suggest_layer_name(Scene* cell, bool name_it, Layer* layer) {
    if (cell == nullptr) return 0;
    return cell->next_layer_id(name_it, layer);
}

// Returns the filled layer, or null when source or cell is missing or when a new slot is needed
// but the cell has no owner track to build it for.
Layer* Song::create_layer_copy(Layer* source, Scene* cell, bool publish) {
    if (source == nullptr || cell == nullptr) return nullptr;
    Layer* layer = nullptr;
    for (Layer* slot : cell->layers) {
        // Being marked free is not enough: a slot is reused only if it is also idle, holds neither
        // audio nor MIDI clip and has no id.
        if (slot != nullptr && slot->free && !slot->active && !slot->recording && slot->clip == nullptr &&
            slot->midiClip == nullptr && slot->Id < 0) {
            layer = slot;
            break;
        }
    }
    // The pool's next slot when it is not built yet; past the pool, a slot of its own.
    if (layer == nullptr) layer = cell->build_free_slot();
    const bool created = layer == nullptr;
    if (created) layer = cell->owner_track != nullptr ? new Layer(cell->owner_track, cell) : nullptr;
    if (layer == nullptr) return nullptr;
    copy_layer_into_slot(source, layer, cell);
    // A slot built here joins the cell only after it has been filled, whereas reused or pool slots
    // are not appended again.
    if (created) cell->append_slot(layer);
    // With the stop button enabled, a scene launch no longer leaves this cell's track alone.
    cell->StopButtonEnabled.store(true);
    if (publish && cell->owner_track != nullptr)
        PublishSceneLayersChangedEvent(makeSceneLayersChanged(this, cell->owner_track->id, cell->id));
    return layer;
}

void Song::copy_layer_into_slot(Layer* source, Layer* layer, Scene* cell) {
    layer->scene = cell;
    if (cell->owner_track != nullptr) layer->track = cell->owner_track;
    // Whatever the slot held is released before the new clips are assigned.
    layer->release_material();
    layer->clip = source->clip;
    if (source->midiClip != nullptr) {
        std::vector<MidiEvent> events;
        int32_t length = 0;
        {
            // The source's notes are copied under its clip's own mutex so that events and length
            // belong together. The lock ends before the new clip is built, and later edits to
            // either clip's notes do not reach the other.
            std::lock_guard<std::recursive_mutex> midi_lock(source->midiClip->mutex);
            events = source->midiClip->events;
            length = source->midiClip->LengthSamples;
        }
        layer->midiClip = new MidiClip();
        layer->midiClip->set_notes(std::move(events), length);
        layer->reset_midi_state();
    }
    layer->free = 0;
    layer->Id = suggest_layer_name(cell, true, layer);
    layer->name = "Layer_" + std::to_string(layer->Id);
    layer->active = 1;
    // The copy starts as a finished, active layer at position 0, even when the source is still
    // recording.
    layer->recording = 0;
    layer->OriginalBars = source->OriginalBars;
    layer->PlaybackBars.store(source->PlaybackBars.load());
    layer->WaveformZoomX = source->WaveformZoomX;
    layer->WaveformViewCenter = source->WaveformViewCenter;
    // If the markers are refused, warping is cleared so that the slot keeps none from its earlier
    // use.
    if (!layer->set_warp_markers(source->WarpEnabled != 0, source->WarpMarkers)) layer->clear_warp();
    layer->bump_change_count();
    layer->loopCycle = -1;
    layer->StartPoint = source->StartPoint;
    layer->EndPoint = source->EndPoint;
    layer->AllowMidiNoteTailsAcrossLoop = source->AllowMidiNoteTailsAcrossLoop;
    // Limits the mode to 0 or 1, so a source value of 3 becomes 1.
    layer->MidiTailOverlapMode = std::min<uint8_t>(source->MidiTailOverlapMode, 1);
    layer->position = 0.0f;
    layer->Volume = source->Volume;
    layer->Gain = source->Gain;
    layer->set_pan(source->Pan);
    layer->Reverse = source->Reverse;
    layer->ReverseSyncMode.store(source->ReverseSyncMode.load() == 1 ? 1 : 0);
    layer->PlayMode = source->PlayMode;
    layer->OriginalBpm = source->OriginalBpm;
    layer->PlaybackBpm = source->PlaybackBpm;
    layer->set_tune_semitones(source->TuneSemitones);
    layer->FeedbackCounter = source->FeedbackCounter;
    layer->feedbackGain = source->feedbackGain;
    layer->Solo = source->Solo;
    layer->Mute = source->Mute;
    layer->FadeIn = source->FadeIn;
    layer->FadeOut = source->FadeOut;
    layer->bump_change_count();
}

Scene* Song::find_scene(int32_t track_id, int32_t row) {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    Track* t = find_track(track_id);
    if (t == nullptr || row < 0) return nullptr;
    Scene* found = nullptr;
    // The direct index is tried first and trusted only if the cell's id agrees; otherwise the
    // track's cells are searched for that id.
    if (row < static_cast<int32_t>(t->scenes.size()) && t->scenes[static_cast<size_t>(row)] != nullptr &&
        t->scenes[static_cast<size_t>(row)]->id == row) {
        found = t->scenes[static_cast<size_t>(row)];
    } else {
        for (Scene* cell : t->scenes) {
            if (cell != nullptr && cell->id == row) {
                found = cell;
                break;
            }
        }
    }
    if (found != nullptr) {
        // Fills in missing back pointers, so callers such as create_layer_copy can rely on
        // owner_track. Existing values are not replaced.
        if (found->owner_track == nullptr) found->owner_track = t;
        if (found->song == nullptr) found->song = this;
    }
    return found;
}

// Matches on the layer's Id, not on its place in the list. The first match wins, and a missing
// track, cell or layer gives null.
Layer* Song::find_layer(int32_t track_id, int32_t row, int32_t layer_id) {
    Scene* cell = find_scene(track_id, row);
    if (cell == nullptr) return nullptr;
    for (Layer* layer : cell->layers) {
        if (layer != nullptr && layer->Id == layer_id) return layer;
    }
    return nullptr;
}
