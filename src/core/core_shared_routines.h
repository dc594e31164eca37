// Small routines the core thread's command branches share: cell and layer helpers, the queue-cleaning
// operations of launches, and plain setters of track, layer and Song state. Also the context the
// command handlers run in. Core thread only; none takes the Song lock unless it says so.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class AudioServer;
class IPlugin;
class Layer;
class MidiClip;
class Scene;
class SessionHistory;
class Song;
class Track;
struct TrackArmFollowState;
struct DeferredQuantizeModeChanges;

// What a command handler needs of the core thread besides the Song. Hooks left empty do nothing, so a
// handler can run against a bare Song (tests, or before the engine is wired).
struct CoreCommandContext {
    Song* song = nullptr;
    SessionHistory* history = nullptr;
    // Deferred publications, sent once per batch by the engine cycle.
    std::function<void(int32_t track_id)> mark_track_state_dirty;
    std::function<void(int32_t track_id, int32_t scene_index)> mark_scene_layers_dirty;
    // The audio server whose engine is paused around structural edits and whose engine-running flag a
    // full stop clears for its duration (none: nothing to pause).
    AudioServer* audio_server = nullptr;
    // The engine cycle's deferred stop: whether one is still running or waiting to be published, and
    // its start (it takes the queued timed actions and stops the tracks' layers between blocks).
    std::function<bool()> deferred_stop_busy;
    std::function<void()> begin_deferred_stop;
    // Asks the engine cycle for the transport-start prefill.
    std::function<void()> request_transport_start_prefill;
    // Primes the output ring with silent blocks at the start edge of the transport (small blocks with
    // live input or recording).
    std::function<void(Song*)> prime_transport_start_edge;
    // The audio server's sample rate and its running-sample counter.
    std::function<double()> engine_sample_rate;
    std::function<uint64_t()> engine_sample_count;
    // The audio server's ring reset (full stop).
    std::function<void()> reset_audio_rings;
    // A new warp render for a layer whose stretch or tempo changed.
    std::function<void(Layer*)> schedule_layer_warp_render;
    // Queues the acknowledgement of a layer edit a page request asked for with a request id; it is
    // answered once the layer's playback shows the edit (op, param: string literals).
    std::function<void(const std::string& request_id, const char* op, const char* param, int32_t track_id,
                       int32_t scene_index, int32_t layer_id, Layer* layer)>
        queue_layer_ack;
    // The tempo just applied (the core thread keeps it with the time of the change).
    std::function<void(double bpm)> remember_tempo;
    // Drops the batch's pending track-state and scene-layer publications before a structure change
    // notice (positions may no longer match); the reason goes to the log.
    std::function<void(const char* reason)> clear_pending_for_structure_change;
    // Drops every plug-in load still pending for a track that goes away, so none arrives in a slot of a
    // track the session no longer lists (none: no loads are pending).
    std::function<void(int32_t track_id)> cancel_pending_plugin_loads;
    // The selection's arm bookkeeping, which a track delete hands on (none: nothing to hand on).
    TrackArmFollowState* arm_follow = nullptr;
    // Quantise-mode changes waiting for their busy track (none: a busy track keeps its mode).
    DeferredQuantizeModeChanges* deferred_quantize_modes = nullptr;
};

void MarkTrackStateDirty(const CoreCommandContext& ctx, int32_t track_id);
void MarkSceneLayersDirty(const CoreCommandContext& ctx, int32_t track_id, int32_t scene_index);

// Cell and layer helpers.
bool SceneHasLayersInUse(const Track* track);
std::vector<Layer*> CollectLayersInUse(const Scene* cell);
// Every layer in use has its playback reset and stops playing.
void ResetCellLayers(Scene* cell);
// A new empty cell for the row, named from the Song's scene names, with the quantise-mode pool (or the
// track's current pool when larger) and the track's per-scene table; not put among the track's cells.
Scene* CreateCellForTrack(Song* song, Track* track, int32_t scene_index);
// A copy of one cell (layers in use with their ids, the stop flag) for a history entry; null when the
// row does not exist or the copy could not be built. Called with the Song's mutex held.
std::unique_ptr<Scene> CloneCellForHistory(Song& song, Track& track, int32_t row);
// A cell edit that undo reverses by swapping cells: the live cell is replaced by a copy, which the edit
// then changes, and the original (with its layers at their addresses, those held for undo among them)
// is returned for the history entry. Older entries name those layers by address, so undo must give back
// the very objects, not a copy of them. Null when no copy can be made (nothing changed). Called with
// the Song's mutex held and the stream paused.
std::unique_ptr<Scene> KeepCellForHistory(Song& song, Track& track, int32_t row);
// Undoes KeepCellForHistory when the edit cannot go on: the copy is destroyed, the original is back.
void PutKeptCellBack(Track& track, int32_t row, std::unique_ptr<Scene> original);
// KeepCellForHistory for every row of the track: `out` gets the originals, the track the copies the edit
// goes on to change. False (and every original back in place) when a copy cannot be made.
bool KeepTrackCellsForHistory(Song& song, Track& track, std::vector<std::unique_ptr<Scene>>& out);
// The layer of a kept cell's copy that stands for `layer` of the original; null when `layer` is not
// one of the original's layers in use.
Layer* CopyOfKeptLayer(const Scene& original, const Layer* layer, const Scene& copy);
// Starts the cell when the transport runs and it is the Song's current row and the track is idle.
void StartCellIfTransportRunning(Song* song, Track* track, int32_t scene_index);

// Timed-action queue helpers (each takes the queue lock alone).
void AppendTimedAction(Song* song, uint8_t kind, int32_t track_id, int32_t scene_index);
// Clears the track's pending scenes, then removes its queued start/stop playing, start/stop recording
// and fire actions.
void CancelQueuedTrackLaunches(Song* song, int32_t track_id);
// Takes the whole queue out under the queue lock and runs every action at once.
void FlushTimedQueueNow(Song* song);
// Removes the track's queued start-recording and fire actions.
void CancelQueuedTrackRecordActions(Song* song, int32_t track_id);

// Plain setters and tests.
bool TakeResumeSourceSceneFlag(Track* track);
uint64_t AdvanceTransportEpoch(Song* song);
bool LayerIsStretched(const Layer* layer);
bool SendIsPreFader(const Track* track, int send);
void SetSendPreFader(Track* track, int send, bool on);
void SetMetronomeRouteFlag(Song* song, bool on);
void SetTrackPendingScene(Track* track, int32_t value);
// A finite non-negative position stays when not enforced or when inside [start, min(end + 1, length));
// anything else becomes the region start.
double KeepPositionInRegion(double position, double region_start, double region_end, double length,
                            bool enforce);
double SpanLength(double start, double end);
// Stores the mode clamped to 0..1.
void SetLayerMidiTailOverlapMode(Layer* layer, int mode);
// 1 stays 1, any other mode becomes 0.
void SetLayerReverseSyncMode(Layer* layer, int mode);
void SetLayerName(Layer* layer, const std::string& name);
// Stores the track's flag and inverts the reverse flag of every layer slot of every cell of the track,
// each with a change bump.
void SetTrackReverse(Track* track, bool on);
// Under the clip's mutex: a staged edit's length or events when one is staged, else the committed ones.
bool MidiClipHasMaterial(MidiClip* clip);

// Plug-in chain rules (slots 0..31 of a track, plug-ins taken through the slot holders).
// The first slot other than `slot` whose plug-in is an instrument, else -1.
int AnotherInstrumentSlot(const Track* track, int slot);
// Some slot below `slot` holds an instrument or a plug-in with audio inputs or outputs.
bool InstrumentOrAudioPluginBefore(const Track* track, int slot);
// Present, not an instrument, and without audio inputs and outputs.
bool PluginIsMidiOnly(IPlugin* plugin);
// The lower-cased path names a plug-in whose loading is known to be heavy ("massive x").
bool NameMarksHeavyPlugin(const std::string& path);
