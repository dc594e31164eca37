// Capture memory of layer recording: the audio and MIDI capture blocks, the lock-free rings that move
// them between a layer's capture and its upkeep, the storage a recording ends in, and the process-wide
// stock of all of these that one background thread keeps filled. The core thread only takes memory
// from the stock and hands it back through lock-free rings, so recording never allocates or frees
// memory there; the capture memory thread allocates (zeroed, so its pages are committed before the
// core thread writes them), recycles and frees. Threads: core thread for the layer side, the capture
// memory thread for the stock side; both sides are lock-free towards each other.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/bounded_mpmc_ring.h"
#include "tracks/layer_snapshots.h"
#include "tracks/midi_clip.h"

inline constexpr uint32_t kAudioCaptureBlockFrames = 32768;
inline constexpr uint32_t kMidiCaptureBlockEvents = 4096;
inline constexpr uint64_t kCaptureRingCells = 1024;
// Stocked audio blocks are wide enough for a stereo capture; wider captures write into storage of
// their own (direct mode).
inline constexpr int32_t kStockedAudioBlockChannels = 2;
// Direct-mode storage of a random-length take (at most 132300 frames) and of MIDI input without blocks.
inline constexpr uint64_t kRandomSliceMaxFrames = 132300;
inline constexpr uint64_t kMidiDirectCaptureEvents = 262144;

// One capture block: `capacity` elements (interleaved frames x channels, or MIDI events), of which
// the first `count` frames or events hold captured input once the block is filled.
template <typename Sample>
struct CaptureBlock {
    std::unique_ptr<Sample[]> data;
    uint32_t capacity = 0;
    int32_t channels = 1;
    uint32_t count = 0;
    // Intrusive lists of the capture that owns the block, so that keeping them never allocates.
    CaptureBlock* next_owned = nullptr;
    CaptureBlock* next_collected = nullptr;
};
using AudioCaptureBlock = CaptureBlock<float>;
using MidiCaptureBlock = CaptureBlock<MidiEvent>;

template <typename Sample>
struct FilledCaptureBlock {
    CaptureBlock<Sample>* block = nullptr;
    uint32_t count = 0;
};

// The free-block and filled-block rings of one capture. They come from the stock empty and go back
// to it empty.
template <typename Sample>
struct CaptureRings {
    BoundedMpmcRing<CaptureBlock<Sample>*> free_ring{kCaptureRingCells};
    BoundedMpmcRing<FilledCaptureBlock<Sample>> filled_ring{kCaptureRingCells};
};

// What a recording's stop reads from the preferences, kept as plain values so the stop never copies
// the preferences snapshot.
struct LayerFadePreferences {
    uint8_t fade_in_percent_mode = 0;   // "layerFadeInDefaultMode" is "PERCENT"
    uint8_t fade_out_percent_mode = 0;  // "layerFadeOutDefaultMode" is "PERCENT"
    int32_t fade_in_percent = 10;
    int32_t fade_out_percent = 10;
    double fade_in_ms = 10.0;
    double fade_out_ms = 10.0;
    double fade_ms_max = 100.0;
};

// The capture of one kind (audio or MIDI) of one layer. Lives inside the Layer; everything it points
// to comes from the stock and goes back there when the capture is released or finished.
template <typename Sample>
struct CaptureLane {
    CaptureLane() = default;
    // Hands all memory back to the stock (a layer destroyed while recording).
    ~CaptureLane();
    CaptureLane(const CaptureLane&) = delete;
    CaptureLane& operator=(const CaptureLane&) = delete;

    CaptureRings<Sample>* rings = nullptr;
    CaptureBlock<Sample>* owned = nullptr;           // every block taken for this capture
    CaptureBlock<Sample>* collected_head = nullptr;  // filled blocks in recording order
    CaptureBlock<Sample>* collected_tail = nullptr;
    std::atomic<int32_t> free_blocks{0};
    std::atomic<CaptureBlock<Sample>*> current{nullptr};
    std::atomic<uint32_t> fill{0};
    std::atomic<uint64_t> captured{0};  // frames or events
    std::atomic<int32_t> lost{0};       // blocks refused by a full filled ring
    // Sounding note-ons taken so far (MIDI): each may still need a closing note-off when the take
    // stops, so the storage keeps that much room besides the events themselves.
    std::atomic<uint64_t> note_ons{0};
    // Where the recording ends: committed ahead by the capture memory thread and private to the layer
    // until the stop swaps it into the clip, so no reader ever sees it grow or move.
    std::vector<Sample>* storage = nullptr;
    // The storage is written directly, frame by frame (random-length takes, or no blocks to be had).
    bool direct = false;
    int32_t growth_slot = -1;  // storage request in flight, -1 none

    // Returns every block, the rings and the storage to the stock and resets the counters.
    void release();
};
using AudioCaptureLane = CaptureLane<float>;
using MidiCaptureLane = CaptureLane<MidiEvent>;

// The process-wide stock of capture memory and the thread that keeps it. Every take_ and retire
// operation is lock-free and allocation-free for its caller; when the stock is empty a take returns
// nothing, and when the way back is full the caller frees the item itself (counted as a fallback).
class LayerCaptureMemory {
public:
    // The program's one stock, created on first use and never destroyed: layers destroyed during
    // static destruction still hand their memory back.
    static LayerCaptureMemory& instance();

    // Starts the capture memory thread, which fills the stock at once; with `fill_here` the stock is
    // filled on the calling thread first, so the first recording finds it ready. Idempotent.
    void start(bool fill_here = true);
    // At start-up: starts the thread with its first fill held back until release_held_fill(), a
    // storage request or about a second, whichever comes first. The session is built meanwhile, and
    // both fault in fresh pages of the same process, which slows each other down. No take can start
    // before a page is there to arm a track, and one that found the stock short would fall back as in
    // any shortage.
    void start_with_fill_held();
    void release_held_fill();
    bool started() const { return started_.load(std::memory_order_acquire); }
    // One pass of the capture memory thread's work on the calling thread: recycle, serve storage
    // requests, refill the stock, refresh the fade preferences.
    // True when the pass found something to do (a retired item, a request, a stock to top up).
    bool run_pass();

    // Core-thread side. Null when the stock has nothing that fits.
    AudioCaptureBlock* take_audio_block(int32_t channels);
    MidiCaptureBlock* take_midi_block();
    CaptureRings<float>* take_audio_rings();
    CaptureRings<MidiEvent>* take_midi_rings();
    // Empty storage whose capacity is at least `elements`, pages committed.
    std::vector<float>* take_audio_storage(uint64_t elements);
    std::vector<MidiEvent>* take_midi_storage(uint64_t elements);

    void retire(AudioCaptureBlock* block);
    void retire(MidiCaptureBlock* block);
    void retire(CaptureRings<float>* rings);
    void retire(CaptureRings<MidiEvent>* rings);
    void retire(std::vector<float>* storage);
    void retire(std::vector<MidiEvent>* storage);

    // Asks the capture memory thread for empty storage of at least `elements` (pages committed).
    // Returns the request slot, or -1 when every slot is busy.
    int32_t request_audio_storage(uint64_t elements);
    int32_t request_midi_storage(uint64_t elements);
    // The storage of a delivered request (the slot is free again), or null while it is being made.
    std::vector<float>* poll_audio_storage(int32_t slot);
    std::vector<MidiEvent>* poll_midi_storage(int32_t slot);
    // Gives up a request; whatever it delivers is freed by the capture memory thread.
    void abandon_request(int32_t slot);

    LayerFadePreferences fade_preferences() const;
    // Re-reads the preferences snapshot (capture memory thread, or tests after a publication).
    void refresh_fade_preferences();

    // Times a caller had to allocate or free capture memory itself because the stock or the way
    // back could not serve it.
    uint64_t fallback_count() const { return fallbacks_.load(std::memory_order_relaxed); }
    void count_fallback() { fallbacks_.fetch_add(1, std::memory_order_relaxed); }

    // Stock levels, for tests and diagnostics.
    uint64_t stocked_audio_blocks() const { return audio_block_count_.load(std::memory_order_relaxed); }

private:
    LayerCaptureMemory();
    ~LayerCaptureMemory() = delete;

    enum class Kind : uint8_t { AudioBlock, MidiBlock, AudioRings, MidiRings, AudioStorage, MidiStorage };
    struct Retired {
        Kind kind = Kind::AudioBlock;
        void* item = nullptr;
    };
    // 0 free, 1 being filled in by the requester, 2 waiting for the thread, 3 delivered, 4 abandoned.
    struct RequestSlot {
        std::atomic<uint32_t> state{0};
        Kind kind = Kind::AudioStorage;
        uint64_t elements = 0;
        void* result = nullptr;
    };
    static constexpr int kRequestSlots = 256;

    void loop_();
    void free_item_(Kind kind, void* item);
    void retire_(Kind kind, void* item);
    void recycle_(Retired retired);
    bool serve_requests_();
    bool refill_();
    int32_t request_(Kind kind, uint64_t elements);
    void* poll_(int32_t slot, Kind kind);

    BoundedMpmcRing<AudioCaptureBlock*> audio_blocks_{64};
    BoundedMpmcRing<MidiCaptureBlock*> midi_blocks_{32};
    BoundedMpmcRing<CaptureRings<float>*> audio_rings_{16};
    BoundedMpmcRing<CaptureRings<MidiEvent>*> midi_rings_{16};
    BoundedMpmcRing<std::vector<float>*> audio_storages_{8};
    BoundedMpmcRing<std::vector<MidiEvent>*> midi_storages_{8};
    BoundedMpmcRing<std::vector<MidiEvent>*> midi_direct_storages_{4};
    BoundedMpmcRing<Retired> retired_{8192};
    std::array<RequestSlot, kRequestSlots> requests_{};
    // The thread's wake word: set by a request, cleared by the thread before each pass; the thread
    // waits on it (a futex) while nothing is being recorded, so a request is served at once instead of
    // after a long quiet interval.
    std::atomic<uint32_t> wake_{0};
    std::atomic<bool> quiet_{false};

    std::atomic<uint64_t> audio_block_count_{0};
    std::atomic<uint64_t> midi_block_count_{0};
    std::atomic<uint64_t> audio_rings_count_{0};
    std::atomic<uint64_t> midi_rings_count_{0};
    std::atomic<uint64_t> audio_storage_count_{0};
    std::atomic<uint64_t> midi_storage_count_{0};
    std::atomic<uint64_t> midi_direct_storage_count_{0};
    std::atomic<uint64_t> fallbacks_{0};

    SequencedRecord<LayerFadePreferences> fade_preferences_;
    std::mutex pass_mutex_;  // one pass at a time (the thread, or a test calling run_pass)
    std::mutex start_mutex_;
    std::atomic<bool> started_{false};
    std::atomic<bool> fill_held_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

template <typename Sample>
CaptureLane<Sample>::~CaptureLane() {
    release();
}
