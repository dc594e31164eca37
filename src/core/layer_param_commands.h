// The core thread's layer parameter and MIDI clip commands: one property of one layer at a time (mix,
// fades, playback options, tempo and bars, range points, MIDI tails, waveform view), the replaced
// event list of a MIDI layer and the preview notes of the note editor. Core thread only, inside the
// command batch (never inside a block).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/command_index.h"
#include "core/core_shared_routines.h"
#include "foundation/midi_event.h"
#include "foundation/ui_command.h"

class Layer;
class Song;
class Scene;
class Track;

// Sub-kinds of the layer history actions (float 21, tempo 22, mode 23), as the labels name them.
enum LayerFloatHistoryParam : int32_t {
    kLayerHistoryVolume = 0,
    kLayerHistoryPan = 1,
    kLayerHistoryGain = 2,
    kLayerHistoryFadeIn = 3,
    kLayerHistoryFadeOut = 4,
};
enum LayerTempoHistoryParam : int32_t {
    kLayerHistoryOriginalBpm = 0,
    kLayerHistoryPlaybackBpm = 1,
    kLayerHistoryTune = 2,
    kLayerHistoryPlaybackBars = 3,
    kLayerHistoryOriginalBars = 4,
};
enum LayerModeHistoryParam : int32_t {
    kLayerHistoryReverse = 0,
    kLayerHistoryPlayMode = 1,
    kLayerHistoryStartMode = 2,
    kLayerHistoryTimeStretch = 3,
    kLayerHistoryUseSelection = 4,
    kLayerHistoryMidiTails = 5,
    kLayerHistoryTailOverlap = 6,
};

// Kinds 189-197, 199, 203-217 (not 198, 200, 201, 202): false for any other kind. A command whose
// track, cell or layer is gone changes nothing and is not acknowledged.
bool ExecuteLayerParamCommandCore(CoreCommandContext& ctx, UiCommand& cmd);
// Kind 180: a decoded MIDI file becomes a new layer of the cell ("Add Layer"). Kind 202: the layer's
// events replaced as one undoable edit. Kind 224: a preview note.
bool ExecuteMidiClipCommandCore(CoreCommandContext& ctx, UiCommand& cmd);
// The new MIDI layer of a decoded file, or null when the track is not a MIDI track or its cell is
// missing or full (logged).
Layer* AddImportedMidiLayerFromDecodedDataCore(Song* song, int32_t track_id, int32_t scene_index,
                                              const std::string& path, std::vector<MidiEvent> events,
                                              uint32_t length_samples, double length_beats, double bpm);

// The layer a command addresses: by its own id, else the slot at that position when that slot's
// layer has no id of its own (a stale id never reaches a layer the user did not choose).
Layer* FindCommandLayer(Scene* cell, int32_t layer_id);

void InstallLayerParamCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table);
