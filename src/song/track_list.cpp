// Track list: creating, adopting, inserting, deleting and parking tracks, the MIDI mappings that follow
// track positions, lookups and the selection. Core thread; every list operation takes `song_mutex`.
#include <algorithm>

#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "song/midi_input_path.h"
#include "song/midi_mapping.h"
#include "song/session_structure.h"
#include "song/song.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

// Needed whenever a mapping moves to another track position, so that a pressed state or armed
// repeat timer from the old position does not act on the new one.
void ClearMappingCaches(MidiMapping* m) {
    m->state = 0;
    m->timerArmed = false;
    m->nextRepeatTime = 0;
}

// Links the track and its scenes to the song and applies the default preferences, overwriting the
// track's MIDI output mode and panning. It leaves the track not ready; the caller raises the flag
// once the audio side is prepared.
void AttachToSong(Song* song, Track* track, int32_t track_id) {
    const SongSettings prefs = GetPreferencesSnapshot();
    track->midi_output_mode = prefs.defaultTrackMidiOutputMode;
    track->layers_random_panning = prefs.defaultTrackLayersRandomPanning;
    track->song = song;
    for (Scene* scene : track->scenes) {
        if (scene != nullptr) scene->song = song;
    }
    track->id = track_id;
    track->audio_config = song->audio_config;
    track->ready.exchange(false);
    // Cells built before the track had a Song asked only the track for their free slots.
    if (track->layer_slots_wanted) song->layer_slots_wanted.store(true, std::memory_order_release);
}

}  // namespace

Track* Song::create_track_object(int32_t track_id, int32_t quantize_mode, bool prepare_audio) {
    // Built with the song's current row count, so the new track lines up with the scenes of the
    // others.
    Track* track = new Track(track_id, TotalScenes, quantize_mode, Scene::kReadySlotsAtCreation);
    AttachToSong(this, track, track_id);
    if (prepare_audio) {
        // The ready flag goes up only after onAudioReady has returned. With prepare_audio false
        // the track stays not ready and that step is left to the caller.
        track->onAudioReady();
        track->ready.exchange(true);
    }
    return track;
}

Track* Song::add_track(int32_t track_id, int32_t, int32_t quantize_mode, bool prepare_audio) {
    Track* track = create_track_object(track_id, quantize_mode, prepare_audio);
    QV_LOG_AS(1, 1) << "[DIAG] TrackAdd id=" << track_id << " qmode=" << quantize_mode
                    << " prepareAudio=" << (prepare_audio ? 1 : 0) << std::endl;
    // Position -1 appends. The new track is selected only if it is the sole one in the list.
    if (track != nullptr) insert_track_at(track, -1, true);
    return track;
}

// Attaches a track built elsewhere without listing it; insert_track_at is still needed to make it
// part of the song.
void Song::adopt_prepared_track(Track* track, int32_t track_id) {
    if (track != nullptr) AttachToSong(this, track, track_id);
}

// Parks a track outside the visible list. delete_track uses the same parking list.
void Song::add_prepared_track(Track* track) {
    if (track == nullptr) return;
    track->ready.exchange(false);
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    prepared_tracks.push_back(track);
}

// True means the track was parked and has now been removed from the parking list, so for a track
// parked once a second call returns false.
bool Song::take_prepared_track(Track* track) {
    if (track == nullptr) return false;
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    auto it = std::find(prepared_tracks.begin(), prepared_tracks.end(), track);
    if (it == prepared_tracks.end()) return false;
    prepared_tracks.erase(it);
    return true;
}

void Song::insert_track_at(Track* track, int32_t position, bool select_when_first) {
    if (track == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    // Out-of-range positions, including -1, mean the end of the list.
    if (position < 0 || position > static_cast<int32_t>(tracks.size()))
        position = static_cast<int32_t>(tracks.size());
    tracks.insert(tracks.begin() + position, track);
    bool changed = false;
    for (MidiMapping* m : midi_map) {
        if (m == nullptr) continue;
        // A pendingVisibleTrack of 1 or more marks a mapping still waiting for its track, so its
        // parentTrack is not a real position yet and must not be shifted.
        if (m->pendingVisibleTrack < 1) {
            // Inserting at 1 moves a mapping on track 1 to 2 and leaves one on track 0 alone, so
            // each keeps pointing at the same track.
            if (m->parentTrack >= position) {
                ++m->parentTrack;
                ClearMappingCaches(m);
                changed = true;
            }
            continue;
        }
        int32_t regular = 0;
        for (size_t i = 0; i < tracks.size(); ++i) {
            // Counts regular tracks from 1 and skips the others. With pending 2 and a list of
            // regular, non-regular, regular, the mapping resolves to index 2; too few regular
            // tracks leave it waiting.
            if (!IsRegularTrack(tracks[i]) || ++regular != m->pendingVisibleTrack) continue;
            m->parentTrack = static_cast<int32_t>(i);
            m->pendingVisibleTrack = 0;
            ClearMappingCaches(m);
            changed = true;
            break;
        }
    }
    // Names are refreshed in a second pass, after every position is final.
    if (changed) {
        for (MidiMapping* m : midi_map) {
            if (m != nullptr && m->pendingVisibleTrack < 1 && m->parentTrack >= position)
                UpdateMidiControlNameVia(*this, *m, m->controlName);
        }
        // Bumped after positions and names are rewritten, so the release makes the finished
        // changes visible to a reader that acquires the counter.
        midi_map_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    TotalTracks = static_cast<int32_t>(tracks.size());
    if (select_when_first && tracks.size() == 1) select_first_track();
    // Rebuilt once the list is complete; otherwise the audio snapshot would still lack the new
    // track.
    rebuild_audio_track_snapshot();
}

// Takes a track off the list and parks it instead of destroying it, which is what lets an undo
// bring it back. Return tracks are refused.
void Song::delete_track(Track* track, int32_t, std::vector<MidiMapping*>* removed_mappings) {
    if (track == nullptr) {
        QV_LOG_AS(3, 1) << "Song::delete_track: track == nullptr" << std::endl;
        return;
    }
    if (track->is_return_track()) {
        QV_LOG_AS(3, 1) << "Song::delete_track: refusing to delete Return track " << track->id << std::endl;
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    // Decided up front because selected_track is cleared further down, after which the comparison
    // could no longer tell whether this track was the selected one.
    const bool move_selection = track->id == 0 || selected_track == nullptr || selected_track == track;
    track->ready.exchange(false);
    auto it = std::find(tracks.begin(), tracks.end(), track);
    if (it == tracks.end()) {
        QV_LOG_AS(3, 1) << "Error: La pista no fue encontrada en el contenedor" << std::endl;
        return;
    }
    const int32_t p = static_cast<int32_t>(it - tracks.begin());
    bool changed = false;
    for (auto m = midi_map.begin(); m != midi_map.end();) {
        MidiMapping* mapping = *m;
        // Deleting position 1 removes mappings on 1, turns 2 into 1 and leaves 0 alone; mappings
        // still waiting for a track are untouched. Removed mappings pass to the caller when a
        // vector is given, and are destroyed otherwise.
        if (mapping != nullptr && mapping->pendingVisibleTrack < 1 && mapping->parentTrack == p) {
            if (removed_mappings != nullptr)
                removed_mappings->push_back(mapping);
            else
                delete mapping;
            m = midi_map.erase(m);
            changed = true;
            continue;
        }
        if (mapping != nullptr && mapping->pendingVisibleTrack < 1 && mapping->parentTrack > p) {
            --mapping->parentTrack;
            ClearMappingCaches(mapping);
            changed = true;
        }
        ++m;
    }
    if (changed) midi_map_generation.fetch_add(1, std::memory_order_acq_rel);
    tracks.erase(it);
    // Rebuilt right after the erase, before the track is parked.
    rebuild_audio_track_snapshot();
    prepared_tracks.push_back(track);
    QV_LOG_AS(1, 1) << "[DIAG] TrackDelete id=" << track->id << " remainingTracks=" << tracks.size()
                    << std::endl;
    TotalTracks = static_cast<int32_t>(tracks.size());
    if (changed) {
        for (MidiMapping* m : midi_map) {
            // Includes p itself, because mappings from p + 1 have just moved down to it.
            if (m != nullptr && m->pendingVisibleTrack < 1 && m->parentTrack >= p)
                UpdateMidiControlNameVia(*this, *m, m->controlName);
        }
    }
    if (selected_track == track) selected_track = nullptr;
    if (auto_track_naming) {
        RenumberTracksByClass(*this);
        for (Track* t : tracks) {
            if (t != nullptr) t->ready.store(true);
        }
    }
    if (move_selection) select_first_track();
}

void Song::for_each_track(const std::function<void(Track*)>& callback) {
    if (!callback) return;
    // The callback runs under the recursive lock, so it may call locking Song methods on this
    // thread. It must not add or remove tracks, which would invalidate the loop.
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    for (Track* t : tracks) {
        if (t != nullptr) callback(t);
    }
}

Track* Song::get_selected_track() {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    return selected_track;
}

// Goes by each track's own selected flag, unlike get_selected_track, which returns the stored
// pointer. The first flagged track wins.
Track* Song::scan_selected_track() {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    for (Track* t : tracks) {
        if (t != nullptr && t->selected) return t;
    }
    return nullptr;
}

int32_t Song::get_selected_track_id() {
    const Track* t = scan_selected_track();
    return t != nullptr ? t->id : -1;
}

// Takes no lock itself, so the list must not change during the call.
bool Song::is_any_track_recording() const {
    for (const Track* t : tracks) {
        if (t != nullptr && t->recording) return true;
    }
    return false;
}

void Song::select_first_track() {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    if (tracks.empty()) {
        selected_track = nullptr;
        return;
    }
    // With selectTrack off, the stored pointer still moves to the first track but
    // SelectListedTrack is not run.
    if (selectTrack) SelectListedTrack(*this, tracks.front(), true);
    selected_track = tracks.front();
}
