// Track: one column of the session grid with its settings, its cells (one Scene per scene row), its
// 32 plug-in slots, its equalisers and the buffers and working state of its per-block routine.
// Threads: the core thread mutates tracks and renders them; the UI thread reads names, routing and
// slot paths through the locked accessors and builds tracks while a project loads. The block routine
// takes none of the track's mutexes: it skips a track whose `ready` flag is clear, and every rebuild
// of buffers or routing clears `ready` and waits for a block in flight to end before it changes them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tracks/track_eq.h"

class AudioClip;
class IAudioConfig;
class Layer;
class PluginFactory;
class Sampler;
class Scene;
class Song;

enum TrackContentType : int32_t {
    kTrackAudio = 0,
    kTrackMidi = 1,
    kTrackRecordMonitor = 2,
    kTrackReturnFx = 3,
};

inline constexpr int kTrackPluginSlots = 32;
inline constexpr int kTrackSends = 4;
inline constexpr int kTrackEqBands = 3;
inline constexpr int kTrackSamplers = 8;
inline constexpr size_t kTrackWorkListCapacity = 512;

// Layer slots preallocated per scene for a quantize mode: 0 -> 256, 1 and 2 -> 128, 3 -> 512, other
// values -> 256.
uint64_t LayerSlotCapacityForQuantizeMode(int quantize_mode);

class Track {
public:
    Track(int id, int scene_count, int quantize_mode);
    ~Track();

    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;

    // Locked accessors (copies).
    std::string get_name() const;
    std::string get_midi_input_device_name() const;
    std::string get_output_target() const;
    bool outputs_to_master() const;
    void get_audio_io_channels(std::vector<int>& inputs, std::vector<int>& outputs) const;
    // 0 outside 0..3 and for a non-finite level; otherwise clamped to 0..1.
    float get_fx_send(int index) const;
    bool is_fx_pre(int index) const;
    bool is_armed() const { return armed != 0; }
    bool is_record_monitor() const { return content_type.load() == kTrackRecordMonitor || record_monitor; }
    bool is_return_track() const { return content_type.load() == kTrackReturnFx; }
    // The cell at `current_scene`, or null when the index is outside the list.
    Scene* current_scene_slot() const;

    void set_ready(bool value) { ready.store(value); }
    void create_scenes(int count);
    // Gives the scene a copy of the track's sampler table. Ignored for null.
    void attach_scene(Scene* scene);
    // Moves one cell and renumbers the cells; default names follow their new position.
    void move_scene(int from, int to);
    void reset_meters();

    // Settings (track_settings.cpp). Plain setters store the value unchanged; those with a rule
    // clamp or ignore as noted. Every float setter refuses a value that is not finite.
    void set_content_type(int type) { content_type.store(type); }
    void set_midi_output_mode(int mode) { midi_output_mode = mode; }
    void set_name(const std::string& new_name);
    // Volume, gain and feedback keep their old value when given a non-finite one.
    void set_volume(float value);
    void set_gain(float value);
    void set_feedback(float value);
    void set_play_lock(bool value) { play_lock = value; }
    void set_reverse(bool value) { reverse = value; }
    void set_continuous_overdub(bool value) { continuous_overdub = value; }
    void set_pfl(bool value) { pfl = value; }
    void set_resume_source_scene_on_play(bool value) { resume_source_scene_on_play = value; }
    void set_layers_random_panning(bool value) { layers_random_panning = value; }
    void set_selected(bool value) { selected = value; }
    void set_muted(bool value) { muted = value; }
    void set_monitor_style(int style) { monitor_style = style; }
    void set_internal_input_enabled(int mode) { internal_input_mode = mode; }
    void set_internal_input_source_track_id(int track_id) { internal_input_source_track_id = track_id; }
    void set_internal_input_tap_point(int tap_point) { internal_input_tap_point = tap_point; }
    void set_rm_start_with_master(bool value) { rm_start_with_master = value; }
    void set_rm_start_with_transport(bool value) { rm_start_with_transport = value; }
    void set_rm_link_start(bool value) { rm_link_start = value; }
    void set_midi_input_device(const std::string& device_name, int device_id);
    void set_output_target(const std::string& target);

    void set_rm_max_record_seconds(int seconds);   // 1..3600
    void set_monitor_auto_behavior(int behavior);  // -1..1
    void set_reverse_sync_mode(int mode);          // 1 stays 1, anything else 0
    void set_armed(bool value);                    // a return track stays unarmed
    void set_mon(float value);                     // ignored on a return track; clamped to 0..1
    void set_quantize_mode(int mode);              // ignored on a return track
    // 0 left, 0.5 centre, 1 right; clamped to 0..1, a non-finite value centres the track.
    void set_pan(float value);
    void set_fx_send(int index, float level);
    void set_fx_pre(int index, bool pre);
    // v 0..1 becomes -18..+18 dB on band `band` of both equalisers.
    void set_eq_band(int band, float v);
    void set_fade_in(int frames);
    void set_fade_out(int frames);
    void set_autospread(bool value);
    void set_is_record_monitor(bool value);
    // Solo within the track's group (return tracks, or all others), keeping the group's mute snapshot.
    void set_is_solo(bool value);
    // The mute the project stores beside "Muted": the one from before the group's solo began.
    bool mute_for_save() const;
    void set_inChs(const std::vector<int>& channels);
    void set_outChs(const std::vector<int>& channels);
    // "master" or "pfl"; any other name is ignored.
    void set_output_bus(const std::string& bus);

    // Transport flags.
    void set_playing(bool value);
    void set_recording_state(bool value);
    void set_stopped(bool value);
    void mark_stopped();
    void set_playback_triggered(bool value);
    void set_recording_triggered(bool value);

    // Asks for this track's state to reach the page. Never waits for the Song's lock: the core thread
    // builds and publishes the record when it takes the request (command kind 57).
    void publish_state();

    // Buffers (track_buffers.cpp). Each rebuild allocates outside the lock and swaps only once no
    // block of this track is in flight.
    void resetInputBuffer();
    void resetProcessBuffer();
    void resetOutputBuffer();
    void resizeBuffers(size_t channels, size_t frames);

    // Marks one block of this track for the rebuilds: counts the block sequence up on entry and on
    // exit (odd while the block runs) and reads `ready` after the entry count, so a rebuild that
    // cleared `ready` either sees the block in flight and waits for it, or the block sees `ready`
    // clear and must skip the track. Runs on the core thread inside a block: no locks, no allocation.
    class BlockRenderScope {
    public:
        explicit BlockRenderScope(Track& track);
        ~BlockRenderScope();
        BlockRenderScope(const BlockRenderScope&) = delete;
        BlockRenderScope& operator=(const BlockRenderScope&) = delete;
        // False: the track is being rebuilt and the block must not touch its buffers or routing.
        bool track_ready() const { return ready_; }

    private:
        Track& track_;
        const Track* previous_;
        bool ready_;
    };
    // True while the calling thread renders a block of this track.
    bool is_rendering_on_this_thread() const;

    // Members in declaration order.
    std::atomic<int32_t> content_type{kTrackAudio};
    int midi_output_mode = 0;
    int midi_input_device_id = -1;
    std::string midi_input_device_name;
    mutable std::mutex midi_input_mutex;
    std::atomic<bool> ready{false};
    bool playing = false;
    bool recording = false;
    bool stopped = true;
    bool selected = false;
    bool muted = false;
    bool solo = false;
    bool reverse = false;
    bool play_lock = false;
    bool resume_source_scene_on_play = false;
    bool autospread = false;
    int midi_block_work_a = -1;
    int midi_block_work_b = -1;
    bool layers_random_panning = true;
    bool continuous_overdub = false;
    bool recording_triggered = false;
    bool playback_triggered = false;
    int pending_cell_scene = -1;
    int recording_scene = -1;
    bool record_monitor = false;
    bool rm_start_with_master = false;
    bool rm_start_with_transport = false;
    bool rm_link_start = false;
    bool rm_capturing = false;
    int rm_max_record_seconds = 120;
    uint64_t rm_capture_written_frames = 0;
    int rm_capture_dropped_frames = 0;
    int rm_capture_issue_mask = 0;  // 1 capture overflow, 2 writer or file error
    int rm_capture_sample_rate = 44100;
    std::vector<std::vector<float>> rm_capture_blocks;
    std::unique_ptr<std::vector<int>> rm_free_blocks;
    std::unique_ptr<std::vector<int>> rm_filled_blocks;
    int rm_current_block = -1;
    int rm_current_block_frames = 0;
    std::atomic<bool> rm_writer_stop{false};
    std::atomic<bool> rm_writer_running{false};
    std::atomic<bool> rm_writer_failed{false};
    std::thread rm_writer_thread;
    std::string rm_take_file;
    std::vector<int> rm_take_clip_ids;
    int rm_take_counter = 0;
    int id;
    int armed = 0;
    int quantize_mode;
    int reverse_sync_mode = 0;
    uint64_t layer_slot_capacity = 256;
    int fade_in = 100;
    int fade_out = 100;
    int current_scene = 0;
    float volume = 1.0f;
    float gain = 1.0f;
    float mon = 0.5f;
    float pan = 0.5f;
    float pan_gain_left = 1.0f;
    float pan_gain_right = 1.0f;
    float feedback = 1.0f;
    std::array<float, kTrackEqBands> eq_gain_db{0.0f, 0.0f, 0.0f};
    std::array<float, kTrackSends> fx_send{0.0f, 0.0f, 0.0f, 0.0f};
    int fx_pre_mask = 0;

    // Work lists of the per-block routine, reserved at construction so the block does not allocate.
    std::vector<Layer*> capture_layers;
    std::vector<Layer*> play_layers;
    std::vector<float> play_layer_gain;
    std::vector<float> play_pan_left;
    std::vector<float> play_pan_right;
    std::vector<uint8_t> play_mono;
    std::vector<Layer*> midi_play_layers;
    std::vector<float*> capture_destinations;
    std::vector<uint32_t> capture_frames;
    std::vector<uint8_t> capture_direct;

    // MIDI bookkeeping of the block routine: notes sent to instruments and not yet released
    // (channel x 128 + note), pending note-offs, notes passed through, and their counters.
    std::array<uint8_t, 2048> held_notes{};
    int32_t held_note_count = 0;
    int32_t instrument_hold_blocks = 0;
    std::array<uint8_t, 2048> pending_note_offs{};
    bool pending_note_offs_set = false;
    std::array<uint8_t, 2048> midi_thru_notes{};
    int32_t midi_thru_count = 0;
    bool all_notes_off_pending = false;
    std::atomic<uint8_t> all_notes_off_request{0};
    std::atomic<uint8_t> plugin_tail_request{0};
    int32_t plugin_tail_blocks = 0;
    std::atomic<int32_t> input_note_count{0};
    std::atomic<int32_t> input_hold_blocks{0};

    Song* song = nullptr;
    std::string name;
    mutable std::mutex name_mutex;
    std::string output_target = "master";
    std::vector<int> input_channels{0};
    std::vector<int> output_channels{0, 1};
    mutable std::mutex buffer_mutex;
    // Counted up when a block starts and when it ends: odd while the track renders.
    std::atomic<uint32_t> block_sequence{0};
    mutable std::mutex channel_mutex;
    mutable std::mutex output_target_mutex;
    // rms L, rms R, peak L, peak R, then the same four of the record path.
    std::array<float, 8> meters{};
    std::atomic<uint32_t> state_epoch{0};

    mutable std::mutex plugin_slot_mutex;
    std::array<bool, kTrackPluginSlots> plugin_slot_path_set{};
    std::array<std::string, kTrackPluginSlots> plugin_slot_path;
    int internal_input_mode = 0;  // 0 off, 1 from a track, 2 from the master bus
    int internal_input_source_track_id = -1;
    int internal_input_tap_point = 0;
    bool internal_input_present = false;
    IAudioConfig* audio_config = nullptr;
    std::vector<Scene*> scenes;
    std::array<PluginFactory*, kTrackPluginSlots> plugin_slots{};
    std::vector<Sampler*> samplers;
    int monitor_style = 2;           // 0 auto, 1 input, 2 playback
    int monitor_auto_behavior = -1;  // -1 follow the preference, 0 without arm, 1 only when armed
    bool pfl = false;
    std::vector<std::vector<float>> input_buffer;
    std::vector<std::vector<float>> process_buffer;
    std::vector<std::vector<float>> output_buffer;
    std::unique_ptr<TrackEqualizer> eq_a;
    std::unique_ptr<TrackEqualizer> eq_b;

    // Output meter window of the block routine (1024 frames).
    uint32_t meter_window_frames = 0;
    std::array<double, 2> meter_window_sum_squares{};
    std::array<float, 2> meter_window_peak{};
    std::array<float, 2> meter_last_rms{};
    std::array<float, 2> meter_last_peak{};
    std::array<float, 2> meter_highest_rms{};

private:
    // Clears `ready` and returns once no block of this track is in flight. Called with
    // `buffer_mutex` held; never from inside this track's own block.
    void quiesce_render_();
    void swap_in_buffers_(std::vector<std::vector<float>>& member, std::vector<std::vector<float>>& fresh);
    void stop_take_writer_();
};

// Start or stop the plug-in of a slot together with its track's transport. Nothing happens unless both
// arguments are 0 or more.
void requestPluginStart(int track_id, int slot);
void requestPluginStop(int track_id, int slot);

// `content_type` neither record/monitor nor return FX and `record_monitor` clear.
bool IsRegularTrack(const Track* track);

// Whether the quantize mode's reverse-sync entry of the preferences table is 1 (indices clamp to 0..3).
int ReverseSyncModeForQuantizeMode(int quantize_mode);
