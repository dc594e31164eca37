// The Song object: defaults, clamped getters, the scene count, the renderer snapshot, the rings,
// clean-up for a new project and destruction in order.
#include "song/song.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_server.h"
#include "audio/master.h"
#include "audio/midi_server.h"
#include "audio/session_engine_impl.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "plugins/fake_plugin.h"
#include "plugins/plugin_factory.h"
#include "song/midi_mapping.h"
#include "tracks/audio_clip.h"
#include "tracks/metro.h"
#include "tracks/session_engine.h"
#include "tracks/track.h"

namespace {

class UiBusScope {
public:
    UiBusScope() { CreateUiBusQueues(); }
    ~UiBusScope() { DestroyUiBusQueues(); }
};

// A track whose slot 0 holds a plug-in that reports its destruction.
Track* TrackWithWatchedPlugin(int id, std::function<void()> on_destroy) {
    Track* track = new Track(id, 1, 0);
    track->plugin_slots[0] = new PluginFactory();
    auto plugin = std::make_shared<FakePlugin>();
    plugin->on_destroy = std::move(on_destroy);
    track->plugin_slots[0]->exchangePlugin(std::move(plugin));
    return track;
}

// The process's engine, with a record of which calls reached it and of the objects it built.
class RecordingEngine final : public ISessionEngine {
public:
    ISessionAudioServer* audio_server() override { return note("audio_server")->audio_server(); }
    INewProjectAudio* new_project_audio() override { return note("new_project_audio")->new_project_audio(); }
    Master* create_master(Song* song) override {
        return created_master = note("create_master")->create_master(song);
    }
    void delete_master(Master* master) override {
        deleted_master = master;
        note("delete_master")->delete_master(master);
    }
    MidiServer* create_midi_server(Song* song) override {
        return created_midi_server = note("create_midi_server")->create_midi_server(song);
    }
    void delete_midi_server(MidiServer* server) override {
        deleted_midi_server = server;
        note("delete_midi_server")->delete_midi_server(server);
    }
    ISongMaster* master_calls(Master* master) override { return note("master_calls")->master_calls(master); }
    ISongMidiServer* midi_server_calls(MidiServer* server) override {
        return note("midi_server_calls")->midi_server_calls(server);
    }
    bool PrepareActiveMetronomeClick(const SongSettings& settings, std::string& error) override {
        return note("PrepareActiveMetronomeClick")->PrepareActiveMetronomeClick(settings, error);
    }
    bool TryGetPreparedMetronomeClick(std::vector<float>* samples, int* rate) override {
        return note("TryGetPreparedMetronomeClick")->TryGetPreparedMetronomeClick(samples, rate);
    }
    bool EnsurePortMidiInitialized() override {
        return note("EnsurePortMidiInitialized")->EnsurePortMidiInitialized();
    }
    std::shared_ptr<MidiPorts> ProcessMidiPorts() override {
        return note("ProcessMidiPorts")->ProcessMidiPorts();
    }

    bool called(const std::string& name) const {
        return std::find(calls.begin(), calls.end(), name) != calls.end();
    }

    std::vector<std::string> calls;
    Master* created_master = nullptr;
    Master* deleted_master = nullptr;
    MidiServer* created_midi_server = nullptr;
    MidiServer* deleted_midi_server = nullptr;

private:
    ISessionEngine* note(const char* name) {
        calls.emplace_back(name);
        return &ProcessSessionEngine();
    }
};

}  // namespace

TEST(SongConstruction, DefaultsOfANewSession) {
    Song song{ProcessSessionEngine()};
    EXPECT_EQ(song.TotalScenes, 12);
    EXPECT_EQ(song.TotalTracks, 0);
    EXPECT_EQ(song.SongName, "demo-testing");
    EXPECT_EQ(song.sample_rate, 44100);
    EXPECT_EQ(song.master_clip_id, -1);
    EXPECT_EQ(song.transportEpoch.load(), 1u);
    EXPECT_EQ(song.midi_map_generation.load(), 1u);
    EXPECT_FLOAT_EQ(song.GlobalMidiSwingRatio, 0.5f);
    EXPECT_EQ(song.GlobalMidiSwingResolution, 1);
    EXPECT_EQ(song.get_q_random_layer_save_policy(), 0);
    EXPECT_EQ(song.get_q_random_layer_save_feedback_threshold_percent(), 100);
    EXPECT_TRUE(song.get_audio_track_snapshot().empty());
    EXPECT_DOUBLE_EQ(song.session_tempo, 120.0);
    EXPECT_EQ(song.transport_run_state.load(), 0);
    EXPECT_FALSE(song.transport_running.load());
    EXPECT_EQ(song.sceneChainCycleBarsReference, std::vector<int32_t>(12, -1));
    EXPECT_EQ(song.sceneChainCycleBeatsReference, std::vector<int32_t>(12, -1));
    EXPECT_EQ(song.sceneChainAutoMode, "SceneCycleBar");
    EXPECT_EQ(song.sceneChainActiveStep, -1);
    EXPECT_EQ(song.preferences_file_name, "SettingsPreferences.xml");
    EXPECT_EQ(song.midi_map_file_name, "MidiMapping.xml");
    EXPECT_NE(song.audio_midi_settings_path.find("SettingsAudioMidi.xml"), std::string::npos);
    EXPECT_EQ(song.double_press_window_us, 280000u);
    EXPECT_EQ(song.hold_threshold_us, 600000u);
    EXPECT_EQ(song.learn_captured_data1, -1);
    EXPECT_EQ(song.learn_captured_channel, -1);
    EXPECT_EQ(song.cc_learn.state, 0);
    EXPECT_TRUE(song.routeToPfl);
    EXPECT_EQ(song.bpmNoteRoot, 60);
    EXPECT_EQ(song.bpmNoteChannel, -1);
    ASSERT_NE(song.master, nullptr);
    ASSERT_NE(song.midi_server, nullptr);
    ASSERT_NE(song.metro, nullptr);
    EXPECT_FALSE(song.has_unsaved_changes());
}

TEST(SongConstruction, TheSongAndItsTracksCallOnlyTheEngineItWasGiven) {
    RecordingEngine engine;
    {
        Song song{engine};
        EXPECT_EQ(&song.engine(), &engine);
        ASSERT_NE(engine.created_master, nullptr);
        ASSERT_NE(engine.created_midi_server, nullptr);
        EXPECT_EQ(song.master, engine.created_master);
        EXPECT_EQ(song.midi_server, engine.created_midi_server);
        EXPECT_TRUE(engine.called("PrepareActiveMetronomeClick"));
        EXPECT_TRUE(engine.called("TryGetPreparedMetronomeClick"));

        // A track reaches the MIDI server through its Song's engine.
        Track* track = new Track(3, 1, 0);
        track->song = &song;
        {
            std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
            song.tracks.push_back(track);
        }
        engine.calls.clear();
        track->send_all_notes_off();
        EXPECT_TRUE(engine.called("midi_server_calls"));
    }
    // The objects the engine built went back to it, and the stream was stopped through it.
    EXPECT_EQ(engine.deleted_master, engine.created_master);
    EXPECT_EQ(engine.deleted_midi_server, engine.created_midi_server);
    EXPECT_TRUE(engine.called("audio_server"));
}

TEST(SongConstruction, EachSessionTakesANewObjectSerial) {
    Song a{ProcessSessionEngine()};
    Song b{ProcessSessionEngine()};
    EXPECT_GT(a.projectSessionGeneration, 0u);
    EXPECT_GT(b.projectSessionGeneration, a.projectSessionGeneration);
    const uint64_t next = NextSongObjectSerial();
    EXPECT_EQ(NextSongObjectSerial(), next + 1);
}

TEST(SongGetters, QRandomPolicyAndThresholdAreClamped) {
    Song song{ProcessSessionEngine()};
    const std::pair<int32_t, int32_t> policies[] = {{7, 2}, {-3, 0}, {1, 1}};
    for (const auto& [stored, read] : policies) {
        song.QRandomLayerSavePolicy = stored;
        EXPECT_EQ(song.get_q_random_layer_save_policy(), read);
    }
    const std::pair<int32_t, int32_t> thresholds[] = {{250, 100}, {-1, 0}, {40, 40}};
    for (const auto& [stored, read] : thresholds) {
        song.QRandomLayerSaveFeedbackThresholdPercent = stored;
        EXPECT_EQ(song.get_q_random_layer_save_feedback_threshold_percent(), read);
    }
}

TEST(SongScenes, SceneCountResizesTheCycleLists) {
    Song song{ProcessSessionEngine()};
    const std::pair<int32_t, size_t> cases[] = {{0, 0}, {-4, 0}, {3, 3}, {5, 5}};
    for (const auto& [count, entries] : cases) {
        song.set_num_scenes(count);
        EXPECT_EQ(song.TotalScenes, count);
        EXPECT_EQ(song.sceneChainCycleBarsReference.size(), entries);
        EXPECT_EQ(song.sceneChainCycleBeatsReference.size(), entries);
    }
    song.set_num_scenes(12);
    song.sceneChainCycleBarsReference[0] = 4;
    song.set_num_scenes(3);
    EXPECT_EQ(song.sceneChainCycleBarsReference, std::vector<int32_t>({4, -1, -1}));
}

TEST(SongSnapshot, HoldsTheNonNullTracksInOrderAndFlipsBuffers) {
    Song song{ProcessSessionEngine()};
    Track* a = new Track(0, 0, 0);
    Track* b = new Track(1, 0, 0);
    {
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        song.tracks = {a, nullptr, b};
        song.rebuild_audio_track_snapshot();
    }
    const std::vector<Track*>& first = song.get_audio_track_snapshot();
    EXPECT_EQ(first, std::vector<Track*>({a, b}));
    {
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        song.tracks = {b, a};
        song.rebuild_audio_track_snapshot();
    }
    // The reader's previous buffer is untouched by one rebuild.
    EXPECT_EQ(first, std::vector<Track*>({a, b}));
    EXPECT_EQ(song.get_audio_track_snapshot(), std::vector<Track*>({b, a}));
}

TEST(SongRings, CapacitiesAndFailedPushes) {
    Song song{ProcessSessionEngine()};
    EXPECT_EQ(song.timed_action_trace_ring.capacity(), 16u);
    EXPECT_EQ(song.midi_mapping_input_ring.capacity(), 256u);
    EXPECT_EQ(song.midi_pedal_ring.capacity(), 256u);
    for (int i = 0; i < 17; ++i) {
        SceneChangeTiming record;
        record.seq = static_cast<uint64_t>(i);
        song.timed_action_trace_ring.try_push(record);
    }
    EXPECT_EQ(song.timed_action_trace_ring.failed_pushes(), 1u);
    SceneChangeTiming out;
    ASSERT_TRUE(song.timed_action_trace_ring.try_pop(out));
    EXPECT_EQ(out.seq, 0u);
    MidiPedalMessage pedal{0xB0, 64, 127};
    ASSERT_TRUE(song.midi_pedal_ring.try_push(pedal));
    MidiPedalMessage popped;
    ASSERT_TRUE(song.midi_pedal_ring.try_pop(popped));
    EXPECT_EQ(popped.data1, 64);
}

TEST(SongModification, CounterMakesTheSessionUnsaved) {
    Song song{ProcessSessionEngine()};
    song.mark_modified();
    EXPECT_TRUE(song.dirty);
    EXPECT_EQ(song.modification_counter.load(), 1u);
    EXPECT_TRUE(song.has_unsaved_changes());
    song.saved_modification_count = 1;
    EXPECT_FALSE(song.has_unsaved_changes());
}

TEST(MidiPanic, AllNotesAndSoundOffOnSixteenChannelsWithoutBlockingWhenFull) {
    MidiServer server(nullptr);
    QueueMidiPanicAllChannels(ProcessSessionEngine(), &server);
    ASSERT_EQ(server.queued_count(), 32u);
    MidiOutEntry entry;
    ASSERT_TRUE(server.takeOutputMessage(entry));
    EXPECT_EQ(entry.status, 0xB0);
    EXPECT_EQ(entry.data1, 123);
    ASSERT_TRUE(server.takeOutputMessage(entry));
    EXPECT_EQ(entry.data1, 120);

    MidiServer full(nullptr);
    while (full.queueOutputMessage(0x90, 1, 1, 1)) {
    }
    QueueMidiPanicAllChannels(ProcessSessionEngine(), &full);
    EXPECT_EQ(full.queued_count(), MidiServer::kOutputQueueSize - 1);
    QueueMidiPanicAllChannels(ProcessSessionEngine(), nullptr);
}

TEST(TimedActionPool, SixtyFourSlotsThenTheHeap) {
    const int taken_before = CountTakenTimedQueueActionSlots();
    std::vector<TimedQueueAction*> actions;
    for (int i = 0; i < kTimedQueueActionPoolSize + 3; ++i)
        actions.push_back(MakeTimedQueueAction(StartPlaying, i, 0));
    EXPECT_EQ(CountTakenTimedQueueActionSlots(), kTimedQueueActionPoolSize);
    EXPECT_EQ(actions.back()->trackId, kTimedQueueActionPoolSize + 2);
    for (TimedQueueAction* a : actions) FreeTimedQueueAction(a);
    EXPECT_EQ(CountTakenTimedQueueActionSlots(), taken_before);
    FreeTimedQueueAction(nullptr);
}

TEST(SongCleanup, EmptiesTheSessionAndRepublishesTheSceneState) {
    UiBusScope bus;
    Song song{ProcessSessionEngine()};
    bool parked_freed = false;
    song.tracks.push_back(new Track(0, 1, 0));
    song.prepared_tracks.push_back(TrackWithWatchedPlugin(1, [&] { parked_freed = true; }));
    song.TotalTracks = 1;
    song.selected_track = song.tracks[0];
    song.rebuild_audio_track_snapshot();
    song.create_audio_clip(2, -1);
    song.midi_map.push_back(new MidiMapping());
    song.pending_learned_mapping = new MidiMapping();
    song.learn_capture_armed = true;
    song.SceneNames = {"a", "b"};
    song.sceneChainIds = {"sc1"};
    song.sceneChainActiveStep = 0;
    song.sceneChainCursor = 3;
    song.sceneChainEnabled = true;
    song.sceneChainAutoMode = "SceneCycleBeat";
    song.master_clip_id = 0;
    song.global_time_stretch = true;
    song.transport_running = true;
    song.set_transport_run_state(1);
    song.bar = 5;
    {
        std::lock_guard<std::mutex> lock(song.timed_queue_mutex);
        song.timed_queue.push_back(MakeTimedQueueAction(SceneChange, 0, 2));
    }
    const int taken_before_cleanup = CountTakenTimedQueueActionSlots();

    song.cleanup_song();

    EXPECT_TRUE(song.tracks.empty());
    EXPECT_TRUE(song.prepared_tracks.empty());
    EXPECT_TRUE(parked_freed);
    EXPECT_EQ(song.selected_track, nullptr);
    EXPECT_TRUE(song.get_audio_track_snapshot().empty());
    EXPECT_TRUE(song.audio_clip_pool.empty());
    EXPECT_TRUE(song.midi_map.empty());
    EXPECT_EQ(song.midi_map_generation.load(), 2u);
    EXPECT_EQ(song.pending_learned_mapping, nullptr);
    EXPECT_FALSE(song.learn_capture_armed);
    EXPECT_TRUE(song.SceneNames.empty());
    EXPECT_TRUE(song.sceneChainIds.empty());
    EXPECT_FALSE(song.sceneChainEnabled);
    EXPECT_EQ(song.sceneChainCursor, 0);
    EXPECT_EQ(song.sceneChainAutoMode, "SceneCycleBar");
    EXPECT_EQ(song.master_clip_id, -1);
    EXPECT_FALSE(song.global_time_stretch);
    EXPECT_FALSE(song.transport_running.load());
    EXPECT_EQ(song.transport_run_state.load(), 0);
    EXPECT_EQ(song.bar.load(), 0);
    EXPECT_TRUE(song.timed_queue.empty());
    EXPECT_EQ(CountTakenTimedQueueActionSlots(), taken_before_cleanup - 1);

    UiEvent evt;
    ASSERT_TRUE(TryPopUiEvent(evt));
    const SceneStateChanged* state = evt.get_if<29>();
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(state->hasPendingSceneLaunch);
    EXPECT_EQ(state->sceneChainActiveStep, -1);
    EXPECT_EQ(state->sceneRuntimeSerial, song.get_scene_state_generation());
}

TEST(SongCleanup, AnEmptySessionKeepsItsMapGeneration) {
    UiBusScope bus;
    Song song{ProcessSessionEngine()};
    song.cleanup_song();
    song.cleanup_song();
    EXPECT_EQ(song.midi_map_generation.load(), 1u);
    EXPECT_EQ(song.get_scene_state_generation(), 2u);
}

// A new session starts from the preferences and from an idle chain, whatever the previous one left.
TEST(SongCleanup, TheNextSessionTakesThePreferencesAndAnIdleChain) {
    UiBusScope bus;
    Song song{ProcessSessionEngine()};
    SongSettings prefs;
    prefs.metronomeOn = true;
    prefs.metronomeRouteToPfl = false;
    prefs.masterLoCutEnabled = true;
    prefs.masterLoCutFreq = 200.0f;
    prefs.masterOutputChannels = {2, 3};
    prefs.masterReturnFx2 = 0.25f;
    PublishPreferencesSnapshot(prefs);
    song.metro->set_is_muted(true);
    song.routeToPfl = true;
    song.master->set_filter_param(4, 500.0f);
    {
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        song.sceneChainPaused = true;
        song.sceneChainLoopEnabled = true;
        song.plannedChainScene = 3;
        song.chainBarsRemaining = 2;
    }

    song.cleanup_song();

    EXPECT_FALSE(song.metro->is_muted);
    EXPECT_FALSE(song.routeToPfl);
    EXPECT_EQ(song.master->get_filter_param(0), 1.0f);
    EXPECT_EQ(song.master->get_filter_param(4), 200.0f);
    EXPECT_EQ(song.master->get_output_channels(), (std::vector<int32_t>{2, 3}));
    EXPECT_FLOAT_EQ(song.master->get_return_level(1), 0.25f);
    EXPECT_FALSE(song.sceneChainPaused);
    EXPECT_FALSE(song.sceneChainLoopEnabled);
    EXPECT_EQ(song.plannedChainScene, -1);
    EXPECT_EQ(song.chainBarsRemaining, -1);
    PublishPreferencesSnapshot(SongSettings{});
}

TEST(SceneStatePublication, ReportsAPendingLaunchAndIsSilentWhileSuspended) {
    UiBusScope bus;
    Song song{ProcessSessionEngine()};
    {
        std::lock_guard<std::mutex> lock(song.timed_queue_mutex);
        TimedQueueAction* launch = MakeTimedQueueAction(SceneChange, 0, 4);
        launch->sceneChainAuto = true;
        song.timed_queue.push_back(launch);
    }
    song.scene_state_publish_suspension = 1;
    song.publish_scene_state_();
    UiEvent evt;
    EXPECT_FALSE(TryPopUiEvent(evt));
    EXPECT_EQ(song.get_scene_state_generation(), 0u);

    song.scene_state_publish_suspension = 0;
    song.publish_scene_state_();
    ASSERT_TRUE(TryPopUiEvent(evt));
    const SceneStateChanged* state = evt.get_if<29>();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->pendingSceneIndex, 4);
    EXPECT_TRUE(state->hasPendingSceneLaunch);
    EXPECT_TRUE(state->hasPendingSceneChange);
    EXPECT_TRUE(state->pendingSceneChainAuto);
    EXPECT_EQ(state->sceneRuntimeSerial, 1u);
}

TEST(SongDestruction, StopsTheStreamThenFreesActiveAndParkedTracks) {
    AudioServer* server = AudioServer::instance();
    server->markEngineReady();
    std::vector<std::pair<int, bool>> freed;  // track id, engine ready at that moment
    {
        Song song{ProcessSessionEngine()};
        song.tracks.push_back(TrackWithWatchedPlugin(0, [&] {
            freed.push_back({0, server->isEngineReady()});
        }));
        song.prepared_tracks.push_back(TrackWithWatchedPlugin(7, [&] {
            freed.push_back({7, server->isEngineReady()});
        }));
        song.midi_map.push_back(new MidiMapping());
        song.create_audio_clip(1, -1);
        song.timed_queue.push_back(MakeTimedQueueAction(StopPlaying, 0, 0));
    }
    ASSERT_EQ(freed.size(), 2u);
    EXPECT_EQ(freed[0], std::make_pair(0, false));
    EXPECT_EQ(freed[1], std::make_pair(7, false));
    EXPECT_FALSE(server->isStreamOpen());
}

TEST(SongDestruction, DoesNotTakeAnotherSessionAwayFromTheServer) {
    auto live = std::make_shared<Song>(ProcessSessionEngine());
    AudioServer::instance()->setSong(live);
    { Song temporary{ProcessSessionEngine()}; }
    EXPECT_EQ(AudioServer::instance()->getSong(), live);
    AudioServer::instance()->setSong(nullptr);
}
