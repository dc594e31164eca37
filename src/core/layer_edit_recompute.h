// Re-derivations that keep a layer consistent after a tempo, bars, region or fade edit: an audio
// layer's playback bars from its region (or warp beat map), the fade limit inside the region, and
// the re-phase of a running MIDI layer to the bar clock. Core thread only, between blocks.
#pragma once

#include <cstdint>

#include "core/layer_edit_support.h"

class Layer;
class Song;
class Track;

// The largest fade (frames) that fits the region beside the other fade: 0 without audio frames,
// else max(0, (e - s) - max(0, other)) with s and e the region points clamped to the clip.
int32_t LayerFadeLimit(const Layer* layer, int64_t other_fade);
// The fade to store for a requested length: the request inside 0..limit, the limit above it, 0 below.
int32_t LimitLayerFade(const Layer* layer, double requested, int64_t other_fade);

// The track's next block re-seeks the layer's MIDI cursor to its play position (no jump).
void RequestMidiLayerResync(Layer* layer);
// A playing MIDI layer whose region changed is put on the bar clock's phase; the cursor restarts.
void ResyncMidiLayerAfterRegionEdit(Song* song, Track* track, Layer* layer);
// The same after a tempo or bars edit, for a playing bar-locked MIDI track only; the cursor stays.
void ResyncMidiLayerAfterTempoEdit(Song* song, Track* track, Layer* layer);

// A layer that holds a MIDI clip and no audio clip.
bool IsMidiLayer(const Layer* layer);
