// The MIDI stages of a track's block: pending clip edits, MIDI input capture into recording layers,
// the block's event buffer (panic, pending releases, MIDI layer playback with region, tempo fit and
// swing), delivery to instrument plug-ins and the MIDI output with the held-note bookkeeping, the
// tempo restart and the instrument hold. Core thread inside the block renderer: no locks (the clip
// edit is taken with a try-lock), no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tracks/track_process.h"

class IPlugin;
class Layer;
class Scene;
class Track;

// The block's event buffer and what the stages tell each other.
struct TrackMidiBlock {
    static constexpr int kCapacity = 4096;
    static constexpr int kPanicRecords = 16 * 130;
    // Port mark of the panic's note-offs (the output path sends status and data bytes only).
    static constexpr int16_t kPanicPort = -2;
    std::array<BlockMidiEvent, kCapacity> events;
    int count = 0;
    bool panic_added = false;
    bool panic_needed = false;
    bool released_pending = false;
    bool to_plugins = false;
    bool to_output = false;
    bool has_instrument = false;
    bool has_active_instrument = false;
    bool midi_activity = false;
    bool instruments_run = false;

    // Every record back to all zero with port -1, count 0, flags clear. Once per block, before stage 8.
    void reset();
    // False (nothing added) when full.
    bool add(uint8_t status, uint8_t data1, uint8_t data2, uint32_t offset);
    // Note-offs for every note of the 16 channels, then controllers 123 and 120, at offset 0; restarts
    // the buffer first when fewer than 2080 records are free.
    void add_panic();
};

// Timing of one MIDI layer in one block.
struct MidiLayerTiming {
    int32_t clip_length = 0;
    int32_t region_start = 0;
    int32_t region_length = 0;
    bool region_offset = false;
    int sync = 0;  // 0 free, 1 bar sync, 2 tempo sync
    double frames_per_beat = 0.0;
    double loop_beats = 1e-6;
    int64_t length = 0;  // playback length in frames
    // Bar sync: the loop's length on the bar grid, fraction included, which `length` rounds.
    double exact_length = 0.0;
    double stretch = 1.0;
    double swing_ratio = 0.5;
    int swing_resolution = 0;
    double grid = 1.0;  // swing grid unit in beats
    double view_beats = 1e-6;
};

// The layer's timing from its clip, region, bars and tempi, the track's quantize mode, the song tempo,
// the sample rate and the swing setting.
MidiLayerTiming ComputeMidiLayerTiming(const Layer& layer, int quantize_mode, double song_bpm,
                                       double sample_rate, double swing_ratio, int swing_resolution);
// Playback frames to swung frames, and back.
double MidiSwingMap(double v, const MidiLayerTiming& timing);
double MidiSwingUnmap(double v, const MidiLayerTiming& timing);
// A clip frame to its playback frame; false outside the region.
bool MapMidiClipFrame(int64_t clip_frame, const MidiLayerTiming& timing, int64_t& playback_frame);
// About two seconds of blocks (1 for frames 0).
int32_t MidiHoldBlocks(double sample_rate, size_t frames);

// Stage 8: takes pending clip edits of the cell's layers.
void TrackMidiPublishClipEdits(Track& track, Scene& scene, TrackMidiBlock& block);
// Stage 12: input events into the MIDI layers of `track.capture_layers`. True when a random-length take
// reached its slice length.
bool TrackMidiCapture(Track& track, size_t frames, const BlockMidiEvent* events, int event_count);
// Stage 15: fills and sorts the event buffer (layers of `track.midi_play_layers` on MIDI tracks).
void TrackMidiBuildBlockEvents(Track& track, TrackMidiBlock& block, size_t frames, bool midi_track);
// Stage 17: destinations and delivery. `plugins`/`bypassed`: the block's 32-slot snapshot.
void TrackMidiDeliver(Track& track, TrackMidiBlock& block, const std::shared_ptr<IPlugin>* plugins,
                      const bool* bypassed, const BlockMidiEvent* input, int input_count, bool thru_on,
                      bool midi_track, size_t frames);
// Stages 21 and 24, after the plug-in chain.
void TrackMidiAfterChain(Track& track, TrackMidiBlock& block, const std::shared_ptr<IPlugin>* plugins,
                         bool midi_track, size_t frames);
