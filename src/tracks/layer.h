// Layer: one loop inside a cell (a Scene of one Track): its audio clip or MIDI clip and everything that
// says how it plays (region, start point, play mode, direction, fades, mix, tempo, time-stretch, tune
// and warp), its per-block render state, its real-time time-stretcher and the playback and view
// snapshots it publishes. Threads: the core thread edits, prepares and renders layers (or any thread
// while the engine is paused); other threads only read the two snapshots and the change counter.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tracks/layer_capture.h"
#include "tracks/layer_snapshots.h"
#include "tracks/midi_clip.h"
#include "tracks/time_stretcher.h"
#include "warp/render_publication.h"
#include "warp/warp_markers.h"

class AudioClip;
class Scene;
class Track;

using WarpMarker = quillvar::warp::WarpMarker;
using LayerWarpRender = quillvar::warp::LayerWarpRender;
using LayerWarpRenderPublication = quillvar::warp::LayerWarpRenderPublication;
using LayerWarpRenderResult = quillvar::warp::LayerWarpRenderResult;

// What a new layer takes from its track, the session and the preferences.
struct LayerTrackInfo {
    int reverse_sync_mode = 0;
    float feedback = 1.0f;
    bool song_time_stretch = false;  // the Song's global time-stretch flag
    double device_rate = 44100.0;
    double fade_in_ms = 10.0;
    double fade_out_ms = 10.0;
    double fade_ms_max = 100.0;
};

// What one block of a layer reads from its track, the Song, the metronome and the audio device.
// The track fills it once per block (MakeLayerBlockContext); tests fill it directly.
struct LayerBlockContext {
    bool has_track = true;
    bool has_song = false;
    bool has_metronome = false;
    uint64_t transport_epoch = 0;
    // When set, re-read after preparing: a stop of the transport during the block suppresses publishing.
    const std::atomic<uint64_t>* live_transport_epoch = nullptr;
    double bar_fraction = 0.0;
    int bar_counter = 1;
    double song_bpm = 120.0;
    // The metronome's bar in device frames, fraction included; 0 when unknown.
    double bar_frames = 0.0;
    int quantize_mode = 0;
    bool record_monitor_track = false;  // content type 2 or the record/monitor flag
    bool track_recording = false;
    float track_feedback = 1.0f;
    double device_rate = 44100.0;
    int frames_per_buffer = 0;  // the frames the track renders in this block
};

// {start, end (exclusive), clip frames, valid} of a layer's playable region.
struct LayerRegion {
    float start = 0.0f;
    float end = 0.0f;
    float frames = 0.0f;
    bool valid = false;
};

struct MidiTailSlot {
    uint32_t remaining = 0;
    uint8_t channel = 0;
    uint8_t note = 0;
    uint8_t active = 0;
};

// A layer's MIDI note table and tail slots: 20 KB, five whole pages, that most slots of a cell's pool
// never write. They live outside the layer in zero pages that the system backs only once a layer first
// writes them (midi_table_storage.cpp), so an idle pre-built slot costs no resident memory for them.
// Zero pages are the tables' initial state: no constructor runs over them.
struct LayerMidiTables {
    std::array<uint16_t, 16 * 128> note_table;
    std::array<MidiTailSlot, 2048> tail_slots;
};
// Gives the pages back to the system; the block is zero again for the next layer.
struct LayerMidiTablesRelease {
    void operator()(LayerMidiTables* tables) const noexcept;
};
using LayerMidiTablesPtr = std::unique_ptr<LayerMidiTables, LayerMidiTablesRelease>;
// Zero-filled tables; throws std::bad_alloc when no memory can be mapped, like the layer's own new.
LayerMidiTablesPtr AcquireLayerMidiTables();

// What the layers of `track` take when they are built now: its values, its Song's time-stretch flag,
// the device rate and the fade preferences (read once for a whole pool rather than per slot).
LayerTrackInfo CurrentLayerTrackInfo(const Track& track);

// Fade length in frames for a fade of `ms` milliseconds at `rate`, as new layers take it.
int32_t LayerFadeFrames(double ms, double max_ms, double rate);
// start when base or offset is not finite, offset is negative or start >= end; else base + offset,
// clamped into [start, end] without wrap or wrapped into [start, end) with it.
double AdvanceWrappedPosition(double base, double offset, double start, double end, bool wrap);
// One frame of a render section at render frame x; false when x is outside it or it is not usable.
bool ReadRenderFrameInterpolated(const LayerWarpRenderResult& section, double x, bool wrap, float& left,
                                 float& right);
// Loop length in beats of a bar-locked warp render for the quantize mode (0 outside modes 1 and 2).
double WarpLoopBeats(int quantize_mode, double region_frames, double clip_rate, double source_tempo,
                     double target_tempo, double bars);
inline float LerpFloat(float a, float b, float t) { return a + (b - a) * t; }

// Loads a byte at `p` and drops it: the address translation of its page is walked now, while other
// work runs, instead of when the data is needed. A block of thousands of layers reads more pages of
// clip samples than the TLB holds, and a software prefetch into a page missing from it may be dropped
// (on the virtual machines measured, prefetches alone left the mix waiting on the samples).
// `p` must point into readable memory.
inline void TouchPage(const void* p) { (void)*static_cast<const volatile char*>(p); }

// A flag of a layer slot that the cell's pool mirrors into its slot map (Scene::slot_map_), one byte
// per slot, so that the block routine finds the few busy slots of a cell of hundreds by reading a few
// contiguous cache lines instead of one line of every slot. The mirror bit is set when the flag is
// clear (kMarkWhenClear: `free`, whose clear state means in use) or when it is set (`recording`).
// Reads and writes look like the plain byte they replace. Written on the core thread (or with the
// engine paused), like the flags themselves.
template <bool kMarkWhenClear>
class LayerSlotFlag {
public:
    LayerSlotFlag() = default;
    LayerSlotFlag(const LayerSlotFlag&) = delete;
    LayerSlotFlag& operator=(const LayerSlotFlag& other) { return *this = static_cast<int>(other.value_); }
    LayerSlotFlag& operator=(int value) {
        value_ = static_cast<uint8_t>(value);
        mirror_();
        return *this;
    }
    operator uint8_t() const { return value_; }
    // Mirrors the flag into `bit` of `*byte` from now on (null: no longer mirrored).
    void bind(uint8_t* byte, uint8_t bit) {
        byte_ = byte;
        bit_ = bit;
        mirror_();
    }

private:
    void mirror_() {
        if (byte_ == nullptr) return;
        const bool mark = kMarkWhenClear ? value_ == 0 : value_ != 0;
        *byte_ = static_cast<uint8_t>(mark ? (*byte_ | bit_) : (*byte_ & ~bit_));
    }
    uint8_t value_ = 0;
    uint8_t bit_ = 0;
    uint8_t* byte_ = nullptr;
};

class Layer {
public:
    // Reads its defaults from the track, the track's Song, the audio server and the preferences.
    // Throws std::runtime_error("Invalid track or song pointer in Layer constructor") for a null track.
    Layer(Track* track, Scene* scene);
    // The same with the track's values given, for hosts that read them already.
    Layer(Track* track, Scene* scene, const LayerTrackInfo& info);
    ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // Setters and small operations: core thread (or engine paused). See each for its clamp.
    void set_pan(float x);
    void randomize_pan();
    void set_start_point(float x);
    void set_end_point(float x);
    void set_play_start(float x);
    void refresh_start_mode();
    void set_original_bars(double v);
    double set_playback_bars(double v);
    float double_original_bpm();
    float halve_original_bpm();
    void set_loop_cycle(int n);
    double set_tune_semitones(double x);
    void set_time_stretch_enabled(bool on);
    void set_song_time_stretch(bool on);
    bool set_warp_markers(bool enabled, std::vector<WarpMarker> markers);
    void clear_warp();
    void set_waveform_zoom_x(double x);
    void set_waveform_view_center(double x);
    void invalidate_warp_render();
    void mark_content_changed();
    uint64_t next_warp_generation();
    std::shared_ptr<LayerWarpRenderPublication> warp_publication() const { return warpPublication; }
    void bump_change_count() { changeCount.fetch_add(1, std::memory_order_acq_rel); }
    uint64_t change_count() const { return changeCount.load(std::memory_order_acquire); }
    bool audio_capture_ready() const { return audioCaptureReady != 0; }
    bool midi_capture_ready() const { return midiCaptureReady != 0; }
    static std::pair<double, double> clamp_region(double start, double end, unsigned frames);
    LayerRegion effective_region() const;
    // Drops the slot's material: invalidates the warp render, forgets the audio clip (the pool keeps
    // it) and deletes the MIDI clip.
    void release_material();
    // Frames of the audio clip (its samples / channels), 0 without clip.
    uint64_t clip_frames() const;

    // Snapshots: lock-free reads from any thread.
    bool read_playback_snapshot(LayerPlaybackSnapshot& out) const;
    bool read_view_snapshot(LayerViewSnapshot& out) const;
    bool take_playback_change(uint64_t epoch);
    void publish_view_snapshot(double position, double loop_beats, double region_start, double region_end,
                               double song_beat, uint64_t epoch, uint64_t change_count, bool loops);

    // Block preparation and position control (core thread).
    // Runs on the core thread inside a block: no locks, no allocation.
    void prepare_block(uint64_t serial, bool playing, const LayerBlockContext& context);
    // The same with the context read from the layer's track, Song, metronome and the audio server.
    void prepare_block(uint64_t serial, bool playing);
    void publish_playback_snapshot(uint64_t change_count_at_start, uint64_t epoch, double song_beat);
    void seek(float base, float offset);
    void seek_frame(int frame, bool clamp_to_clip);
    void set_render_position(float x);
    void rewind();
    void rewind_audio();
    void reset_playback();
    int advance_loop_cycle();

    // One output frame; returns (left + right) / 2.
    // Runs on the core thread inside a block: no locks, no allocation.
    float render_frame(float& left, float& right) {
        PlainChunk& c = plain_chunk;
        if (c.next < c.count) {
            // Frames already worked out for this block (a pass may have ended inside the chunk).
            left = c.left[c.next];
            right = c.right[c.next];
            ++c.next;
            return (left + right) * 0.5f;
        }
        return render_next_frame_(left, right);
    }

    // The next frames exactly as that many render_frame calls would give them, into `left` and
    // `right`: at least one and at most `wanted` (plain playback up to the end of the block at a time,
    // other playback a frame), so that a caller can mix them in a loop of its own. Returns the count.
    // Runs on the core thread inside a block: no locks, no allocation.
    int render_frames(float* left, float* right, int wanted) {
        PlainChunk& c = plain_chunk;
        int first = 0;
        if (c.next >= c.count) {
            // Plain playback straight into the caller's frames, without the chunk in between.
            if (wanted > 1 && block.plain && !free && clip != nullptr && active && memory.crossfade == 0 &&
                StartMode.load(std::memory_order_relaxed) == 0)
                return render_plain_run_(left, right, wanted);
            render_next_frame_(left[0], right[0]);
            // Plain playback worked out a chunk and handed out its first frame; otherwise (the general
            // path) that one frame is all there is.
            if (c.next != 1 || c.count <= 1) return 1;
            first = 1;
        }
        const int n = std::min(wanted - first, c.count - c.next);
        for (int k = 0; k < n; ++k) {
            left[first + k] = c.left[c.next + k];
            right[first + k] = c.right[c.next + k];
        }
        c.next += n;
        return first + n;
    }

    // Time-stretcher (priming allocates; the rest is real-time safe).
    void prime_stretcher(double position);
    void reset_stretcher(double position);
    void render_stretch_ahead(uint32_t frames_wanted);

    // MIDI clip operations.
    void normalize_midi_clip();
    void reset_midi_state();
    void restart_midi(uint16_t value);

    // Recording (layer_recording.cpp), core thread. capture_audio and capture_midi_event run inside a
    // block and only copy into capture memory taken ahead; start, stop (also at a bar boundary inside
    // the block renderer) and the upkeep between blocks take and return that memory through the
    // capture memory stock instead of allocating it.
    void start_recording();
    void stop_recording();
    bool prepare_audio_capture(int channels);
    bool prepare_midi_capture();
    void release_audio_capture();
    void release_midi_capture();
    // Frames taken from `buffers` (device input channels) through the channel map; fewer than
    // `frames` when capture memory ran out. Runs on the core thread inside a block: no locks, no
    // allocation.
    uint32_t capture_audio(const float* const* buffers, const int* map, int map_length, int inputs,
                           uint32_t frames);
    // Runs on the core thread inside a block: no locks, no allocation.
    bool capture_midi_event(const MidiEvent& event);
    void service_capture();
    void finish_audio_capture();
    void finish_midi_capture();
    void calculate_bpm_and_bars_length();
    // Direct-mode audio capture (random-length takes, or no capture blocks to be had): frames that
    // still fit in the layer's storage, and the write of up to `frames` of them. Runs on the core
    // thread inside a block: no locks, no allocation.
    uint64_t direct_capture_room() const;
    uint32_t write_direct_capture(const float* const* buffers, const int* map, int map_length, int inputs,
                                  uint32_t frames);
    bool direct_capture_active() const { return audioCapture.direct; }

    // Members in declaration order.
    uint8_t active = 0;
    LayerSlotFlag<false> recording;
    uint8_t Reverse = 0;
    std::atomic<int32_t> ReverseSyncMode{0};
    LayerSlotFlag<true> free;
    uint8_t held = 0;

    int32_t Id = 0;
    int32_t FadeIn = 0;
    int32_t FadeOut = 0;
    int32_t sliceLength = 0;
    int32_t loopCycle = -1;
    int32_t Solo = 0;
    int32_t Mute = 0;
    int32_t PlayMode = 1;
    float FeedbackCounter = 0.0f;
    float feedbackGain = 1.0f;
    float Volume = 0.7f;
    float Pan = 0.5f;
    float panGainLeft = 1.0f;
    float panGainRight = 1.0f;
    float Gain = 1.0f;
    float position = 0.0f;

    // Owner links: the track (never null), the cell, the pool clip played (not owned), the MIDI clip
    // (owned).
    Track* track = nullptr;
    Scene* scene = nullptr;
    AudioClip* clip = nullptr;
    MidiClip* midiClip = nullptr;

    float StartPoint = 0.0f;
    float EndPoint = -1.0f;
    float PlayStart = 0.0f;
    std::atomic<uint8_t> StartMode{0};
    uint8_t leadInActive = 0;
    uint8_t leadInBeforeRegion = 0;
    float startPhase = 0.0f;
    float startOffset = 0.0f;
    uint8_t UseSelection = 1;

    // Per-frame state sits here, next to the fields above that every frame reads, so that a block
    // touching many layers frame by frame stays within a few cache lines per layer.
    // Per-block values written by prepare_block and read by render_frame.
    struct BlockState {
        // Read every frame.
        bool plain = false;
        bool loop = true;
        bool bar_locked = false;
        bool stretch_active = false;
        int channels = 1;
        const float* samples = nullptr;  // the clip's samples for this block
        double read_increment = 1.0;
        double region_start = 0.0;
        double region_end = 1.0;
        // Where a looping forward pass starts again at the region start: the region end, or the bar
        // line a loop of whole bars reaches (a fraction of a frame away) when the bar is no whole
        // number of frames.
        double loop_end = 1.0;
        // Such a loop played at its recorded rate reads the frame nearest its position: its own
        // samples, never an interpolation between two, which would dull it by a bar's fraction.
        bool nearest_frame = false;
        double read_lower = 0.0;  // read bounds of plain playback
        double read_upper = 0.0;
        int64_t read_first = 0;
        int64_t read_end = 0;
        double bar_fraction = 0.0;
        double clip_length = 0.0;
        float track_feedback = 1.0f;
        // The rest of the block's values.
        bool region_valid = false;
        bool stretch_was_active = false;
        bool has_track = false;
        bool has_song_and_metronome = false;
        bool record_monitor_track = false;
        bool track_recording = false;
        int quantize_mode = 0;
        int frames_per_buffer = 0;
        uint32_t frame_counter = 0;
        uint64_t serial = 0;
        uint64_t change_count = 0;
        uint64_t epoch = 0;
        double song_beat = -1.0;
        double song_bpm = 120.0;
        double bar_count = 1.0;
        double cycle_count = 1.0;
        double original_bpm = 120.0;
        double playback_bpm = 120.0;
        double tempo_ratio = 1.0;
        double clip_rate = 44100.0;
        double device_rate = 44100.0;
        double rate_ratio = 1.0;
        double bar_step = 0.0;
        double bar_phase_start = 0.0;
        double stretch_inverse_ratio = 1.0;
    } block;

    // Memories of the frame renderer between frames and blocks.
    struct RenderMemory {
        // Read every frame.
        bool position_valid = false;
        bool tracker_settled = false;  // cleared whenever the tempo, rate or memories change
        bool after_rewind = false;
        // The frame at `position` has not been played yet: set by a rewind or a seek (and for a new
        // layer), so the first frame read forward after it is the start itself; the next frame clears it.
        bool start_pending = true;
        bool previous_reverse = false;
        int crossfade = 0;
        double position = 0.0;  // double-precision play position
        double last_bar_fraction = -1.0;
        double layer_bar_phase = 0.0;
        double smoothed_bar_step = 0.0;
        double feedback_step = 1.0;  // per-frame factor of feedbackGain within the block
        float previous_left = 0.0f;
        float previous_right = 0.0f;
        // Renders, reverse sync and the tempo tracker's settling.
        bool warp_beat_set = false;
        bool main_in_use = false;
        bool lead_in_in_use = false;
        bool return_pending = false;
        bool saved_warp_set = false;
        double warp_beat = 0.0;
        std::size_t main_segment = 0;
        uint64_t main_token = 0;
        double lead_in_frame = 0.0;
        std::size_t lead_in_segment = 0;
        uint64_t lead_in_token = 0;  // the render the lead-in last took up
        double lead_in_beats = -1.0;
        double shadow_position = 0.0;
        double saved_warp_beat = 0.0;
        double smoothed_bpm = -1.0;
        double tracker_rate = -1.0;
        double tracker_a1 = 0.0;
        double tracker_a2 = 0.0;
        double tracker_bpm = -1.0;  // the song tempo the smoothers settled for
        double locked_previous_phase = -1.0;
    } memory;

    double WaveformZoomX = 1.0;
    double WaveformViewCenter = 0.5;

    uint8_t WarpEnabled = 0;
    std::vector<WarpMarker> WarpMarkers;
    // The warp a project stored for a layer whose clip is missing: markers cannot be checked against
    // material that is not there, and the renderer must not see them, but the next save writes them back.
    uint8_t MissingClipWarpEnabled = 0;
    std::vector<WarpMarker> MissingClipWarpMarkers;
    std::shared_ptr<LayerWarpRenderPublication> warpPublication;
    const LayerWarpRender* acquiredRender = nullptr;
    uint64_t contentVersion = 1;

    // Starts fetching what the next frames of this layer read: its per-frame state (stage 0) or, once
    // that state is in cache, the samples at its play position (stage 1). A track walking thousands of
    // layers issues these a layer or two ahead, so the memory waits of one layer overlap the work of
    // another instead of adding up. Changes nothing; any thread that renders the layer.
    void prefetch_render_state() const {
        for (const char* p : {reinterpret_cast<const char*>(&block), reinterpret_cast<const char*>(&memory),
                              reinterpret_cast<const char*>(&plain_chunk)}) {
            __builtin_prefetch(p);
            __builtin_prefetch(p + 64);
        }
        __builtin_prefetch(reinterpret_cast<const char*>(&position));
    }
    // The same for block preparation (prepare_block and the playback snapshot), which reads more of the
    // layer: its own lines (stage 0) and, once they are in cache, the clip and the warp render
    // publication it points to (stage 1).
    void prefetch_block_state() const {
        auto lines = [](const void* from, const void* to) {
            for (const char* p = static_cast<const char*>(from); p < static_cast<const char*>(to); p += 64)
                __builtin_prefetch(p);
        };
        // The stretcher's rings and the MIDI and capture state between are not read by it.
        lines(this, reinterpret_cast<const char*>(&stretcher) + 64);
        lines(&plain_chunk, &plain_chunk.left);
        lines(&playbackSnapshot, &viewSnapshot);
    }
    void prefetch_block_targets() const {
        if (clip != nullptr) __builtin_prefetch(clip);
        if (const auto* publication = warpPublication.get()) {
            __builtin_prefetch(publication);
            __builtin_prefetch(reinterpret_cast<const char*>(publication) + 64);
        }
    }
    void prefetch_render_samples() const {
        if (block.samples == nullptr || block.read_end <= 0) return;
        const int64_t first =
            std::clamp<int64_t>(static_cast<int64_t>(memory.position), 0, block.read_end - 1);
        // Address arithmetic on integers: a stale position may point outside the clip, and a
        // prefetch of any address is harmless.
        const uintptr_t at = reinterpret_cast<uintptr_t>(block.samples) +
                             static_cast<uintptr_t>(first * block.channels) * sizeof(float);
        const uintptr_t bytes = std::min<uintptr_t>(
            static_cast<uintptr_t>(std::max(block.frames_per_buffer, 1) * block.channels) * sizeof(float),
            1024);
        for (uintptr_t off = 0; off < bytes; off += 64)
            __builtin_prefetch(reinterpret_cast<const void*>(at + off));
        // Plain playback prepared its read bounds from the clip in this block: the first and the last
        // frame of the range lie inside it, and their pages can be touched.
        if (block.plain) {
            const int64_t last =
                std::min<int64_t>(first + std::max(block.frames_per_buffer, 1), block.read_end - 1);
            TouchPage(block.samples + first * block.channels);
            TouchPage(block.samples + last * block.channels);
        }
    }

    uint8_t TimeStretchEnabled = 0;
    uint8_t songTimeStretch = 0;
    double TuneSemitones = 0.0;
    double OriginalBpm = 120.0;
    double OriginalBars = 0.0;
    double PlaybackBpm = 120.0;
    std::atomic<double> PlaybackBars{1.0};

    std::atomic<uint64_t> changeCount{1};

    LayerTimeStretcher stretcher;

    // Frames of plain playback worked out ahead within the current block; prepare_block and every
    // position change empty it.
    static constexpr int kPlainChunkFrames = 32;
    struct PlainChunk {
        int count = 0;
        int next = 0;
        int block_frames_left = 0;  // frames of this block not yet worked out
        float left[kPlainChunkFrames] = {};
        float right[kPlainChunkFrames] = {};
        void clear() { count = next = 0; }
    } plain_chunk;

    // Last change handed out by take_playback_change.
    uint64_t lastChangeEpoch = 0;
    int lastChangeKind = -1;
    uint64_t lastChangeToken = 0;

    // MIDI playback state (the track's MIDI playback keeps and reads it).
    int32_t midiEventCursor = 0;
    int32_t midiLastBlockEnd = -1;
    int64_t midiLastBlockFrame = 0;
    int32_t midiLastBlockFrames = 0;
    double midiLastBlockStart = -1.0;
    double midiLastBlockEndPosition = -1.0;
    double midiLastBlockRate = -1.0;
    int32_t midiLastBlockLoop = -1;
    // Swing ratio of the last MIDI block, beside the timing kept in the fields above.
    double midiLastSwingRatio = 0.5;
    // How far behind the bar grid (ahead when negative) a bar-synced MIDI loop of whole frames has
    // started its passes, in frames: a pass starts a frame early or late whenever it reaches half a
    // frame, so that the loop stays on a bar of fractional frames.
    double midiGridCarry = 0.0;
    // The tables sit in zero pages outside the object (LayerMidiTables); the references keep the
    // readers' spelling.
    LayerMidiTablesPtr midiTables = AcquireLayerMidiTables();
    std::array<uint16_t, 16 * 128>& midiNoteTable = midiTables->note_table;
    uint8_t AllowMidiNoteTailsAcrossLoop = 0;
    uint8_t MidiTailOverlapMode = 0;
    std::array<MidiTailSlot, 2048>& midiTailSlots = midiTables->tail_slots;
    uint16_t midiRestart = 0;

    // Capture state of a recording: the ready flags, the channel count and the two capture lanes, whose
    // memory comes from the capture memory stock (layer_capture.h).
    uint8_t audioCaptureReady = 0;
    uint8_t midiCaptureReady = 0;
    // Places kept free in the clip's room for note-offs while a take is written there directly.
    uint32_t midiDirectNoteOffRoom = 0;
    int32_t captureChannels = 0;
    AudioCaptureLane audioCapture;
    MidiCaptureLane midiCapture;
    uint8_t captureCounted = 0;  // counted in the track's capturing_layers

    std::string name;

    SequencedRecord<LayerPlaybackSnapshot> playbackSnapshot;
    SequencedRecord<LayerViewSnapshot> viewSnapshot;

private:
    void construct_(const LayerTrackInfo& info);
    void drop_warp_read_state_();
    const LayerWarpRenderResult* usable_main_section_() const;
    bool section_matches_region_(const LayerWarpRenderResult& section) const;
    StretchSource stretch_source_() const;
    void tick_tempo_tracker_();
    int render_plain_run_(float* __restrict out_left, float* __restrict out_right, int wanted);
    void render_plain_chunk_();
    float render_next_frame_(float& left, float& right);
    bool add_audio_capture_block_();
    bool add_midi_capture_block_();
    void flush_audio_capture_block_();
    void flush_midi_capture_block_();
    void publish_direct_audio_capture_();
    void count_capture_();
    // A one-shot pass ended: inactive, rewound, cycle and tempo memories reset.
    void end_pass_();
};

// The block context of a layer's track: its Song's transport and metronome and the audio device.
// Core thread, once per track and block. Null gives a context without track.
LayerBlockContext MakeLayerBlockContext(const Track* track);
