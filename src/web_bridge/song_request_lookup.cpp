// The Song-backed lookup of the request frame. User-interface thread; every read holds the Song's
// recursive mutex and hands out copies only.
#include "web_bridge/song_request_lookup.h"

#include <algorithm>
#include <mutex>

#include "foundation/ui_runtime.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/midi_clip.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

// Answers questions about tracks, the selection and one cell's layer slots by reading the live
// Song and returning values, so no result points into the Song once the mutex is released. Each
// query takes the mutex anew, so two calls in a row may see different track lists.
// GetRequestSongLookup picks who answers: the override below when set, otherwise a per-thread
// object aimed at the runtime Song. The reference-string functions at the end build on find_track.
// The override is borrowed: whoever sets it must keep it alive until it is replaced or reset to
// null.
const RequestSongLookup* g_lookup_override = nullptr;

TrackTarget TargetOf(const Track& track, int32_t position) {
    TrackTarget target;
    target.trackId = track.id;
    target.listIndex = position;
    target.kind = track.content_type.load();
    // Tests the copied kind instead of loading the atomic again, so the flag and the kind agree
    // even if the content type changes in between.
    target.isReturnTrack = target.kind == kTrackReturnFx;
    return target;
}

// Follows the layer's and clips' pointers, so the caller must hold the Song's mutex. A null layer
// gives a default copy, and a layer may yield audio fields, MIDI fields, both or neither.
LayerSlotCopy CopyLayerSlot(const Layer* layer) {
    LayerSlotCopy copy;
    if (layer == nullptr) return copy;
    copy.present = true;
    copy.layerId = layer->Id;
    copy.free = layer->free != 0;
    copy.playbackBars = layer->PlaybackBars.load();
    copy.originalBars = layer->OriginalBars;
    copy.playbackBpm = layer->PlaybackBpm;
    copy.originalBpm = layer->OriginalBpm;
    if (const AudioClip* clip = layer->clip) {
        copy.hasAudioClip = true;
        copy.audioClipId = clip->id;
        copy.clipFrames = clip->length < 0 ? 0 : clip->length;
        copy.clipChannels = clip->channels;
        copy.clipSampleRate = clip->sample_rate;
        copy.clipPath = clip->full_path;
        copy.clipName = clip->name;
        copy.clipOriginalChannels = clip->channels;
        copy.clipOriginalSampleRate = static_cast<int32_t>(clip->sample_rate);
    }
    if (const MidiClip* midi = layer->midiClip) {
        copy.hasMidiClip = true;
        std::vector<MidiEvent> events;
        int32_t length = 0;
        midi->get_notes(events, length);
        copy.midiLengthSamples = length;
        copy.midiEvents.reserve(events.size());
        for (const MidiEvent& e : events) {
            copy.midiEvents.push_back(
                MidiClipEventCopy{static_cast<int64_t>(e.sampleOffset), e.status, e.data1, e.data2});
        }
    }
    return copy;
}

}  // namespace

std::optional<int32_t> SongRequestLookup::track_id_at(int32_t list_index) const {
    if (song_ == nullptr || list_index < 0) return std::nullopt;
    std::lock_guard<std::recursive_mutex> lock(song_->song_mutex);
    if (static_cast<size_t>(list_index) >= song_->tracks.size()) return std::nullopt;
    const Track* track = song_->tracks[static_cast<size_t>(list_index)];
    if (track == nullptr) return std::nullopt;
    return track->id;
}

std::optional<TrackTarget> SongRequestLookup::find_track(int32_t track_id) const {
    if (song_ == nullptr) return std::nullopt;
    std::lock_guard<std::recursive_mutex> lock(song_->song_mutex);
    for (size_t i = 0; i < song_->tracks.size(); ++i) {
        const Track* track = song_->tracks[i];
        // Null entries are skipped but still count: in a list of A, null, B, track B is at
        // position 2, the same numbering track_id_at accepts.
        if (track != nullptr && track->id == track_id) return TargetOf(*track, static_cast<int32_t>(i));
    }
    return std::nullopt;
}

std::optional<int32_t> SongRequestLookup::selected_track_position() const {
    if (song_ == nullptr) return std::nullopt;
    std::lock_guard<std::recursive_mutex> lock(song_->song_mutex);
    for (size_t i = 0; i < song_->tracks.size(); ++i) {
        const Track* track = song_->tracks[i];
        if (track != nullptr && track->selected) return static_cast<int32_t>(i);
    }
    return std::nullopt;
}

SceneRowCopy SongRequestLookup::scene_row(int32_t track_id, int32_t scene_index) const {
    SceneRowCopy row;
    if (song_ == nullptr) return row;
    std::lock_guard<std::recursive_mutex> lock(song_->song_mutex);
    const Track* track = nullptr;
    for (const Track* t : song_->tracks) {
        if (t != nullptr && t->id == track_id) {
            track = t;
            break;
        }
    }
    if (track == nullptr) return row;
    // Set before the scene checks, so a known track reports its quantize mode even when the row is
    // missing or empty.
    row.quantizeMode = track->quantize_mode;
    if (scene_index < 0 || static_cast<size_t>(scene_index) >= track->scenes.size()) {
        row.status = SceneRowCopy::Status::kNoSceneRow;
        return row;
    }
    const Scene* scene = track->scenes[static_cast<size_t>(scene_index)];
    if (scene == nullptr || scene->layers.empty()) {
        row.status = SceneRowCopy::Status::kSceneEmpty;
        return row;
    }
    row.status = SceneRowCopy::Status::kFound;
    const size_t pool = static_cast<size_t>(scene->slot_count());
    row.slots.reserve(pool);
    for (const Layer* layer : scene->layers) row.slots.push_back(CopyLayerSlot(layer));
    // The pool's slots not built yet read as the free slots they stand for, as a fresh slot would.
    LayerSlotCopy unbuilt;
    // With 2 layers built in a pool of 8, the resize below appends 6 of these. Taking the larger
    // size keeps built layers from being cut off should they outnumber the pool.
    unbuilt.present = true;
    unbuilt.free = true;
    unbuilt.playbackBars = 1.0;
    unbuilt.playbackBpm = 120.0;
    unbuilt.originalBpm = 120.0;
    row.slots.resize(std::max(pool, row.slots.size()), unbuilt);
    return row;
}

const RequestSongLookup* GetRequestSongLookup() {
    if (g_lookup_override != nullptr) return g_lookup_override;
    // One lookup object per thread: it only holds the pointer, refreshed on every call.
    thread_local SongRequestLookup runtime_lookup(nullptr);
    Song* song = GetRuntimeSong();
    if (song == nullptr) return nullptr;
    // The returned address stays the same within a thread, so a pointer kept from an earlier call
    // now answers for this Song.
    runtime_lookup = SongRequestLookup(song);
    return &runtime_lookup;
}

void SetRequestSongLookupOverride(const RequestSongLookup* lookup) { g_lookup_override = lookup; }

std::string TrackIdToRefString(const RequestSongLookup* song, int32_t track_id) {
    if (song == nullptr || track_id < 0) return {};
    auto track = song->find_track(track_id);
    // References count from 1: the track at list index 0 is "t1". They name a position, so a
    // track's reference changes when the list is reordered.
    return track ? "t" + std::to_string(track->listIndex + 1) : std::string();
}

std::string TrackIdOrMasterToRefString(const RequestSongLookup* song, int32_t track_id) {
    // Tested before the lookup is used, so the master resolves even with a null lookup.
    if (track_id == kMasterTrackRef) return "master";
    return TrackIdToRefString(song, track_id);
}
