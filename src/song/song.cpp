// The Song object: construction with its defaults, clean-up for a new project, teardown, the
// renderer's track snapshot, the transport stop with MIDI panic and the scene-state publication.
// Core thread, except construction and destruction (UI thread at start-up and shut-down) and
// clean-up (UI thread with the core thread stopped).
#include "song/song.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>

#include "foundation/logging.h"
#include "foundation/paths.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_runtime.h"
#include "persistence/settings/song_settings_file.h"
#include "song/midi_mapping.h"
#include "tracks/audio_clip.h"
#include "tracks/bar_line.h"
#include "tracks/metro.h"
#include "tracks/scene.h"
#include "tracks/session_engine.h"
#include "tracks/track.h"

uint64_t NextSongObjectSerial() {
    static std::atomic<uint64_t> serial{0};
    return serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

Song::Song(ISessionEngine& engine) : TrackSession(engine) {
    SetRuntimeTrackSessionLookup([]() -> TrackSession* { return GetRuntimeSong(); });
    // Members and rings take their defaults in their declarations.
    projectSessionGeneration = NextSongObjectSerial();
    SongName = "demo-testing";
    sample_rate = 44100;
    set_num_scenes(12);
    session_tempo = 120.0;
    transport_running.store(false);
    transport_run_state.store(0);

    audio_midi_settings_path = ResolveAppDataPath("SettingsAudioMidi.xml").string();
    preferences_file_name = "SettingsPreferences.xml";
    midi_map_file_name = "MidiMapping.xml";

    midi_server = engine_.create_midi_server(this);

    // Only the click keys are read here; the whole preferences file is loaded later at start-up.
    const SongSettings preferences = LoadSettingsPreferencesSnapshot();
    std::string click_message;
    const bool click_ready = engine_.PrepareActiveMetronomeClick(preferences, click_message);
    if (!click_ready || !click_message.empty()) {
        QV_LOG_AS(1, 1) << "[DIAG] MetronomeBootstrap status=" << (click_ready ? "warning" : "error")
                        << " message=" << click_message << std::endl;
    }

    metro = new Metro(this, 120.0, false);
    Metro::BarHandlers bar_handlers;
    bar_handlers.song_bar_boundary = [](TrackSession& song) {
        // The metronome runs this after the block that crossed the line, its position already past
        // the line by the block's frames at or past it. Rounded: the float bar length of a tempo whose
        // bar is whole frames may lie a hair above them, which must not cost a take its first frame.
        const double past = song.metro != nullptr ? static_cast<double>(song.metro->position_in_bar) : 0.0;
        RunBarHandlerPastLine(
            song, std::isfinite(past) && past > 0.0 ? static_cast<int32_t>(std::lround(past)) : 0);
    };
    bar_handlers.track_bar_trigger = [](Track& track) { track.bar_trigger(); };
    metro->set_bar_handlers(bar_handlers);
    bar_batch_.reserve(kTimedQueueActionPoolSize * 2);
    set_aside_batch_.reserve(kTimedQueueActionPoolSize * 2);
    timed_queue.reserve(kTimedQueueActionPoolSize * 2);

    scoped_project_path.clear();
    scoped_project_path_previous.clear();
    pending_async_save.reset();
    reset_midi_learn_state_();

    master = engine_.create_master(this);

    TotalTracks = 0;
    currentScene = 0;
    current_scene_mirror.store(0);
    master_clip_id = -1;
}

Song::~Song() {
    if (save_writer_thread.joinable()) {
        if (save_writer_thread.get_id() == std::this_thread::get_id()) {
            // Joining itself would deadlock and going on would free the Song under the running save;
            // the teardown cannot continue.
            std::fprintf(stderr, "Song destroyed on its own save writer thread: %s\n",
                         std::make_error_code(std::errc::resource_deadlock_would_occur).message().c_str());
            std::terminate();
        }
        save_writer_thread.join();
    }
    pending_async_save.reset();

    // Nothing the renderer may read is freed before the stream has stopped.
    engine_.audio_server()->stopStreamAndMarkNotReady();

    delete_all_tracks_();
    clear_audio_clip_pool();
    clear_timed_action_queue_();
    delete_all_midi_mappings_();
    reset_midi_learn_state_();

    engine_.delete_master(master);
    master = nullptr;
    engine_.delete_midi_server(midi_server);
    midi_server = nullptr;
    delete metro;
    metro = nullptr;

    // The server cannot hold this Song any more (its reference would have kept it alive); handing it
    // an empty Song must not take away another live session it renders.
    ISessionAudioServer* server = engine_.audio_server();
    if (!server->getSong()) server->setSong(nullptr);
}

void Song::delete_all_tracks_() {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    selected_track = nullptr;
    for (Track* track : tracks) delete track;
    tracks.clear();
    // Tracks parked by a deletion (kept for undo) or built ahead and never adopted are owned too.
    for (Track* track : prepared_tracks) delete track;
    prepared_tracks.clear();
    selected_track = nullptr;
    TotalTracks = 0;
    rebuild_audio_track_snapshot();
}

void Song::cleanup_song() {
    QV_LOG(3) << "[SONG] cleanup_song begin" << std::endl;
    cc_learn.state = 0;
    global_time_stretch = false;
    transport_running.store(false);
    set_transport_run_state(0);
    bar.store(0);
    beat.store(0);
    eighth.store(0);
    phase.store(0.0, std::memory_order_release);
    master_clip_id = -1;
    original_song_speed = 120.0;

    if (metro != nullptr) metro->stop_and_rewind();
    if (ISongMaster* calls = SongMasterCalls(engine_, master)) calls->reset();

    clear_timed_action_queue_();

    delete_all_tracks_();
    clear_audio_clip_pool();
    delete_all_midi_mappings_();
    reset_midi_learn_state_();

    {
        std::lock_guard<std::recursive_mutex> lock(song_mutex);
        SceneNames.clear();
    }
    // Through the chain's own setters, so that a paused chain, a planned step and its countdown go
    // with the steps; the page is sent the emptied chain once, not once per setter.
    Song* suspended = nullptr;
    begin_scene_state_publish_suspension(&suspended, this);
    clear_scene_chain();
    set_scene_chain_enabled(false);
    set_scene_chain_auto_enabled(false);
    set_scene_chain_loop_enabled(false);
    set_scene_chain_record_loop_enabled(false);
    set_scene_chain_auto_mode("SceneCycleBar");
    set_scene_chain_cursor(0);
    end_scene_state_publish_suspension(&suspended);
    publish_scene_state_();

    // A new session starts from the preferences, not from what the previous one left in the master,
    // the metronome and the Song's own settings copies.
    refresh_song_settings();

    QV_LOG(3) << "[SONG] cleanup_song end" << std::endl;
}

std::shared_ptr<TrackSession> Song::rendered_session() const { return engine_.audio_server()->getSong(); }

void Song::rebuild_audio_track_snapshot() {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    const uint8_t next =
        static_cast<uint8_t>((track_snapshot_index.load(std::memory_order_relaxed) + 1) & 1u);
    std::vector<Track*>& target = track_snapshot[next];
    target.clear();
    target.reserve(tracks.size());
    for (Track* track : tracks) {
        if (track != nullptr) target.push_back(track);
    }
    track_snapshot_index.store(next, std::memory_order_release);
}

void Song::mark_modified() {
    modification_counter.fetch_add(1, std::memory_order_acq_rel);
    dirty = true;
}

bool Song::has_unsaved_changes() const {
    return modification_counter.load(std::memory_order_acquire) != saved_modification_count;
}

void Song::set_num_scenes(int32_t count) {
    TotalScenes = count;
    const size_t rows = static_cast<size_t>(std::max(count, 0));
    sceneChainCycleBarsReference.resize(rows, -1);
    sceneChainCycleBeatsReference.resize(rows, -1);
}

int32_t Song::get_q_random_layer_save_policy() const { return std::clamp(QRandomLayerSavePolicy, 0, 2); }

int32_t Song::get_q_random_layer_save_feedback_threshold_percent() const {
    return std::clamp(QRandomLayerSaveFeedbackThresholdPercent, 0, 100);
}

void QueueMidiPanicAllChannels(ISessionEngine& engine, MidiServer* midi_server) {
    ISongMidiServer* const server = SongMidiServerCalls(engine, midi_server);
    if (server == nullptr) return;
    for (uint8_t channel = 0; channel < 16; ++channel) {
        const uint8_t status = static_cast<uint8_t>(0xB0 | channel);
        server->queueOutputMessage(status, 123, 0, 1);
        server->queueOutputMessage(status, 120, 0, 1);
    }
}

bool Song::get_pending_scene_launch(int32_t& scene, bool& chain_auto) {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    std::lock_guard<std::mutex> queue_lock(timed_queue_mutex);
    for (const TimedQueueAction* action : timed_queue) {
        if (action != nullptr && action->kind == SceneChange) {
            scene = action->sceneId;
            chain_auto = action->sceneChainAuto;
            return true;
        }
    }
    scene = -1;
    chain_auto = false;
    return false;
}

void Song::publish_scene_state_() {
    if (scene_state_publish_suspension.load() > 0) return;
    int32_t pending_scene = -1;
    bool pending_auto = false;
    const bool found = get_pending_scene_launch(pending_scene, pending_auto);
    SceneStateChanged state;
    state.currentSceneIndex = currentScene;
    state.pendingSceneIndex = found ? pending_scene : -1;
    state.hasPendingSceneLaunch = found;
    state.hasPendingSceneChange = found && pending_scene != currentScene;
    state.pendingSceneChainAuto = found && pending_auto;
    state.sceneRuntimeSerial = scene_state_generation.fetch_add(1) + 1;
    {
        std::lock_guard<std::recursive_mutex> lock(song_mutex);
        const bool inside =
            sceneChainActiveStep >= 0 && sceneChainActiveStep < static_cast<int32_t>(sceneChainIds.size());
        state.sceneChainActiveStep = inside ? sceneChainActiveStep : -1;
        state.sceneChainPaused = sceneChainPaused;
        state.sceneChainCursor = sceneChainCursor;
    }
    if (UiEventRing* ring = GetUiEventRing()) ring->try_push_alternative<29>(state);
}

void Song::clear_timed_action_queue_() {
    std::vector<TimedQueueAction*> taken;
    {
        std::lock_guard<std::mutex> queue_lock(timed_queue_mutex);
        taken.swap(timed_queue);
    }
    for (TimedQueueAction* action : taken) FreeTimedQueueAction(action);
}

void Song::delete_all_midi_mappings_() {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    const bool any = !midi_map.empty();
    for (MidiMapping* mapping : midi_map) delete mapping;
    midi_map.clear();
    if (any) midi_map_generation.fetch_add(1, std::memory_order_acq_rel);
}

void Song::reset_midi_learn_state_() {
    learn_capture_armed = false;
    learn_captured = false;
    learn_cancelled = false;
    learn_captured_status = 0;
    learn_captured_data1 = -1;
    learn_captured_channel = -1;
    learn_request_context = 0;
    delete pending_learned_mapping;
    pending_learned_mapping = nullptr;
}

Track* Song::find_track(int32_t track_id) {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    for (Track* track : tracks) {
        if (track != nullptr && track->id == track_id) return track;
    }
    return nullptr;
}
