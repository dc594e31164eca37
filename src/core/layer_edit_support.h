// Layer edit support of the core thread: the shared tempo, rate and length arithmetic (64-bit, capped),
// the re-derivation of a MIDI layer's length, the transport snapshot event, the deferred publication of
// the current cells and the repair of the master clip and transport after material is removed.
// Core thread only.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "warp/warp_markers.h"

class Layer;
class Song;
struct CoreCommandContext;

// Layer and clip lengths are stored as 32-bit frame counts, so every length derived from a rate, a
// tempo and a number of bars is computed in 64 bits and capped here: 1 BPM at 192 kHz over 128 bars
// (about 5.9e9 frames) becomes this cap instead of an overflow.
inline constexpr int64_t kMaxLayerLengthFrames = std::numeric_limits<int32_t>::max();

// A rate or tempo counts as missing when it is not finite or not above 0.
double EngineSampleRateOrDefault(double rate);       // 44100 when missing
double TempoOrDefault(double bpm, double fallback);  // `fallback` when missing
// The metronome's tempo when the Song has one, else 120; 120 without a Song.
double SongTempoOrDefault(const Song* song);
// round(rate x 60 / bpm x beats), between 1 and kMaxLayerLengthFrames; missing rate and tempo take
// 44100 and 120, and beats that are not finite and positive give 1 frame.
int64_t FramesForBeats(double rate, double bpm, double beats);
// The length of `bars` 4/4 bars in frames, as FramesForBeats.
int32_t FramesForBars(double rate, double bpm, double bars);
// The beats of the layer's region: bars x 4 scaled by the region's share of the clip, at least 1e-6.
double LayerRegionBeats(const Layer* layer, double bars);

// A MIDI layer's clip length follows its bars and tempo, and never cuts its latest event.
void RecomputeMidiLayerLength(Layer* layer, double engine_rate, double song_tempo);

// Pushes the transport event from the Song's transport block; `playing` is carried unchanged.
bool PublishTransportSnapshotEvent(const CoreCommandContext& ctx, bool playing);
// Queues every track's current cell for the deferred scene-layers publication.
void MarkCurrentCellsDirty(const CoreCommandContext& ctx);
// Keeps the master clip on remaining material, or resets an emptied session's transport.
void RepairSongAfterMaterialEdit(const CoreCommandContext& ctx, const std::string& reason);

// The beat map of a marker list for the layer's clip: its frames and rate, with the layer's
// OriginalBpm (120 when missing) as both tempos; false without a clip or with no usable map.
bool BuildWarpBeatMapForLayer(const Layer* layer, const std::vector<quillvar::warp::WarpMarker>& markers,
                              quillvar::warp::WarpBeatMap& map);
// An audio layer's playback bars from its region (or, warped, from its beat map); stored, the change
// counter bumped, and returned. A layer without audio keeps its value.
double RecomputeAudioLayerPlaybackBars(Layer* layer);
