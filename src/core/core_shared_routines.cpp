// Shared routines of the core thread's command branches. Core thread only.
#include "core/core_shared_routines.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <mutex>
#include <string_view>

#include "plugins/iplugin.h"
#include "plugins/plugin_factory.h"
#include "song/song.h"
#include "tracks/layer.h"
#include "tracks/midi_clip.h"
#include "tracks/scene.h"
#include "tracks/timed_queue_action.h"
#include "tracks/track.h"

void MarkTrackStateDirty(const CoreCommandContext& ctx, int32_t track_id) {
    if (ctx.mark_track_state_dirty) ctx.mark_track_state_dirty(track_id);
}

void MarkSceneLayersDirty(const CoreCommandContext& ctx, int32_t track_id, int32_t scene_index) {
    if (ctx.mark_scene_layers_dirty) ctx.mark_scene_layers_dirty(track_id, scene_index);
}

// A slot that holds a layer object may still be unused: a deleted layer can stay in its slot with
// `free` set. Testing the pointer alone would therefore count cells that are really empty.
bool SceneHasLayersInUse(const Track* track) {
    if (track == nullptr) return false;
    for (const Scene* cell : track->scenes) {
        if (cell == nullptr) continue;
        for (const Layer* layer : cell->layers)
            if (layer != nullptr && !layer->free) return true;
    }
    return false;
}

// The pointers are borrowed from the cell and keep slot order, but skipped slots close up: slots
// {A, free, B} give {A, B}, so an index into the result is not a slot index.
std::vector<Layer*> CollectLayersInUse(const Scene* cell) {
    std::vector<Layer*> result;
    if (cell == nullptr) return result;
    for (Layer* layer : cell->layers)
        if (layer != nullptr && !layer->free) result.push_back(layer);
    return result;
}

void ResetCellLayers(Scene* cell) {
    if (cell == nullptr) return;
    for (Layer* layer : cell->layers) {
        if (layer == nullptr || layer->free) continue;
        layer->reset_playback();
        layer->active = 0;
    }
}

// The cell is allocated with plain new and returned as a raw pointer, so the caller has to place
// it among the track's cells or delete it.
Scene* CreateCellForTrack(Song* song, Track* track, int32_t scene_index) {
    if (song == nullptr || track == nullptr) return nullptr;
    // The pool takes the largest of three sizes, so a new cell never has fewer slots than the
    // track's current one. With capacities of 4 and 8 and a current cell of 12 slots, 12 are
    // preallocated.
    uint64_t slots =
        std::max(LayerSlotCapacityForQuantizeMode(track->quantize_mode), track->layer_slot_capacity);
    if (const Scene* current = track->current_scene_slot())
        slots = std::max<uint64_t>(slots, current->slot_count());
    auto* cell = new Scene();
    cell->song = song;
    cell->owner_track = track;
    cell->id = scene_index;
    // A row without a name yet gets the one the Song gives empty rows (numbered from 1).
    std::string name = song->get_scene_name(scene_index);
    cell->set_name(name.empty() ? "Scene " + std::to_string(scene_index + 1) : std::move(name));
    cell->ensure_preallocated_layers(slots);
    track->attach_scene(cell);
    return cell;
}

void StartCellIfTransportRunning(Song* song, Track* track, int32_t scene_index) {
    if (song == nullptr || track == nullptr || !song->transport_running.load()) return;
    if (scene_index != song->currentScene) return;
    // A triggered track already has its start pending, so a second one is not queued on top of it.
    if (track->recording || track->playing || track->recording_triggered || track->playback_triggered) return;
    if (!track->play_lock) track->current_scene = scene_index;
    // Modes 1 and 2 only raise the trigger flag and queue the start, leaving the layers untouched
    // here. Other modes fall through and start the cell at once.
    if (track->quantize_mode == 1 || track->quantize_mode == 2) {
        track->set_playback_triggered(true);
        AppendTimedAction(song, StartPlaying, track->id, scene_index);
        track->publish_state();
        return;
    }
    track->set_stopped(false);
    for (int slot = 0; slot < kTrackPluginSlots; ++slot)
        if (track->plugin_slots[static_cast<size_t>(slot)] != nullptr) requestPluginStart(track->id, slot);
    if (Scene* cell = track->current_scene_slot()) {
        for (Layer* layer : cell->layers) {
            if (!LayerHasMaterial(layer)) continue;
            layer->active = 1;
            // Only a negative position is rewound; a layer at 0 or beyond carries on from where it
            // stands.
            if (layer->position < 0.0f) layer->rewind();
        }
    }
}

void AppendTimedAction(Song* song, uint8_t kind, int32_t track_id, int32_t scene_index) {
    if (song == nullptr) return;
    song->append_timed_action_(MakeTimedQueueAction(kind, track_id, scene_index));
}

// The withdrawal goes by track id and runs even when the track is no longer found, so actions left
// behind by a removed track are still taken out.
void CancelQueuedTrackLaunches(Song* song, int32_t track_id) {
    if (song == nullptr) return;
    if (Track* track = song->find_track(track_id)) {
        track->pending_cell_scene = -1;
        track->recording_scene = -1;
    }
    // One bit per action kind, the bit number being the kind's value, which must therefore stay
    // below 32.
    constexpr uint32_t kLaunchKinds = (1u << StartPlaying) | (1u << StopPlaying) | (1u << StartRecording) |
                                      (1u << StopRecording) | (1u << FireTrack);
    song->withdraw_timed_actions_(track_id, kLaunchKinds, -1);
}

void FlushTimedQueueNow(Song* song) {
    if (song == nullptr) return;
    std::vector<TimedQueueAction*> batch;
    {
        // The lock covers only the swap. The actions run after its release, so one that queues a
        // follow-up can take this non-recursive mutex, and the follow-up lands in the emptied
        // queue instead of the running batch.
        std::lock_guard<std::mutex> queue_lock(song->timed_queue_mutex);
        batch.swap(song->timed_queue);
    }
    if (!batch.empty()) song->process_timed_queue_actions_(batch);
}

// Unlike CancelQueuedTrackLaunches, this leaves queued playback starts and all stops in place, and
// does not touch the track's pending scene fields.
void CancelQueuedTrackRecordActions(Song* song, int32_t track_id) {
    if (song == nullptr) return;
    song->withdraw_timed_actions_(track_id, (1u << StartRecording) | (1u << FireTrack), -1);
}

bool TakeResumeSourceSceneFlag(Track* track) {
    if (track == nullptr) return false;
    const bool old = track->resume_source_scene_on_play;
    track->resume_source_scene_on_play = false;
    return old;
}

// Returns the new epoch, not the old one: from 6 it stores and returns 7. Layer snapshots stamped
// with 6 then stop matching in LayerSnapshotMatches. Without a Song the result is 0.
uint64_t AdvanceTransportEpoch(Song* song) {
    return song != nullptr ? song->transportEpoch.fetch_add(1, std::memory_order_acq_rel) + 1 : 0;
}

bool LayerIsStretched(const Layer* layer) {
    return layer != nullptr && (layer->TimeStretchEnabled != 0 || layer->songTimeStretch != 0);
}

// Send n is bit n of the mask, so a mask of 5 means sends 0 and 2 are pre-fader.
bool SendIsPreFader(const Track* track, int send) {
    return track != nullptr && send >= 0 && send <= 3 && (track->fx_pre_mask & (1 << send)) != 0;
}

void SetSendPreFader(Track* track, int send, bool on) {
    if (track == nullptr || send < 0 || send > 3) return;
    if (on)
        track->fx_pre_mask |= (1 << send);
    else
        track->fx_pre_mask &= ~(1 << send);
}

void SetMetronomeRouteFlag(Song* song, bool on) {
    if (song != nullptr) song->routeToPfl = on;
}

void SetTrackPendingScene(Track* track, int32_t value) {
    if (track != nullptr) track->pending_cell_scene = value;
}

double KeepPositionInRegion(double position, double region_start, double region_end, double length,
                            bool enforce) {
    // This test comes before the `enforce` check, so NaN, infinite and negative positions are
    // replaced even when the region is not enforced.
    if (!std::isfinite(position) || position < 0.0) return region_start;
    if (!enforce) return position;
    // The region end itself still counts as inside. For region 1000 to 2000 and length 5000 the
    // limit is 2001: 2000 stays, 2001 goes back to 1000. With length 1500 the limit is 1500.
    const double upper = std::min(region_end + 1.0, length);
    return position >= region_start && position < upper ? position : region_start;
}

double SpanLength(double start, double end) {
    const double span = end - start;
    // A reversed span gives 0, and so does NaN, which fails the comparison.
    return span > 0.0 ? span : 0.0;
}

void SetLayerMidiTailOverlapMode(Layer* layer, int mode) {
    // Clamping comes before the narrowing cast; otherwise 256 would wrap to 0 instead of becoming
    // 1.
    if (layer != nullptr) layer->MidiTailOverlapMode = static_cast<uint8_t>(std::clamp(mode, 0, 1));
}

void SetLayerReverseSyncMode(Layer* layer, int mode) {
    if (layer != nullptr) layer->ReverseSyncMode.store(mode == 1 ? 1 : 0);
}

void SetLayerName(Layer* layer, const std::string& name) {
    if (layer != nullptr) layer->name = name;
}

void SetTrackReverse(Track* track, bool on) {
    if (track == nullptr) return;
    track->set_reverse(on);
    for (Scene* cell : track->scenes) {
        if (cell == nullptr) continue;
        for (Layer* layer : cell->layers) {
            if (layer == nullptr) continue;
            // Layers are flipped, not set to `on`, so a layer already reversed plays forward in a
            // reversed track. A second call with the same value flips them all back. Free slots
            // are flipped too.
            layer->Reverse = layer->Reverse != 0 ? 0 : 1;
            layer->bump_change_count();
        }
    }
}

bool MidiClipHasMaterial(MidiClip* clip) {
    if (clip == nullptr) return false;
    std::lock_guard<std::recursive_mutex> lock(clip->mutex);
    // A staged edit hides the committed content completely: a staged empty clip reports no
    // material even while committed events remain.
    if (clip->pending != 0) return clip->pending_length > 0 || !clip->pending_events.empty();
    return clip->LengthSamples > 0 || !clip->events.empty();
}

namespace {
// Neither the track nor the slot range is checked here; callers do that. The shared pointer keeps
// the plug-in alive while they question it.
std::shared_ptr<IPlugin> PluginInSlot(const Track* track, int slot) {
    const PluginFactory* holder = track->plugin_slots[static_cast<size_t>(slot)];
    return holder != nullptr ? holder->getPlugin() : nullptr;
}
}  // namespace

int AnotherInstrumentSlot(const Track* track, int slot) {
    if (track == nullptr) return -1;
    for (int i = 0; i < kTrackPluginSlots; ++i) {
        if (i == slot) continue;
        if (std::shared_ptr<IPlugin> plugin = PluginInSlot(track, i); plugin && plugin->isInstrument())
            return i;
    }
    return -1;
}

bool InstrumentOrAudioPluginBefore(const Track* track, int slot) {
    if (track == nullptr) return false;
    // The slot itself is not examined: slot 0 gives false, and a slot past the last one checks the
    // whole chain.
    const int end = std::min(slot, kTrackPluginSlots);
    for (int i = 0; i < end; ++i) {
        std::shared_ptr<IPlugin> plugin = PluginInSlot(track, i);
        if (plugin && (plugin->isInstrument() || plugin->getNumInputs() != 0 || plugin->getNumOutputs() != 0))
            return true;
    }
    return false;
}

bool PluginIsMidiOnly(IPlugin* plugin) {
    return plugin != nullptr && !plugin->isInstrument() && plugin->getNumInputs() == 0 &&
           plugin->getNumOutputs() == 0;
}

bool NameMarksHeavyPlugin(const std::string& path) {
    static constexpr std::string_view kHeavy = "massive x";
    if (path.size() < kHeavy.size()) return false;
    std::string lower(path);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // non-ASCII path bytes can be as plain char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(kHeavy) != std::string::npos;
}
