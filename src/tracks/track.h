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

#include "foundation/bounded_mpmc_ring.h"
#include "tracks/track_eq.h"
#include "tracks/track_process.h"

class AudioClip;
class IAudioConfig;
class Layer;
class PluginFactory;
class Sampler;
class Scene;
class TrackSession;
class IPlugin;

// The take capture queues of a record/monitor track: free block indices for the block routine, and
// filled blocks (index in the low 32 bits, frames in the high 32 bits) for the take writer.
using RmCaptureQueue = BoundedMpmcRing<uint64_t>;
inline constexpr int kRmCaptureBlockCount = 16;
inline constexpr int kRmCaptureBlockFrames = 32768;
inline constexpr int kRmCaptureQueueCells = 32;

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
    // Each cell builds `ready_slots_per_cell` free layer slots at once (Scene::kReadySlots when 0) and
    // asks for the rest to be built between blocks.
    Track(int id, int scene_count, int quantize_mode, size_t ready_slots_per_cell = 0);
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
    void create_scenes(int count, size_t ready_slots_per_cell = 0);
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

    // Sends this track's state to the page (track_state.cpp). Never waits for the Song's lock: when
    // another thread holds it, the core thread builds and publishes the record instead (command kind 57).
    void publish_state();

    // Transport of the current cell (track_transport.cpp), core thread: act at once or queue timed
    // actions on the Song by quantize mode, arm state and whether the Song plays.
    void fire();
    void record();
    void stop();
    void stop_recording();
    void process_stop(bool reset_playback);
    void toggle_overdub();
    void clear_overdub(bool reset_playback);
    bool undo_track();
    bool redo_track();
    // Counts the bars of takes in quantize modes 1 and 2. Runs on the core thread inside a block:
    // no locks, no allocation.
    void bar_trigger();
    void cancel_triggered_recording();

    // Buffers (track_buffers.cpp). Each rebuild allocates outside the lock and swaps only once no
    // block of this track is in flight.
    void resetInputBuffer();
    void resetProcessBuffer();
    void resetOutputBuffer();
    void resizeBuffers(size_t channels, size_t frames);
    // Fits the channel lists to the device, gives the equalisers and samplers the rate and rebuilds the
    // buffers; deferred (old buffers kept) while the device reports no block size.
    void onAudioReady();
    // Rewinds every layer slot in use; adds the slots seen and rewound to the counters given.
    void reset_layers_playback(uint64_t* seen, uint64_t* reset);

    // Renders one block into the output buffer (post-fader) and the process buffer (pre-fader tap);
    // `events` are the MIDI input events routed to this track. Core thread only (track_process.cpp).
    // Runs on the core thread inside a block: no locks, no allocation.
    void process_block(uint64_t frames, const BlockMidiEvent* events, int event_count);
    // Between blocks: moves every recording layer's captured blocks out of its rings and tops up its
    // capture memory from the stock. Core thread.
    void service_layers_recording();
    // Between blocks: builds the free layer slots that hand-outs took from the cells that asked for it
    // (Scene::kReadySlots ahead), at most `most` of them; the track keeps asking while a cell still
    // wants some. Returns how many it built. Allocates; the caller holds the Song's mutex. Core thread.
    size_t top_up_layer_slots(size_t most = SIZE_MAX);

    // Inputs fed by the block renderer before this track's block, the pre-fader copy-out, the meters
    // and the MIDI bookkeeping called between blocks (track_feeds.cpp).
    void feed_internal_input(const std::vector<float>& left, const std::vector<float>& right, uint64_t frames);
    void feed_return_input(const std::vector<float>& left, const std::vector<float>& right, uint64_t frames);
    // 2 x frames interleaved floats of the process buffer; silence when a block is in flight or the
    // buffers are busy (never waits).
    void copy_output_interleaved(float* destination, uint64_t frames);
    float meter_0() const;
    float meter_1() const;
    float meter_2() const;
    float meter_3() const;
    float meter_4() const;
    float meter_5() const;
    float meter_6() const;
    float meter_7() const;
    void count_input_note(uint8_t status, uint8_t data1, uint8_t data2);
    // MIDI panic on the MIDI output and the instruments; clears every note table. Core thread.
    void send_all_notes_off();
    void merge_note_tables();
    void request_all_notes_off();
    void request_plugin_tail();
    void bump_state_epoch() { state_epoch.fetch_add(1, std::memory_order_acq_rel); }
    // Fades out the step between the previous block and this one after a state epoch change. Runs on
    // the core thread inside a block: no locks, no allocation.
    void apply_declick_(uint64_t frames);
    // One sixteenth-note step counter shared by all tracks; advances the cell's sampler step.
    void advance_cycle_index_(Scene& scene, uint64_t frames, double period);
    void autospread_layer(Layer* source);

    // Record/monitor takes (rm_take_capture.cpp). Starting and ending run on the core thread outside
    // blocks; the writer thread drains the filled queue into the take file.
    bool prepare_rm_capture(int sample_rate);
    std::string rm_take_path() const;
    bool start_rm_capture_writer_nonrt(const std::string& path, int sample_rate);
    static void rm_capture_writer_main(Track* track, std::string path, int sample_rate);
    void stop_rm_capture_writer(bool delete_file);
    bool flush_rm_capture_block();
    // The take start of `fire` and the take end of `process_stop` on a record/monitor track.
    void start_rm_take();
    void end_rm_take();
    void clear_rm_capture_status();
    void set_rm_capture_status(int dropped_frames, int issue_mask);

    // Block branches of record/monitor and return FX tracks (track_rm_return_blocks.cpp). Core thread
    // inside a block: no locks, no allocation.
    void process_rm_block_(uint64_t frames, bool internal_input, const float* const* device_inputs,
                           int device_input_count);
    // Steps before the return track's plug-in chain: false when the track stays silent (nothing to
    // run, output stage skipped); `run_chain` tells whether a non-bypassed plug-in has its transport
    // running. `plugins`/`bypassed` are the block's slot snapshot (32 entries each).
    bool prepare_return_block_(uint64_t frames, const std::shared_ptr<IPlugin>* plugins, const bool* bypassed,
                               bool& run_chain);

    // Plug-in slots (track_plugin_slots.cpp).
    void loadVSTPlugin(const char* path, int slot);
    void loadVSTPluginUtf8(const std::string& path, int slot);
    void loadVSTPluginInternal(const std::wstring& path, int slot);
    void showPluginWindow(int slot);
    void hidePluginWindow(int slot);
    void set_plugin_slot_path(int slot, const std::string& path);
    void clear_plugin_slot_path(int slot);
    // The slot's path mark; writes the stored path (empty when unmarked) into `out` when given. False
    // for a slot outside 0..31.
    bool get_plugin_slot_path(int slot, std::string* out) const;
    void silence_instrument_plugins();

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
    std::atomic<uint64_t> rm_capture_written_frames{0};
    std::atomic<int> rm_capture_dropped_frames{0};
    std::atomic<int> rm_capture_issue_mask{0};  // 1 capture overflow, 2 writer or file error
    int rm_capture_sample_rate = 44100;
    std::vector<std::vector<float>> rm_capture_blocks;
    std::unique_ptr<RmCaptureQueue> rm_free_blocks;
    std::unique_ptr<RmCaptureQueue> rm_filled_blocks;
    std::atomic<int> rm_current_block{-1};
    std::atomic<int> rm_current_block_frames{0};
    // Balance and volume ramps of the record/monitor block, kept from block to block.
    float rm_ramp_left = 1.0f;
    float rm_ramp_right = 1.0f;
    float rm_ramp_volume = 1.0f;
    std::atomic<bool> rm_writer_stop{false};
    std::atomic<bool> rm_writer_running{false};
    std::atomic<bool> rm_writer_failed{false};
    std::thread rm_writer_thread;
    std::string rm_take_file;
    std::vector<int> rm_take_clip_ids;
    // The slot entries of a loaded project as read, kept for the save until slots are restored.
    std::string kept_plugin_slots;
    int rm_take_counter = 0;
    int id;
    int armed = 0;
    int quantize_mode;
    int reverse_sync_mode = 0;
    uint64_t layer_slot_capacity = 256;
    // Some cell took a ready layer slot and wants topping up (core thread, or the engine paused).
    bool layer_slots_wanted = false;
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
    // Notes this track has sounding on the MIDI output, so that a panic releases them without sending
    // a note-off for every note of every channel.
    std::array<uint8_t, 2048> midi_output_notes{};

    TrackSession* song = nullptr;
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
    // Muted by its own pre-listen (the Song's "pflMutesTrack" rule), so ending it unmutes only this.
    bool pfl_muted_track = false;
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

    // Statistics of the block routine and the layer recorded last (scene index, and the layer's id or
    // its slot index when the id is negative).
    TrackBlockStats block_stats;
    int32_t last_recorded_scene = -1;
    int32_t last_recorded_layer = -1;
    // Layers of this track whose capture blocks need the recording upkeep; core thread.
    int32_t capturing_layers = 0;

    // The last block was the idle fast path: the output, process and input buffers hold only zeros and
    // the track added nothing to any bus. Core thread.
    bool block_silent = false;
    // Set by the block renderer before a return track's block: nothing was sent to its bus this block,
    // so its input buffer holds zeros. Taken by the block. Core thread.
    bool send_bus_silent = false;

    // Declick after a state epoch change (track_feeds.cpp).
    uint32_t declick_epoch_seen = 0;
    uint32_t declick_ramp_length = 0;
    uint32_t declick_ramp_remaining = 0;
    bool declick_has_previous = false;
    std::array<float, 64> declick_last_sample{};
    std::array<float, 64> declick_offset{};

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

// The plug-in now held by a slot of the track with that id in the runtime session; empty for a
// negative argument, no session, no such track, a slot of 32 or more or no factory.
std::shared_ptr<IPlugin> GetTrackSlotPlugin(int track_id, int slot);
// The work behind requestPluginStart and requestPluginStop: the start sets the tempo and starts
// processing and transport; the stop releases an instrument's notes and stops the transport, only
// for the plug-in it was asked for and only while the track is still stopped. Both run on the
// user-interface thread: at once when called there, otherwise handed over through a fixed request
// ring that the user-interface thread drains, so the block renderer's bar handler allocates nothing.
void StartTrackSlotPlugin(int track_id, int slot);
void StopTrackSlotPlugin(int track_id, int slot);
// Requests the ring holds before further ones fall back to an ordinary post, the requests waiting
// in it, and how many took that fallback.
inline constexpr uint64_t kTrackSlotPluginRequestCapacity = 1024;
uint64_t PendingTrackSlotPluginRequests();
uint64_t TrackSlotPluginRequestFallbacks();
// The nine built-in effect identifiers ("native:filter" .. "native:gain"); exact comparison.
bool IsBuiltInEffectId(const std::wstring& id);
// How a slot's plug-in is built: the plug-in host installs it (type 1 a VST 3 bundle, 2 a built-in
// effect); without one a load request is logged and dropped.
using TrackPluginCreateHook = bool (*)(PluginFactory& factory, int type, const std::wstring& path,
                                       int sample_rate, int block_size, int slot);
void SetTrackPluginCreateHook(TrackPluginCreateHook hook);
TrackPluginCreateHook GetTrackPluginCreateHook();
// A plug-in path or built-in id as the plug-in host takes it (UTF-8 to wide characters).
std::wstring WideFromUtf8(const std::string& utf8);
