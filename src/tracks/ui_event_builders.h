// The event records that are gathered from the session: a cell's layers (SceneLayersChanged) and a
// layer's warp markers (LayerWarpStateChanged), and the audio status built from the audio/MIDI settings.
// Any thread: the builders read the Song under its recursive lock, each MIDI clip under its own lock and
// the layers' playback views through their lock-free snapshot readers, so they may run while the core
// thread renders.
#pragma once

#include <cstdint>

#include "foundation/ui_event_payloads.h"

class TrackSession;
struct AudioMidiSettings;

// Every layer of the cell that has an audio clip, MIDI material, or is playing or recording. Without a
// Song, track or cell: the ids and no layers.
SceneLayersChanged makeSceneLayersChanged(TrackSession* song, int32_t trackId, int32_t sceneIndex);
// The warp flag and markers of the layer at `layerPosition` in the cell. A missing or free slot gives
// the ids (layerId = the position), warp off and no markers.
LayerWarpStateChanged makeLayerWarpStateChanged(TrackSession* song, int32_t trackId, int32_t sceneIndex,
                                                int32_t layerPosition);

// Alternative 20 built from the audio/MIDI settings (the record lives with the settings file, which
// the foundation cannot see).
bool PublishAudioStatusEventFromSettings(const AudioMidiSettings& settings);
