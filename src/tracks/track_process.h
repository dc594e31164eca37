// Records of a track's per-block routine: the block MIDI event its caller hands in, the track's block
// timing and capture statistics, and the engine-wide counters every track's block adds to. Written by
// the core thread inside blocks with single atomic stores; read by diagnostics on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

// One MIDI message of a block: the caller's routed input events and the block's own event buffer.
struct BlockMidiEvent {
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    uint32_t offset = 0;  // frame offset within the block
    int16_t port = -1;    // input port index of device input; -1 for events made by the track
};

// Timing of one track's blocks in microseconds, and its capture shortages.
struct TrackBlockStats {
    std::atomic<uint64_t> total_us{0};
    std::atomic<uint64_t> blocks{0};
    std::atomic<uint32_t> last_us{0};
    std::atomic<uint32_t> highest_us{0};
    std::atomic<uint64_t> plugin_total_us{0};
    std::atomic<uint32_t> plugin_last_us{0};
    std::atomic<uint32_t> plugin_highest_us{0};
    std::atomic<uint32_t> slowest_plugin_us{0};  // of the last block
    std::atomic<int32_t> slowest_plugin_slot{-1};
    std::atomic<uint32_t> highest_single_plugin_us{0};
    std::atomic<int32_t> highest_single_plugin_slot{-1};
    std::atomic<uint32_t> capture_us{0};
    std::atomic<uint32_t> playback_us{0};
    std::atomic<uint32_t> midi_us{0};
    std::atomic<uint32_t> midi_delivery_us{0};
    std::atomic<uint32_t> output_us{0};
    std::atomic<uint64_t> capture_overflows{0};
    std::atomic<int32_t> last_overflow_layer{-1};
};

// Engine-wide block counters (microseconds; unsigned 32-bit totals that wrap), added to by every
// track's block and reset by the audio engine's diagnostics.
struct EngineBlockTimings {
    std::atomic<uint32_t> layer_playback_us{0};
    std::atomic<uint32_t> plugin_us{0};
    std::atomic<uint32_t> capture_us{0};
    // Blocks that arrived for a track with an empty input channel list, and the last such track.
    std::atomic<uint64_t> blocks_without_inputs{0};
    std::atomic<int32_t> last_track_without_inputs{-1};
};
EngineBlockTimings& GetEngineBlockTimings();

// The input remap for a device that opens only some of its inputs: `stream_map` gives, per device
// input, the stream channel that carries it (negative when not opened). When `opened` is above 0 and
// below `inputs` and no entry of `list` names an opened input, the list becomes the first opened
// input and the next one when that is opened too. Returns true when the list was replaced.
bool RemapInputsToOpenedChannels(std::vector<int>& list, const std::vector<int32_t>& stream_map,
                                 int32_t opened, int inputs);
