// Song: the one session model of the process: tracks in display order, the clip pool, the MIDI map,
// scene rows and scene-chain state, the timed-action queue, the transport block, the engine objects
// it owns (Master, MidiServer, Metro) and the save state.
// Threads: the core thread runs commands, rendering, the scheduler and MIDI input against it; the UI
// thread runs request handlers, the event pump and saves; the save writer reads it. The recursive
// `song_mutex` guards the track lists, the selection, the clip pool, the scene names and chain state
// and the MIDI map; the block renderer never takes it and reads the tracks through the double-buffered
// snapshot instead. The timed-action queue has its own mutex, always taken after `song_mutex`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bounded_mpmc_ring.h"
#include "song/song_records.h"
#include "tracks/timed_queue_action.h"
#include "tracks/track_session.h"

class AudioClip;
class IAudioConfig;
class ISessionEngine;
class Layer;
class Master;
class Metro;
class Scene;
struct SceneShapeRecord;
class MidiMapping;
class MidiServer;
class Track;
struct SongSettings;

// A process-wide counter; returns the incremented value (the first call returns 1).
uint64_t NextSongObjectSerial();

class Song : public TrackSession {
public:
    // The engine renders this Song and must outlive it; the Song builds its master bus and MIDI server
    // through it here and frees them in its destructor.
    explicit Song(ISessionEngine& engine);
    // Joins the save writer first; destroying the Song on that very thread is a resource deadlock and
    // ends the process.
    ~Song();

    Song(const Song&) = delete;
    Song& operator=(const Song&) = delete;

    // Empties the session for a new project; called with the core thread quiescent.
    void cleanup_song();

    // Publishes the current track list (non-null entries, in order); called with `song_mutex` held.
    void rebuild_audio_track_snapshot();

    void mark_modified() override;
    bool has_unsaved_changes() const;
    // Stores the count as given; both per-scene cycle lists get max(count, 0) entries, new ones -1.
    void set_num_scenes(int32_t count);
    int32_t get_q_random_layer_save_policy() const;
    int32_t get_q_random_layer_save_feedback_threshold_percent() const;

    // Scene state publication (the event the page follows for the current and pending row).
    void publish_scene_state_();
    void publish_scene_changed_(int32_t scene);
    uint64_t get_scene_state_generation() const { return scene_state_generation.load(); }
    bool get_pending_scene_launch(int32_t& scene, bool& chain_auto);

    // Returns every queued timed action to its pool; takes the queue mutex.
    void clear_timed_action_queue_();
    // Deletes every mapping; the generation rises once when any existed.
    void delete_all_midi_mappings_();
    void reset_midi_learn_state_();

    // Track lookups used by the clip pool and by settings (lock held by the caller or taken here).
    Track* find_track(int32_t track_id) override;

    // Clip pool (clip_pool.cpp).
    AudioClip* create_audio_clip(int32_t channels, int32_t clip_id) override;
    AudioClip* create_audio_clip_from_buffer(std::vector<float>&& samples, int32_t channels, int32_t length,
                                             int sample_rate, int32_t clip_id);
    AudioClip* import_AudioClip(const std::string& path, int32_t clip_id) override;
    // The same; `truncated` tells whether the file ended before its stated length, so that the clip
    // holds only the audio before the cut.
    AudioClip* import_AudioClip(const std::string& path, int32_t clip_id, bool& truncated);
    // The largest id in the pool plus 1 (0 for an empty pool); called with `song_mutex` held.
    int32_t suggest_new_audioclip_id();
    // First non-null clip with the id, or null; no lock (core thread, or the caller holds the lock).
    AudioClip* find_audio_clip(int32_t clip_id) const override;
    int32_t count_clip_references(const AudioClip* clip) const;
    std::vector<Layer*> where_is_clip_used(const AudioClip* clip) const;
    void purge_unused_audio_clips();
    // Empties the pool, waiting for each clip's users to let go before it is destroyed.
    void clear_audio_clip_pool();
    void set_song_path(const std::string& project_file_path);

    // Transport block.
    std::atomic<int32_t> bar{0};
    std::atomic<int32_t> beat{0};
    std::atomic<int32_t> eighth{0};
    std::atomic<double> phase{0.0};
    bool routeToPfl = true;
    int32_t bpmNoteMode = 0;
    int32_t bpmNoteRoot = 60;
    int32_t bpmNoteChannel = -1;
    double tempo_copy = 0.0;
    int32_t tempo_note_state = -1;
    std::string last_project_load_error;
    // The clips the last project load could not read whole (left out, or cut short), each as its name
    // and file, so that whoever asked for the load can say what is missing.
    std::vector<std::string> last_project_load_unreadable_clips;
    // The loaded project's master plug-in slot entries, as read, until the session evaluates them
    // itself; a save writes them back unchanged so nothing is lost.
    std::string kept_master_plugin_slots;

    // Session size and flags.
    int32_t TotalTracks = 0;
    int32_t TotalScenes = 12;
    std::string scoped_project_path;
    std::string scoped_project_path_previous;
    bool auto_track_naming = true;
    bool selectTrack = false;
    std::vector<std::string> SceneNames;

    // Scene-chain state.
    std::vector<std::string> sceneChainIds;
    bool sceneChainLoopEnabled = false;
    bool sceneChainRecordLoopEnabled = false;
    std::string sceneChainAutoMode = "SceneCycleBar";
    int32_t sceneChainCursor = 0;
    int32_t pendingChainStep = -1;
    int32_t pendingChainScene = -1;
    bool pendingChainDue = false;
    int32_t plannedChainScene = -1;
    int32_t plannedChainStep = -1;
    int32_t chainBarsRemaining = -1;
    int32_t chainBeatsRemaining = -1;
    bool plannedChainStopAtEnd = false;
    std::vector<int32_t> sceneChainCycleBarsReference;
    std::vector<int32_t> sceneChainCycleBeatsReference;

    // Scene-state publication: nothing is published while the suspension count is above 0.
    std::atomic<int32_t> scene_state_publish_suspension{0};
    std::atomic<uint64_t> scene_state_generation{0};

    // Scene-change timing records: produced by the scheduler, drained by the core thread.
    BoundedMpmcRing<SceneChangeTiming> timed_action_trace_ring{16};
    std::atomic<uint64_t> scene_change_seq{0};

    // Tracks and mappings.
    std::vector<Track*> prepared_tracks;   // owned: built and not yet adopted, or removed by a deletion
    std::vector<MidiMapping*> midi_map;    // owned
    std::mutex timed_queue_mutex;
    std::vector<TimedQueueAction*> timed_queue;

    // MIDI-learn capture. The core thread writes the captured fields before it sets `learn_captured`;
    // the user-interface thread takes the flag (and `learn_cancelled`) by exchange before reading them.
    MidiMapping* pending_learned_mapping = nullptr;  // owned
    uint64_t learn_request_context = 0;              // the running capture's id
    std::atomic<bool> learn_captured{false};
    std::atomic<bool> learn_cancelled{false};
    int32_t learn_captured_status = 0;
    int32_t learn_captured_data1 = -1;
    int32_t learn_captured_channel = -1;

    Track* selected_track = nullptr;

    // File names and paths.
    std::string audio_midi_settings_path;
    std::string preferences_file_name = "SettingsPreferences.xml";
    std::string midi_map_file_name = "MidiMapping.xml";
    std::string project_file_path;
    std::string song_folder;
    std::string project_file_name;
    std::string SongName = "demo-testing";
    std::string audio_folder_path;
    std::string audio_folder_name;

    // Position and audio.
    int32_t currentScene = 0;
    int32_t sample_rate = 44100;

    bool learn_capture_armed = false;

    double session_tempo = 120.0;
    // The tempo that "reset tempo" returns to.
    double original_song_speed = 120.0;

    // MIDI input rings.
    BoundedMpmcRing<MidiInputRecord> midi_mapping_input_ring{256};
    BoundedMpmcRing<MidiPedalMessage> midi_pedal_ring{256};
    std::atomic<bool> pedal_subscribed{false};
    std::atomic<uint64_t> midi_inputs_pushed{0};
    std::atomic<uint64_t> midi_inputs_taken{0};

    // Gesture slots.
    std::array<GestureSlot, 32> gesture_slots{};
    uint64_t double_press_window_us = 280000;
    uint64_t hold_threshold_us = 600000;

    // MIDI map state.
    std::atomic<uint64_t> midi_map_generation{1};
    uint64_t last_seen_input_failed_pushes = 0;
    TwoStepCcLearn cc_learn;
    std::atomic<uint64_t> midi_press_counter{0};

    // Save state.
    bool dirty = false;
    bool view_dirty = false;
    std::atomic<uint64_t> modification_counter{0};
    uint64_t saved_modification_count = 0;
    bool save_in_progress = false;
    bool manual_save_running = false;
    std::shared_ptr<void> pending_async_save;
    std::thread save_writer_thread;

    // Swing and options.
    std::atomic<int32_t> current_scene_mirror{0};
    int32_t QRandomLayerSavePolicy = 0;
    int32_t QRandomLayerSaveFeedbackThresholdPercent = 100;

    // Session reset and project entry (session_reset.cpp). UI thread, with the core thread stopped.
    // A negative count takes the preference; an empty path builds a fresh session.
    bool new_project(int32_t track_count, int32_t scene_count, const std::string& path);
    // A new session built from the template project at `path`. The session is untitled, as a fresh
    // one is: its first save asks for a place and its recordings go where an untitled session's go,
    // so that nothing done in it writes into the template.
    bool new_project_from_template(const std::string& path);

    // Session structure and settings (session_structure.cpp). Core thread; the structural operations
    // hold `song_mutex` throughout.
    void move_track(int32_t from_index, int32_t to_index);
    void move_scene(int32_t from_row, int32_t to_row);
    void set_scene_name(int32_t row, const std::string& name);
    void purge_prepared_tracks();
    void set_selected_track(Track* track);
    void refresh_song_settings();
    // Publishes the record as the preferences snapshot and lets the session take it over
    // (`refresh_song_settings`). The loader's last step; the core thread must not be rendering.
    void update_song_settings(const SongSettings& settings);
    void propagate_track_context();
    void apply_audio_settings_to_tracks(unsigned frames_per_buffer);
    void resize_all_track_buffers_if_ready();
    void set_q_random_layer_save_policy(int32_t policy);
    void set_q_random_layer_save_feedback_threshold_percent(int32_t percent);

    // Undo restoration (undo_restore.cpp). Core thread. Each takes ownership of what it restores.
    bool restore_deleted_scene(SceneShapeRecord& snapshot);
    bool restore_scene_row(SceneShapeRecord& snapshot);
    void restore_deleted_track(Track* track, int32_t position, std::vector<MidiMapping*>* mappings);

    // MIDI input to mappings (midi_input_path.cpp). Core thread inside the block render: no lock, no
    // allocation, except the learn capture reset (page request) and the pedal pop (event pump).
    void push_midi_mapping_input(const MidiInputRecord& record);
    // The Song's side of the engine's MIDI input loop for one message: pedal ring, learn capture,
    // two-step learn, then the mapping input ring. `time_us` is the message's engine time.
    void record_midi_mapping_input(int32_t device, bool device_enabled_for_mapping, uint8_t status,
                                   uint8_t data1, uint8_t data2, uint64_t time_us);
    // Drains the input ring into gestures; `now_us` is the engine's current time in microseconds.
    void process_midi_mapping_input(uint64_t now_us);
    void tick_midi_mapping_repeats(int64_t now_ns);
    void record_learned_cc_value(int32_t controller, int32_t channel, int32_t value);
    void capture_midi_learn_message(int32_t status, int32_t data1, int32_t channel);
    void reset_midi_capture_state();
    uint64_t gesture_slots_generation = 0;
    bool gesture_slots_initialised = false;
    uint64_t gesture_dropped_messages = 0;

    // Global continuous overdub (global_overdub.cpp). UI thread; queues commands for the core thread.
    bool toggle_global_continuous_overdub();

    // Quantised scheduler (scheduler.cpp). Core thread; the bar handler runs inside the block renderer.
    // Appends under the queue mutex (the queue owns the action from then on).
    void append_timed_action_(TimedQueueAction* action) override;
    // Removes and frees the queued actions of the track whose kind bit (1 << kind) is in the mask and,
    // with a scene of 0 or more, whose scene matches; the rest keep their order.
    void withdraw_timed_actions_(int32_t track_id, uint32_t kind_mask, int32_t scene_id) override;
    void on_bar_boundary() override;
    void process_queued_actions_now();
    void queue_timed_action();
    void process_timed_queue_actions_(std::vector<TimedQueueAction*>& batch);

    // Scene launch (scene_launch.cpp).
    bool launch_scene(int32_t scene, bool scene_chain_auto, bool apply_record_preferences);
    void play_scene(int32_t scene, bool scene_chain_auto);
    void signal_scene_state_changed() { publish_scene_state_(); }
    // The SceneChange action at the boundary: every track moves to the row; fills the timing record.
    void run_scene_change_(int32_t scene, SceneChangeTiming& timing);

    // Track list (track_list.cpp).
    Track* add_track(int32_t track_id, int32_t unused, int32_t quantize_mode, bool prepare_audio);
    Track* create_track_object(int32_t track_id, int32_t quantize_mode, bool prepare_audio);
    void adopt_prepared_track(Track* track, int32_t track_id);
    void add_prepared_track(Track* track);
    bool take_prepared_track(Track* track);
    void insert_track_at(Track* track, int32_t position, bool select_when_first);
    void delete_track(Track* track, int32_t unused, std::vector<MidiMapping*>* removed_mappings = nullptr);
    void for_each_track(const std::function<void(Track*)>& callback);
    Track* get_selected_track();
    Track* scan_selected_track();
    int32_t get_selected_track_id();
    bool is_any_track_recording() const;
    void select_first_track();

    // Scene rows (scene_rows.cpp).
    std::string get_scene_name(int32_t row);
    bool delete_scene(int32_t row, SceneShapeRecord& snapshot);
    bool clear_scene_row(int32_t row, SceneShapeRecord& snapshot);
    void copy_scene_contents(int32_t source_row, int32_t target_row);
    void clear_scene_snapshot(SceneShapeRecord& snapshot);
    Layer* create_layer_copy(Layer* source, Scene* cell, bool publish);
    // The material and settings of `source` copied into `layer`, a slot of `cell` already taken into
    // use; the copy gets a new id, the name "Layer_" + id, and plays.
    void copy_layer_into_slot(Layer* source, Layer* layer, Scene* cell);
    int32_t suggest_layer_name(Scene* cell, bool name_it, Layer* layer);
    Scene* find_scene(int32_t track_id, int32_t row);
    Layer* find_layer(int32_t track_id, int32_t row, int32_t layer_id);
    static void begin_scene_state_publish_suspension(Song** slot, Song* song);
    static void end_scene_state_publish_suspension(Song** slot);

    // Scene chains (scene_chains.cpp); every member but the plain flag reads takes `song_mutex`.
    void set_scene_chain_ids(const std::vector<std::string>& ids);
    void set_scene_chain_enabled(bool enabled);
    void set_scene_chain_auto_enabled(bool enabled);
    void set_scene_chain_auto_mode(const std::string& mode);
    void set_scene_chain_cursor(int32_t cursor);
    void set_scene_chain_paused(bool paused);
    void set_scene_chain_loop_enabled(bool enabled);
    void set_scene_chain_record_loop_enabled(bool enabled);
    void set_scene_chain_state(bool enabled, bool auto_enabled, bool loop, bool record_loop,
                               const std::string& mode, int32_t cursor);
    void rewind_scene_chain(bool publish);
    void clear_scene_chain();
    void clear_pending_scene_chain_step();
    void set_pending_scene_chain_step(int32_t step, int32_t scene);
    // Records the step and scene a chain fire is launching (both -1 for an invalid pair) and clears its
    // pending byte, so the scene change takes that step as the active one.
    void set_scene_chain_launch_step(int32_t step, int32_t scene);
    void clear_pending_scene_chain_advance_();
    int32_t resync_scene_chain_cursor(int32_t scene);
    int32_t sync_scene_chain_to_scene(int32_t scene);
    void reset_scene_chain_cycle_references();
    void get_scene_cycle_length(int32_t scene, int32_t& bars, int32_t& beats);
    void renumber_scene_chain_after_row_delete(int32_t deleted_row, int32_t rows_before);
    void renumber_scene_chain_after_row_move(int32_t from_row, int32_t to_row);
    std::vector<std::string> get_scene_chain_ids();
    int32_t get_scene_chain_cursor();
    int32_t get_scene_chain_active_step();
    int32_t get_scene_chain_step_scene(int32_t step);
    std::string get_scene_chain_auto_mode();
    int32_t get_planned_chain_scene();
    bool is_scene_chain_enabled() const { return sceneChainEnabled; }
    bool is_scene_chain_auto_enabled() const { return sceneChainAutoEnabled; }
    bool is_scene_chain_paused() const { return sceneChainPaused; }
    bool is_scene_chain_loop_enabled() const { return sceneChainLoopEnabled; }
    bool is_scene_chain_record_loop_enabled() const { return sceneChainRecordLoopEnabled; }
    bool plan_next_scene_chain_step(int32_t from_step, int32_t current_scene);
    void process_scene_chain_same_scene_boundary_(int32_t scene, int32_t due_step);
    void stop_tracks_waiting_for_stop();
    void clamp_scene_chain_cursor_();
    int32_t sync_scene_chain_cursor_(int32_t scene, bool reset_steps);

    // Tempo and swing (tempo_swing.cpp).
    double get_bpm() const override;
    std::shared_ptr<TrackSession> rendered_session() const override;
    void set_bpm(double bpm);
    void sync_tempo_copy_from_metro();
    bool check_if_is_master(Layer* layer, bool external, int32_t policy) override;
    void set_global_midi_swing_ratio(float ratio);
    void set_global_midi_swing_resolution(int32_t resolution);
    float get_global_midi_swing() const;
    void set_global_midi_swing(float amount);

    // Song transport (song_transport.cpp).
    void start_playback(bool launched_now);
    void stop_playback();
    void stop_playback_and_reset();
    void mark_tracks_to_resume_source_scene();
    void send_all_notes_off_all_tracks();
    void rewind_transport(bool publish);

    // Bar-handler working storage: the batch swapped out of the queue at a boundary and the actions
    // set aside by the beat handler, both reserved so an ordinary bar allocates nothing.
    std::vector<TimedQueueAction*> bar_batch_;
    std::vector<TimedQueueAction*> set_aside_batch_;

private:
    void delete_all_tracks_();
};

// Scene ids: "sc" + the one-based row number. Empty for a negative row.
std::string MakeSceneId(int32_t row);
// True when the text is a valid id for that many rows; writes the canonical form ("sc007" -> "sc7").
bool NormalizeSceneId(const std::string& text, int32_t row_count, std::string& canonical);
// The zero-based row of a valid id, else -1.
int32_t SceneIndexFromId(const std::string& text, int32_t row_count);
// Rewinds and deactivates every used, not recording layer of the cell; the counted form says how many.
void ClearTrackCellTriggers(Scene* cell);
int32_t ClearTrackCellTriggersCounted(Scene* cell);

// Queues all-notes-off and all-sound-off on the 16 channels of the engine's MIDI server; messages that
// do not fit are skipped.
void QueueMidiPanicAllChannels(ISessionEngine& engine, MidiServer* server);

// Clip pool free functions; each accepts a missing Song or clip and then does nothing.
AudioClip* ImportAudioClipFromPath(Song* song, const std::string& path);
std::vector<AudioClip*> GetAudioClipPoolSnapshot(const Song* song);
int32_t CountAudioClipUses(const Song* song, const AudioClip* clip);
// Removes and destroys a clip that nothing references and nobody uses; false otherwise.
bool TryRemoveUnusedAudioClip(Song* song, AudioClip* clip);
