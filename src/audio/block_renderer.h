// What the block renderer (AudioServer::updateBuffers, block_renderer.cpp) keeps beside the audio
// server: the time breakdown of the last block, the MIDI report, the remembered clock counters, the
// hooks through which MIDI mapping joins a block, and the track ordering it uses.
// Thread: the core thread, inside a block (the breakdown is read by its diagnostics between blocks).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tracks/track_process.h"

class Song;
class Track;

// One MIDI event for a track's block; the renderer hands the same record to Track::process_block.
using TrackMidiEvent = BlockMidiEvent;
inline constexpr int kBlockMidiEvents = 128;
inline constexpr int kBlockMidiReadsPerPort = 32;
inline constexpr int kBlockMidiTargetCache = 32;

// Where one block's time went, in microseconds, and who took the most of it.
struct BlockRenderBreakdown {
    int32_t clearUs = 0;
    int32_t midiUs = 0;
    int32_t tracksUs = 0;
    int32_t mixUs = 0;
    int32_t masterUs = 0;
    std::atomic<int32_t> layersUs{0};
    std::atomic<int32_t> pluginsUs{0};
    std::atomic<int32_t> recordUs{0};
    std::atomic<int32_t> postUs{0};
    int32_t culpritTrackId = -1;
    uint32_t culpritTrackUs = 0;
    int32_t pluginTrackId = -1;
    int32_t pluginSlot = -1;
    uint32_t pluginUs = 0;
    int32_t masterPluginSlot = -1;
    int32_t masterPluginUs = 0;
    // Blocks that routed MIDI to tracks, the events of the last one and its first event's target.
    std::atomic<int32_t> midiReportCount{0};
    int32_t midiReportEvents = 0;
    int32_t midiReportTrackId = -1;
    // Start, continue and stop counts of the clock follower already acted on.
    int32_t seenClockStarts = 0;
    int32_t seenClockContinues = 0;
    int32_t seenClockStops = 0;
};

// How MIDI mapping joins a block. Until mapping exists every hook is empty and remote-port events go
// nowhere. Hooks run on the core thread inside a block: they must not lock or allocate.
struct BlockMidiMappingHooks {
    // One event of a remote port (pitch bend already reduced to its direction in data1).
    void (*dispatch)(Song& song, uint8_t status, uint8_t data1, uint8_t data2, int32_t channel,
                     int32_t noteState, int32_t port) = nullptr;
    // After all ports were read: evaluate queued mapping input and the repeat timers.
    void (*after_input)(Song& song, uint64_t nowUs) = nullptr;
};
void SetBlockMidiMappingHooks(const BlockMidiMappingHooks& hooks);
BlockMidiMappingHooks GetBlockMidiMappingHooks();

// Receives every rendered master block (left, right, frames, sample rate) for the window recorder,
// whether or not a recording runs. Runs on the core thread inside a block: no locks, no allocation.
using BlockMasterAudioHook = void (*)(const float* left, const float* right, uint32_t frames, uint32_t rate);
void SetBlockMasterAudioHook(BlockMasterAudioHook hook);
// Whether the hook's receiver takes the blocks now (a window recording or a live stream runs): the
// engine then renders every block in real time, also while the session stands still, since what it
// takes runs against the wall clock. Any thread; the predicate must be lock-free.
using BlockMasterAudioWanted = bool (*)();
void SetBlockMasterAudioWanted(BlockMasterAudioWanted wanted);
bool IsBlockMasterAudioWanted();

// Orders `tracks` so that a track fed by another one (internal input mode 1) runs after its source
// (Kahn's algorithm, first in first out, ties in index order). Tracks caught in a cycle are appended
// in index order after the others; the returned count is the number ordered without a cycle. The
// three vectors are scratch and must hold capacity for tracks.size() entries to stay allocation-free.
size_t OrderTracksForBlock(const std::vector<Track*>& tracks, std::vector<Track*>& order,
                           std::vector<int32_t>& inDegree, std::vector<int32_t>& queue);

// The sample offset of a MIDI event read `deltaMs` after the earliest event of the same read.
int32_t MidiEventOffset(double sampleRate, int64_t deltaMs, uint64_t frames);
