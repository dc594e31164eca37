// Metro: the session's metronome and bar clock. Every rendered block advances it by the block's
// frames; each bar line it crosses runs the Song's bar handler and every track's bar trigger, which is
// where quantised launches take effect. It keeps the tempo, the bar/beat/eighth counters and the bar
// phase, tells plug-ins the tempo and the transport, and plays the click through a Sampler whose
// replacement is handed to the audio path through atomic slots, without locks.
// Threads: the core thread (tick, transport, tempo, the click voice inside a block); the user-interface
// thread only for `reload_sampler` (one caller at a time) and, with the engine paused, construction.
// The four atomics may be read by any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Sampler;
class TrackSession;
class Track;

// The scratch size of the click voice when there is no Song hint; playback never reads it.
inline constexpr int kMetroVoiceScratchFrames = 64;

class Metro {
public:
    // What runs at every crossed bar line: the Song's bar handler (timed actions, scene chain) and
    // each track's bar trigger, in the renderer's track order. Either may be null.
    struct BarHandlers {
        void (*song_bar_boundary)(TrackSession& song) = nullptr;
        void (*track_bar_trigger)(Track& track) = nullptr;
    };

    Metro(TrackSession* song, float start_bpm, bool playing);
    ~Metro();

    Metro(const Metro&) = delete;
    Metro& operator=(const Metro&) = delete;

    // Advances the clock by one rendered block (after the block was published). Nothing happens
    // without a Song or while the Song's transport is not running. Runs on the core thread inside a
    // block: no locks, no allocation (the bar handlers are the Song's and the tracks').
    void tick(uint64_t frames);
    // Takes over a voice published by `reload_sampler`, plays an armed accent and places the block's
    // clicks. Called at the start of every block by the master bus and by the PFL bus before they read
    // the click. Runs on the core thread inside a block: no locks, no allocation, frees nothing.
    void swap_pending_sampler();
    // The click's next sample, one call per frame of the block by the bus that carries the click. While
    // the transport runs, every quarter line of the bar clicks at the first frame that reaches it: the
    // accent on the bar line, half gain on the other beats.
    float next_click_sample();

    // Tempo (at least 1; NaN becomes 1) and bar length; the bar keeps its phase. A speed of 999 keeps
    // `speed_ratio`. Tells every track and master plug-in the tempo.
    void set_bpm(float new_bpm, float speed);
    // The rate the bar length is computed at (44100 unless the engine says otherwise); keeps the phase.
    // Ignored when not finite or not above 0.
    void set_sample_rate(float rate);

    void start();
    void stop_transport();
    void stop_and_rewind();
    // Pause: clears the playing flags and the armed accent, keeps the position; no plug-in is told.
    void set_stopped();
    void rewind();
    void set_is_playing(bool playing);
    // Jumps to a position in bars (MIDI clock follower); NaN, infinite or negative means bar 1.
    void set_position(double bars);
    // Click level: a non-finite value is refused and a negative one becomes 0.
    void set_volume(float value);
    void set_is_muted(bool muted);

    float get_samples_per_bar() const { return samples_per_bar; }
    float get_bpm() const { return bpm; }
    // 1-based number of the current bar.
    int get_bar() const { return bar_number; }
    // Fraction of the current bar elapsed, 0 <= x < 1.
    double get_phase() const { return bar_phase.load(std::memory_order_acquire); }
    int get_beat() const { return beat_index.load(std::memory_order_acquire); }
    int get_eighth() const { return eighth_parity.load(std::memory_order_acquire); }

    // Rebuilds the click voice from the prepared click and publishes it for the next block. Error
    // texts: "songNull", "metronomeSoundBufferUnavailable", "metronomeSamplerReloadFailed"; on failure
    // the current click keeps playing. User-interface thread, one caller at a time.
    bool reload_sampler(std::string* error = nullptr);
    // Constructor step: tempo, a fresh click voice, empty handover slots, rewind.
    void reset(float new_bpm);

    void set_bar_handlers(const BarHandlers& handlers) { bar_handlers_ = handlers; }
    // Voices the audio path set aside because the retired slot was still occupied (an overlap of two
    // takeovers with one reload); the next reload or the destructor frees them.
    size_t orphaned_voice_count() const;

    float bpm = 120.0f;
    bool is_playing = false;
    bool is_muted = false;
    double volume = 0.5;
    float sample_rate = 44100.0f;
    float speed_ratio = 1.0f;
    float samples_per_bar = 88200.0f;
    float position_in_bar = 0.0f;
    float beat_accumulator = 0.0f;
    float eighth_accumulator = 0.0f;
    std::atomic<int32_t> bar_count{0};
    std::atomic<int32_t> beat_index{0};
    std::atomic<int32_t> eighth_parity{0};
    std::atomic<double> bar_phase{0.0};
    float bar_progress = 0.0f;
    int32_t bar_number = 1;
    Sampler* sampler = nullptr;                      // owned
    std::atomic<Sampler*> pending_sampler{nullptr};  // owned
    std::atomic<Sampler*> retired_sampler{nullptr};  // owned
    std::atomic<bool> click_armed{false};
    // Further voices mixed with the click by the master bus; nothing adds any today. Owned.
    std::vector<Sampler*> extra_voices;
    TrackSession* song = nullptr;

private:
    void advance_bar_();
    void store_playing_(bool playing);
    void clear_counters_();
    int voice_scratch_frames_() const;
    // Frees every voice in the retired and orphan slots (never on the audio path).
    void free_retired_voices_();
    bool any_track_recording_() const;

    void begin_click_block_();
    void next_click_frame_();

    // The click placement of the block being rendered: the clock position of the next frame, the frames
    // the clock moves per frame, the quarter length and the next quarter line to click (counted from
    // the start of the block's bar; -1 = none).
    double click_cursor_ = 0.0;
    double click_speed_ = 1.0;
    double click_quarter_ = 0.0;
    int64_t click_next_line_ = -1;

    BarHandlers bar_handlers_;
    // Bounded by the takeovers that can overlap one reload (at most one per reload); four is ample.
    std::array<std::atomic<Sampler*>, 4> orphaned_samplers_{};
    std::atomic<uint32_t> orphan_overflows_{0};
};
