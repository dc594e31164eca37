// Undo restoration of rows and tracks: puts back a deleted scene row, the cells swapped out of a
// cleared row, and a deleted track with the MIDI mappings taken off it. Core thread; the row
// restorations hold `song_mutex` throughout.
#include <algorithm>

#include "song/midi_input_path.h"
#include "song/midi_mapping.h"
#include "song/session_structure.h"
#include "song/song.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

// Uses the track's own recorded row when the record has one per track, else the common row. The
// result is held inside the track's present cells: row 5 with 4 cells gives 3, and no cells gives
// 0. Call it after the cells are back, since it reads their count.
int32_t RowToRestore(const SceneShapeRecord& record, size_t track_index, size_t track_count,
                     const Track& track) {
    int32_t row = record.current_scene;
    if (record.track_current_scenes.size() == track_count) row = record.track_current_scenes[track_index];
    const int32_t cells = static_cast<int32_t>(track.scenes.size());
    return std::clamp(row, 0, std::max(cells - 1, 0));
}

// Drops the cell pointers without deleting anything, because by now the tracks hold the cells.
void ForgetRecord(SceneShapeRecord& record) {
    record.cells.clear();
    record.scene_names.clear();
    record.chain_ids.clear();
    record.track_current_scenes.clear();
}

void RestoreNamesAndChain(Song& song, SceneShapeRecord& record) {
    // Recorded names are used only if there is one per row. The comparison reads TotalScenes, so
    // the row count must be restored first.
    if (static_cast<int32_t>(record.scene_names.size()) == song.TotalScenes) {
        song.SceneNames = record.scene_names;
    } else {
        FitSceneNamesToRows(song);
    }
    song.sceneChainIds = record.chain_ids;
}

void RestoreCurrentScene(Song& song, const SceneShapeRecord& record) {
    // The inner max keeps the upper bound at 0 when there are no rows, as std::clamp needs a bound
    // that is not below the lower one.
    song.currentScene = std::clamp(record.current_scene, 0, std::max(song.TotalScenes - 1, 0));
    song.current_scene_mirror.store(song.currentScene);
}

}  // namespace

// Inserts the recorded cells as an extra row, one per track. Everything is checked before the
// first change, so false means that the song is unchanged and the record still holds its cells.
bool Song::restore_deleted_scene(SceneShapeRecord& record) {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    if (record.cells.empty() || record.cells.size() != tracks.size()) return false;
    for (size_t i = 0; i < tracks.size(); ++i) {
        if (tracks[i] == nullptr || record.cells[i] == nullptr) return false;
    }
    // Kept from before the insertions: it limits the insert position and gives the final row
    // count.
    const int32_t rows_before = TotalScenes;
    const int32_t row = std::max(record.index, 0);
    for (size_t i = 0; i < tracks.size(); ++i) {
        Track* track = tracks[i];
        Scene* cell = record.cells[i];
        cell->song = this;
        cell->owner_track = track;
        // Row 7 in a song of 4 rows, on a track with just 3 cells, goes in at 3, the end of that
        // track.
        const size_t at =
            static_cast<size_t>(std::min({row, rows_before, static_cast<int32_t>(track->scenes.size())}));
        track->scenes.insert(track->scenes.begin() + static_cast<std::ptrdiff_t>(at), cell);
        record.cells[i] = nullptr;
        // Cells behind the insertion point have moved by one, so ids are written again to match
        // the indices.
        for (size_t c = 0; c < track->scenes.size(); ++c) {
            if (track->scenes[c] != nullptr) track->scenes[c]->id = static_cast<int>(c);
        }
        track->current_scene = RowToRestore(record, i, tracks.size(), *track);
    }
    // Called once each track already has its additional cell, so the new row count agrees with the
    // tracks.
    set_num_scenes(rows_before + 1);
    std::fill(sceneChainCycleBarsReference.begin(), sceneChainCycleBarsReference.end(), -1);
    std::fill(sceneChainCycleBeatsReference.begin(), sceneChainCycleBeatsReference.end(), -1);
    RestoreNamesAndChain(*this, record);
    // Follows the return of the recorded chain ids, so the references are reset for the restored
    // chain and not the one being replaced.
    reset_scene_chain_cycle_references();
    RestoreCurrentScene(*this, record);
    // Needs currentScene to be restored first, as it is passed in as the cursor's row.
    sync_scene_chain_cursor_(currentScene, true);
    ForgetRecord(record);
    return true;
}

// Swaps recorded cells into an existing row, so the row count stays the same, unlike
// restore_deleted_scene.
bool Song::restore_scene_row(SceneShapeRecord& record) {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    const int32_t row = record.index;
    if (TotalScenes < 1 || row < 0 || row >= TotalScenes || record.cells.size() != tracks.size())
        return false;
    // This pass covers all tracks before the next one starts, because that one deletes cells and
    // could not be rolled back halfway.
    for (size_t i = 0; i < tracks.size(); ++i) {
        const Track* track = tracks[i];
        if (track == nullptr || record.cells[i] == nullptr ||
            static_cast<int32_t>(track->scenes.size()) <= row ||
            track->scenes[static_cast<size_t>(row)] == nullptr) {
            return false;
        }
    }
    for (size_t i = 0; i < tracks.size(); ++i) {
        Track* track = tracks[i];
        // A reference into the vector, so assigning to it below replaces the cell in place and no
        // other row moves.
        Scene*& slot = track->scenes[static_cast<size_t>(row)];
        delete slot;
        Scene* cell = record.cells[i];
        cell->song = this;
        cell->owner_track = track;
        cell->id = row;
        track->attach_scene(cell);
        slot = cell;
        record.cells[i] = nullptr;
        track->current_scene = RowToRestore(record, i, tracks.size(), *track);
    }
    RestoreNamesAndChain(*this, record);
    reset_scene_chain_cycle_references();
    RestoreCurrentScene(*this, record);
    sync_scene_chain_cursor_(currentScene, true);
    ForgetRecord(record);
    return true;
}

// Puts a deleted track back in the list along with its mappings. It does not remove the track from
// prepared_tracks; take_prepared_track does that. The lock is taken in stages, not across the
// whole call.
void Song::restore_deleted_track(Track* track, int32_t position, std::vector<MidiMapping*>* mappings) {
    if (track == nullptr) return;
    track->song = this;
    track->audio_config = audio_config;
    // Runs after audio_config has been copied from the song and before the ready flag goes up.
    track->onAudioReady();
    track->ready.exchange(true);
    for (Scene* cell : track->scenes) {
        if (cell == nullptr) continue;
        cell->song = this;
        cell->owner_track = track;
    }
    // The id it had may belong to another track by now; renumbering below gives it its own, and a
    // stale one would make the renumbering move that track's listeners to it.
    track->id = -1;
    // Must come before the mappings return. Inserting at 1 shifts existing mappings from 1 to 2;
    // the returning ones then get 1 directly and are not shifted a second time.
    insert_track_at(track, position, true);

    if (mappings != nullptr && !mappings->empty()) {
        std::lock_guard<std::recursive_mutex> lock(song_mutex);
        // Looked up instead of reusing position, because an out-of-range position was turned into
        // an append.
        const auto found = std::find(tracks.begin(), tracks.end(), track);
        const int32_t at = found == tracks.end() ? -1 : static_cast<int32_t>(found - tracks.begin());
        for (MidiMapping* mapping : *mappings) {
            if (mapping == nullptr) continue;
            mapping->parentTrack = at;
            mapping->state = 0;
            mapping->value = 0;
            mapping->timerArmed = false;
            mapping->holdActive = false;
            UpdateMidiControlNameVia(*this, *mapping, mapping->get_control_name());
            midi_map.push_back(mapping);
        }
        // The song's map now holds these pointers, so the caller's vector is emptied to keep them
        // from being owned twice.
        mappings->clear();
        midi_map_generation.fetch_add(1, std::memory_order_acq_rel);
    }

    RenumberTracksByClass(*this);

    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    // Selection goes to the first track of the list, which need not be the restored one.
    if (!tracks.empty()) {
        if (selectTrack) SelectListedTrack(*this, tracks.front(), true);
        set_selected_track(tracks.front());
    } else {
        set_selected_track(nullptr);
    }
}
