// Session reset and project entry: `Song::new_project` empties the Song and builds a fresh session
// from the preferences or loads a project file into it, with the core thread stopped and the audio
// stream paused; the default audio service is the engine's. UI thread.
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>

#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "song/session_services.h"
#include "song/session_structure.h"
#include "song/song.h"
#include "tracks/layer.h"
#include "tracks/scene.h"
#include "tracks/session_engine.h"
#include "tracks/track.h"

namespace {

// Replaces a Song's contents in one long sequence that either refuses the request before touching
// the session or tears the session down and rebuilds it. Two scope guards hold back scene
// publication and the core thread meanwhile, and are released by hand just before the final
// publish. Loading and fresh building part ways to create the tracks, then share the steps for
// return tracks, current scene, selection and audio restart. The services are copied from
// g_services under its mutex at the start, so replacing them does not affect a reset under way.
std::mutex g_services_mutex;
NewProjectServices g_services;

// Keeps intermediate scene states from reaching the page for as long as the reset runs, whichever
// way it ends.
class ScenePublicationSuspension {
public:
    explicit ScenePublicationSuspension(Song& song) : song_(song) {
        song_.scene_state_publish_suspension.fetch_add(1);
    }
    ~ScenePublicationSuspension() { end(); }
    ScenePublicationSuspension(const ScenePublicationSuspension&) = delete;
    ScenePublicationSuspension& operator=(const ScenePublicationSuspension&) = delete;

    void end() {
        // end() is called by hand and again by the destructor; without the flag the count would
        // drop twice and cancel another holder's suspension.
        if (ended_) return;
        ended_ = true;
        song_.scene_state_publish_suspension.fetch_sub(1);
    }

private:
    Song& song_;
    bool ended_ = false;
};

// Stops the core thread when it runs and starts it again on every way out of the reset.
class CoreThreadPause {
public:
    explicit CoreThreadPause(INewProjectEngine* engine) : engine_(engine) {
        if (engine_ != nullptr && engine_->isRunning()) {
            engine_->stop();
            stopped_ = true;
        }
    }
    ~CoreThreadPause() { resume(); }
    CoreThreadPause(const CoreThreadPause&) = delete;
    CoreThreadPause& operator=(const CoreThreadPause&) = delete;

    void resume() {
        // stopped_ is set only with a non-null engine, so it guards the pointer too. Clearing it
        // before the call makes the destructor do nothing after an explicit resume().
        if (!stopped_) return;
        stopped_ = false;
        engine_->resumePreservingDeferredState();
    }
    bool was_running() const { return was_running_; }

private:
    INewProjectEngine* engine_;
    bool stopped_ = false;
    // Initialised before the constructor body, so it holds the state from before stop(). It reads
    // engine_, which must therefore stay declared above it.
    bool was_running_ = engine_ != nullptr && engine_->isRunning();
};

void LogDrain(const char* phase, std::pair<uint64_t, uint64_t> drained, int level) {
    QV_LOG(level) << "[DIAG] SessionResetDrain phase=" << phase << " commands=" << drained.first
                  << " events=" << drained.second << std::endl;
}

void ClearProjectPath(Song& song) {
    song.project_file_path.clear();
    song.song_folder.clear();
    song.project_file_name.clear();
    song.SongName.clear();
    song.audio_folder_path.clear();
    song.audio_folder_name.clear();
    song.scoped_project_path.clear();
}

void MarkSaved(Song& song) {
    song.saved_modification_count = song.modification_counter.load(std::memory_order_acquire);
    song.dirty = false;
    song.view_dirty = false;
}

// The configuration and ready flag are set before onAudioReady(), so the callback can rely on
// both. The track must not be null.
void PrepareTrack(Track* track, IAudioConfig* config, INewProjectAudio& audio) {
    track->audio_config = config;
    track->ready.store(true);
    audio.setHasSelectedDevice(true);
    track->onAudioReady();
}

std::string ReturnName(int number) { return "Return FX" + std::to_string(number); }

// Fresh-session layout: per-track types (0 audio, 1 MIDI, 2 record/monitor).
std::vector<int32_t> FreshTrackTypes(const SongSettings& prefs, int32_t track_count) {
    // In initSongMode 2 an explicit type list wins over the three counts, and the counts over
    // track_count. Counts of 3, 2 and 1 give 0, 0, 0, 1, 1, 2; no list and zero counts give
    // track_count audio tracks, as do the other modes.
    std::vector<int32_t> types;
    int32_t audio = track_count;
    int32_t midi = 0;
    int32_t rm = 0;
    if (prefs.initSongMode == 2) {
        types = prefs.customTrackTypes;
        audio = std::max(prefs.customAudioTrackCount, 0);
        midi = std::max(prefs.customMidiTrackCount, 0);
        rm = std::max(prefs.customRmTrackCount, 0);
    }
    if (types.size() > static_cast<size_t>(kMaxSessionTracks))
        types.resize(static_cast<size_t>(kMaxSessionTracks));
    if (!types.empty()) {
        audio = midi = rm = 0;
        for (int32_t& type : types) {
            // Out-of-range entries are pulled to the nearest type rather than dropped, so each
            // keeps its track position: {0, 5, -1} becomes {0, 2, 0}.
            type = std::clamp(type, 0, 2);
            (type == 0 ? audio : type == 1 ? midi : rm) += 1;
        }
        return types;
    }
    if (audio == 0 && midi == 0 && rm == 0) audio = track_count;
    // Summed in 64 bits because three large preference values could overflow 32. Beyond the limit
    // the end of the sequence is cut, so record/monitor tracks are lost first, then MIDI.
    const int64_t sum = static_cast<int64_t>(audio) + midi + rm;
    const int32_t total = static_cast<int32_t>(std::min<int64_t>(kMaxSessionTracks, sum));
    if (total <= 0) return types;
    types.reserve(static_cast<size_t>(total));
    for (int32_t i = 0; i < total; ++i) types.push_back(i < audio ? 0 : i < audio + midi ? 1 : 2);
    return types;
}

}  // namespace

void SetNewProjectServices(const NewProjectServices& services) {
    std::lock_guard<std::mutex> lock(g_services_mutex);
    g_services = services;
}

// The copy still shares its pointers, so the loader, engine and audio objects must outlive a reset
// that uses them.
NewProjectServices GetNewProjectServices() {
    std::lock_guard<std::mutex> lock(g_services_mutex);
    return g_services;
}

// An empty path builds a fresh session, where a negative count means the preference; loading
// ignores both counts. A false return has two meanings: a preflight refusal leaves the old session
// in place, a later failure leaves an emptied one. The reason is in last_project_load_error.
bool Song::new_project(int32_t track_count, int32_t scene_count, const std::string& path) {
    const NewProjectServices services = GetNewProjectServices();
    INewProjectAudio& audio = services.audio != nullptr ? *services.audio : *engine_.new_project_audio();
    const bool loading = !path.empty();

    // 1. Nothing is changed before the file has passed its preflight.
    last_project_load_error.clear();
    last_project_load_unreadable_clips.clear();
    if (loading) {
        std::string error;
        // The null test comes first and a missing loader returns below, so the load step can use
        // services.loader without testing it again.
        const bool accepted = services.loader != nullptr && services.loader->preflight(path, error);
        if (!accepted) {
            if (services.loader == nullptr) error = "loaderUnavailable";
            last_project_load_error = error;
            QV_LOG(1) << "[DIAG] ProjectLoadRejected stage=preflight path=" << path << " error=" << error
                      << std::endl;
            return false;
        }
    }

    // 2. Both scopes end on every way out; the core thread restarts before publication resumes.
    ScenePublicationSuspension suspension(*this);
    CoreThreadPause core(services.engine);
    const bool core_was_running = core.was_running();

    // 3.
    LogDrain("pre-reset", DrainUiCommandRing(false), 1);

    // 4.
    const bool stream_open = audio.isStreamOpen();
    const bool stream_running = audio.isStreamRunning();
    QV_LOG(1) << "[DIAG] ProjectResetAudioPause begin streamOpen=" << stream_open
              << " streamRunning=" << stream_running << " global=" << audio.isEngineReady() << std::endl;
    // stream_open had to be read before this pause: step 21 uses it to choose between resuming the
    // stream and starting one.
    audio.pauseEngine();
    audio.markEngineNotReady();
    QV_LOG(1) << "[DIAG] ProjectResetAudioPause end streamOpen=" << audio.isStreamOpen()
              << " streamRunning=" << audio.isStreamRunning() << " global=" << audio.isEngineReady()
              << std::endl;

    // 5. and 6.
    stop_playback();
    audio.setSong(this);
    projectSessionGeneration = NextSongObjectSerial();
    cleanup_song();
    IAudioConfig* const config = audio.config();
    QV_LOG(3) << "[DBG] after cleanup: audioCfg_=" << static_cast<const void*>(config)
              << " FPB=" << (config != nullptr ? config->getFramesPerBuffer() : 0)
              << " connected=" << (config != nullptr) << std::endl;

    const SongSettings prefs = GetPreferencesSnapshot();
    int32_t tracks_wanted = 0;
    int32_t rows = 0;
    if (loading) {
        // 7.
        audio_config = config;
        bool loaded = false;
        // An exception must not leave this function, because audio is paused and marked not ready
        // and only the code below starts it again. It is turned into loaded = false and takes the
        // failure path.
        try {
            loaded = services.loader->load(*this, path);
        } catch (const std::exception& e) {
            QV_LOG(1) << "[DIAG] ProjectLoadException path=" << path << " what=" << e.what() << std::endl;
        } catch (...) {
            QV_LOG(1) << "[DIAG] ProjectLoadException path=" << path << std::endl;
        }
        int32_t loaded_regular = 0;
        for (const Track* track : tracks) {
            if (track != nullptr && !track->is_return_track()) ++loaded_regular;
        }
        // A file beyond the session bounds is refused whole: more regular tracks than the id range
        // below the return tracks holds, or more rows than memory is reserved for.
        if (loaded && (loaded_regular > kMaxSessionTracks || TotalScenes > kMaxSessionScenes)) {
            loaded = false;
            last_project_load_error = loaded_regular > kMaxSessionTracks ? "tooManyTracks" : "tooManyScenes";
        }
        if (!loaded) {
            QV_LOG(1) << "[DIAG] ProjectLoadFailed stage=after_session_reset path=" << path << std::endl;
            if (last_project_load_error.empty()) last_project_load_error = "loadFailed";
            // Whatever the loader got to build is dropped, and the session keeps no path, so a later
            // save asks for a new file instead of writing over the project that failed to load.
            cleanup_song();
            ClearProjectPath(*this);
            // This early return does not reach step 21, so it has to bring the audio back itself.
            audio.startAudio();
            resize_all_track_buffers_if_ready();
            // Released by hand because the destructors run only after the return;
            // publish_scene_state_() would otherwise run with publication still suspended.
            core.resume();
            suspension.end();
            publish_scene_state_();
            return false;
        }
        // 9.
        tracks_wanted = static_cast<int32_t>(tracks.size());
        // A file without rows takes the preference count, which may itself be 0; the current-scene
        // step allows for that.
        if (TotalScenes < 1) TotalScenes = std::clamp(prefs.totalScenes, 0, kMaxSessionScenes);
        rows = TotalScenes;
    } else {
        // 8.
        ClearProjectPath(*this);
        audio_config = config;
        set_global_midi_swing_ratio(prefs.defaultGlobalMidiSwingRatio);
        set_global_midi_swing_resolution(prefs.defaultGlobalMidiSwingResolution);
        set_q_random_layer_save_policy(prefs.qRandomLayerSavePolicy);
        set_q_random_layer_save_feedback_threshold_percent(prefs.qRandomLayerSaveFeedbackThresholdPercent);
        // Zero is a real request for no tracks, while a negative count asks for the preference:
        // with totalTracks at 8 and within the limit, -1 gives 8 and 0 gives 0.
        tracks_wanted = std::clamp(track_count < 0 ? prefs.totalTracks : track_count, 0, kMaxSessionTracks);
        rows = std::clamp(scene_count < 0 ? prefs.totalScenes : scene_count, 0, kMaxSessionScenes);
    }

    // 10.
    TotalTracks = tracks_wanted;
    set_num_scenes(rows);
    if (!loading) reset_scene_chain_cycle_references();
    FitSceneNamesToRows(*this);

    if (!loading) {
        // 11. and 12.
        const std::vector<int32_t> types = FreshTrackTypes(prefs, tracks_wanted);
        // A custom layout may differ from the number asked for, so the total follows it: 8 wanted
        // and 5 types listed give 5.
        if (!types.empty()) TotalTracks = static_cast<int32_t>(types.size());
        const int32_t first_mode = prefs.quantize_modes.empty() ? 0 : prefs.quantize_modes.front();
        for (int32_t i = 0; i < static_cast<int32_t>(types.size()); ++i) {
            // Tracks past the end of the list take its first entry: modes {2, 0} with four tracks
            // give 2, 0, 2, 2. An empty list gives 0.
            const int32_t mode = i < static_cast<int32_t>(prefs.quantize_modes.size())
                                     ? prefs.quantize_modes[static_cast<size_t>(i)]
                                     : first_mode;
            Track* track = add_track(i, 0, mode, false);
            if (track == nullptr) continue;
            const int32_t type = types[static_cast<size_t>(i)];
            if (type != 2) track->set_monitor_style(std::clamp(prefs.defaultTrackMonitorStyle, 0, 2));
            if (type == 1) {
                track->set_content_type(kTrackMidi);
                track->set_midi_output_mode(prefs.defaultTrackMidiOutputMode);
                for (Scene* cell : track->scenes) {
                    if (cell == nullptr) continue;
                    for (Layer* layer : cell->layers) {
                        if (layer == nullptr) continue;
                        layer->Id = -1;
                        layer->active = 0;
                        layer->recording = 0;
                    }
                }
            } else if (type == 2) {
                track->set_is_record_monitor(true);
            }
            track->audio_config = config;
            track->ready.store(true);
            audio.raiseTrackChange();
        }
    } else {
        // 13.
        for (Track* track : tracks) {
            if (track == nullptr) continue;
            track->audio_config = config;
            track->ready.store(true);
        }
        audio.setHasSelectedDevice(true);
    }

    // 14.
    for (Track* track : tracks) {
        // Both branches have already given their tracks a configuration and the ready flag, so no
        // onAudioReady() call meets a neighbour that lacks them.
        if (track != nullptr) PrepareTrack(track, config, audio);
    }

    // 15.
    int32_t returns = 0;
    for (Track* track : tracks) {
        if (track == nullptr || !track->is_return_track()) continue;
        ++returns;
        // Ids follow list order, whatever the file gave: the first return track becomes 1000, the
        // second 1001.
        track->id = 999 + returns;
        track->set_content_type(kTrackReturnFx);
        bool has_output = false;
        {
            std::lock_guard<std::mutex> lock(track->channel_mutex);
            has_output = !track->output_channels.empty();
        }
        // Routing that came with the track is kept; master is the default only when it has neither
        // a target nor an output channel.
        if (track->get_output_target().empty() && !has_output) track->set_output_target("master");
        track->set_inChs({0});
        track->set_name(ReturnName(returns));
        track->reset_meters();
        PrepareTrack(track, config, audio);
    }
    // Tops the session up to four. A file with two return tracks keeps them as 1000 and 1001 and
    // gains 1002 and 1003; one with more than four keeps them and gains none.
    while (returns < 4) {
        ++returns;
        Track* track = add_track(999 + returns, 0, 0, false);
        if (track == nullptr) break;
        track->set_content_type(kTrackReturnFx);
        track->set_output_target("master");
        track->set_inChs({0});
        track->set_name(ReturnName(returns));
        track->reset_meters();
        PrepareTrack(track, config, audio);
    }

    // 16. and 17.
    if (!loading) currentScene = 0;
    // std::clamp needs a lower bound no higher than the upper, and with no rows TotalScenes - 1 is
    // -1, so fewer than two rows are settled as 0 first. With 8 rows, a stored 12 becomes 7.
    currentScene = TotalScenes < 2 ? 0 : std::clamp(currentScene, 0, TotalScenes - 1);
    current_scene_mirror.store(currentScene);
    for (Track* track : tracks) {
        if (track == nullptr) continue;
        const int32_t last = std::max(static_cast<int32_t>(track->scenes.size()) - 1, 0);
        // Loaded tracks that are locked or resume their source scene may stand apart from the
        // song's scene; the rest follow it. Either way the track's own cell count bounds the
        // value, with 0 for a track without cells.
        const bool keeps_own = loading && (track->play_lock || track->resume_source_scene_on_play);
        track->current_scene = std::clamp(keeps_own ? track->current_scene : currentScene, 0, last);
    }

    // 18.
    resync_scene_chain_cursor(currentScene);
    propagate_track_context();
    for (Track* track : tracks) {
        if (track != nullptr) track->reset_meters();
    }
    if (ISongMaster* calls = SongMasterCalls(engine_, master)) calls->reset_meters();

    // 19. and 20.
    Track* first_regular = nullptr;
    for (Track* track : tracks) {
        if (track != nullptr && !track->is_return_track()) {
            first_regular = track;
            break;
        }
    }
    if (!loading && first_regular == nullptr) {
        SelectListedTrack(*this, nullptr, false);
        set_selected_track(nullptr);
    }
    int32_t selected_id = -1;
    bool selected_any = false;
    // An existing selection is preferred, then the first regular track; a loaded session without
    // regular tracks falls back to the first in the list. The id is only stored here, because its
    // command has to wait for the drain in step 23.
    if (prefs.selectTrack || prefs.armBehavior == 2) {
        Track* choice = selected_track;
        if (choice == nullptr) choice = first_regular;
        if (choice == nullptr && loading && !tracks.empty()) choice = tracks.front();
        if (choice != nullptr) {
            SelectListedTrack(*this, choice, true);
            selected_id = choice->id;
            selected_any = true;
        }
    }

    // 21.
    if (stream_open && audio.isStreamOpen()) {
        QV_LOG(1) << "[DIAG] ProjectResetAudioReuse begin streamRunning=" << audio.isStreamRunning()
                  << std::endl;
        audio.resumeEngine();
        // resumeEngine() is not asked for a result, so readiness is tested instead; a stream that
        // did not come back is closed and started anew.
        if (!audio.isEngineReady()) {
            QV_LOG(1) << "[DIAG] ProjectResetAudioReuse failed; reopening stream" << std::endl;
            audio.stopAndCloseStream();
            audio.startAudio();
        }
        QV_LOG(1) << "[DIAG] ProjectResetAudioReuse end streamOpen=" << audio.isStreamOpen()
                  << " ready=" << audio.isEngineReady() << std::endl;
    } else {
        QV_LOG(1) << "[DIAG] ProjectResetAudioStart begin streamOpen=" << audio.isStreamOpen() << std::endl;
        audio.startAudio();
        QV_LOG(1) << "[DIAG] ProjectResetAudioStart end streamOpen=" << audio.isStreamOpen() << std::endl;
    }

    // 22.
    if (services.engine != nullptr) {
        // Armed before core.resume(), so a restarted thread finds the gate in place. A load always
        // arms it, a fresh session only when no core thread was running before the reset.
        if (loading) {
            services.engine->armDeferredAudioGate(false);
            QV_LOG(2) << "[DIAG] DeferredProjectRestoreAudioGate armed=1" << std::endl;
        } else if (!core_was_running) {
            services.engine->armDeferredAudioGate(true);
            QV_LOG(2) << "[DIAG] DeferredStartupAudioGate armed=1" << std::endl;
        }
    }

    // 23.
    resize_all_track_buffers_if_ready();
    QV_LOG(2) << "[DBG] global_audio_state=" << audio.isEngineReady() << std::endl;
    QV_LOG(2) << "[SONG] new_project done. tracks=" << tracks.size() << " scenes=" << TotalScenes
              << " FPB=" << (config != nullptr ? config->getFramesPerBuffer() : 0) << std::endl;
    // Commands gathered during the rebuild are drained before the selection is pushed; the other
    // way round, the drain would take the selection out as well.
    const std::pair<uint64_t, uint64_t> drained = DrainUiCommandRing(loading);
    if (drained.first != 0 || drained.second != 0) LogDrain("post-reset", drained, 2);
    if (selected_any) {
        UiCommand cmd;
        cmd.emplace<72>(ui_cmd::SelectTrackPayload{selected_id});
        if (!TryPushUiCommand(cmd)) {
            QV_LOG(3) << "[SONG] failed to queue initial TrackSelect after project load. trackId="
                      << selected_id << std::endl;
        }
    }

    // 24.
    core.resume();
    suspension.end();
    publish_scene_state_();
    // Comes last, so that modifications counted during the rebuild do not leave the new session
    // looking unsaved.
    MarkSaved(*this);
    return true;
}

bool Song::new_project_from_template(const std::string& path) {
    // On failure the paths are left alone: after a preflight refusal the earlier session is still
    // open and must keep its file.
    if (!new_project(-1, -1, path)) return false;
    // The clips and plug-in states were read from the template's files folder while loading; the
    // session keeps them in memory and a save writes them into its own files folder.
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    ClearProjectPath(*this);
    return true;
}
