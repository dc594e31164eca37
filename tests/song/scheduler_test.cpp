// The track transport and the quantised scheduler driven by bar ticks: immediate and queued fire,
// record, stop, undo and redo; launches that start together at the next bar; the action pool; and a
// seeded model check of random launches and stops; the bar and beat handlers allocate nothing.
#include <algorithm>
#include <random>
#include <string>

#include "foundation/alloc_counter.h"
#include "foundation/text_helpers.h"
#include "song_test_fixture.h"
#include "tracks/layer_capture.h"

using SchedulerTest = SongFixture;

TEST_F(SchedulerTest, ImmediateModeStartsAndStopsAtOnce) {
    Track* t = AddTrack(1, 0);
    GiveMaterial(t, 0);
    StartTransport();
    t->fire();
    EXPECT_TRUE(t->playing);
    EXPECT_TRUE(Queue().empty());
    t->stop();
    EXPECT_FALSE(t->playing);
    EXPECT_TRUE(t->stopped);
}

TEST_F(SchedulerTest, QueuedLaunchesStartTogetherAtTheNextBar) {
    Track* a = AddTrack(1, 1);
    Track* b = AddTrack(2, 2);
    GiveMaterial(a, 0);
    GiveMaterial(b, 0);
    StartTransport();
    a->fire();
    b->fire();
    EXPECT_TRUE(a->playback_triggered);
    ASSERT_EQ(Queue().size(), 2u);
    song->metro->tick(512);
    EXPECT_FALSE(a->playing);
    EXPECT_FALSE(b->playing);
    NextBar();
    EXPECT_TRUE(a->playing);
    EXPECT_TRUE(b->playing);
    EXPECT_FALSE(a->playback_triggered);
    EXPECT_TRUE(Queue().empty());

    // Stop in a quantised mode waits for the bar and leaves the trigger flags alone.
    a->stop();
    b->stop();
    EXPECT_TRUE(a->playing);
    EXPECT_FALSE(a->playback_triggered);
    EXPECT_FALSE(a->recording_triggered);
    NextBar();
    EXPECT_FALSE(a->playing);
    EXPECT_FALSE(b->playing);
}

TEST_F(SchedulerTest, SecondFireCancelsAPendingLaunch) {
    Track* t = AddTrack(1, 1);
    GiveMaterial(t, 0);
    t->fire();  // the Song is stopped: still queued for the bar
    EXPECT_TRUE(t->playback_triggered);
    ASSERT_EQ(Queue().size(), 1u);
    EXPECT_EQ(Queue()[0].kind, StartPlaying);
    t->fire();
    EXPECT_FALSE(t->playback_triggered);
    EXPECT_TRUE(Queue().empty());
}

TEST_F(SchedulerTest, TrackZeroLaunchesLikeEveryOtherTrack) {
    for (int id : {0, 5}) {
        SCOPED_TRACE(id);
        Track* t = AddTrack(id, 2);
        t->set_armed(true);
        GiveMaterial(t, 0);
        song->master_clip_id = 0;
        StartTransport();
        t->fire();
        EXPECT_TRUE(t->playback_triggered);
        ASSERT_FALSE(Queue().empty());
        EXPECT_EQ(Queue().back().kind, StartPlaying);
        NextBar();
        EXPECT_TRUE(t->playing);
    }
}

TEST_F(SchedulerTest, ReturnTrackIgnoresFireAndUnarmedPlayingTrackKeepsPlaying) {
    Track* ret = AddTrack(1000, 0);
    ret->set_content_type(kTrackReturnFx);
    GiveMaterial(ret, 0);
    ret->fire();
    EXPECT_FALSE(ret->playing);

    Track* t = AddTrack(1, 0);
    GiveMaterial(t, 0);
    t->fire();
    ASSERT_TRUE(t->playing);
    t->fire();
    EXPECT_TRUE(t->playing);
}

TEST_F(SchedulerTest, ArmedEmptyCellRecordsAtTheBarAndModeOneMakesOneBarTakes) {
    Track* t = AddTrack(1, 1);
    t->set_armed(true);
    StartTransport();
    t->fire();
    EXPECT_TRUE(t->recording_triggered);
    ASSERT_EQ(Queue().size(), 1u);
    EXPECT_EQ(Queue()[0].kind, StartRecording);
    EXPECT_FALSE(t->recording);
    NextBar();
    EXPECT_TRUE(t->recording);
    EXPECT_FALSE(t->recording_triggered);
    // The start queued the matching stop for the next boundary.
    ASSERT_EQ(Queue().size(), 1u);
    EXPECT_EQ(Queue()[0].kind, StopRecording);
    NextBar();
    EXPECT_FALSE(t->recording);
}

TEST_F(SchedulerTest, ModeTwoOverdubFireQueuesStopThenStart) {
    Track* t = AddTrack(1, 2);
    t->set_armed(true);
    StartTransport();
    t->fire();
    NextBar();
    ASSERT_TRUE(t->recording);
    t->continuous_overdub = true;
    song->append_timed_action_(MakeTimedQueueAction(StartRecording, 1, 2));  // stale, withdrawn by the fire
    t->fire();
    const auto q = Queue();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].kind, StopRecording);
    EXPECT_EQ(q[1].kind, StartRecording);
    EXPECT_TRUE(t->recording_triggered);
}

TEST_F(SchedulerTest, BarTriggerCountsBarsOnlyInQuantisedModes) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        Track* t = AddTrack(10 + mode, mode);
        t->set_armed(true);
        t->record();
        ASSERT_TRUE(t->recording);
        Layer* take = nullptr;
        for (Layer* l : t->current_scene_slot()->layers)
            if (l->recording) take = l;
        ASSERT_NE(take, nullptr);
        const double before = take->PlaybackBars.load();
        t->bar_trigger();
        t->bar_trigger();
        EXPECT_DOUBLE_EQ(take->PlaybackBars.load(), mode == 1 ? before + 2 : before);
        t->stop_recording();
    }
}

TEST_F(SchedulerTest, UndoAndRedoTheCellsLayers) {
    Track* t = AddTrack(1, 0);
    Layer* first = GiveMaterial(t, 0);
    Layer* second = GiveMaterial(t, 0);
    t->fire();
    ASSERT_TRUE(t->playing);
    EXPECT_TRUE(t->undo_track());
    EXPECT_TRUE(second->free);
    EXPECT_TRUE(t->playing);
    EXPECT_TRUE(t->redo_track());
    EXPECT_FALSE(second->free);
    EXPECT_TRUE(t->undo_track());
    EXPECT_TRUE(t->undo_track());
    EXPECT_TRUE(first->free);
    EXPECT_FALSE(t->playing);
    EXPECT_TRUE(t->stopped);
    EXPECT_FALSE(t->undo_track());
}

TEST_F(SchedulerTest, CancelTriggeredRecordingKeepsOtherScenes) {
    Track* t = AddTrack(1, 2);
    t->recording_triggered = true;
    song->append_timed_action_(MakeTimedQueueAction(StartRecording, 1, 0));
    song->append_timed_action_(MakeTimedQueueAction(StartRecording, 1, 1));
    t->cancel_triggered_recording();
    const auto q = Queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].sceneId, 1);
    EXPECT_FALSE(t->recording_triggered);
}

TEST_F(SchedulerTest, PoolFallsBackToTheHeapAndEveryActionIsFreed) {
    Track* t = AddTrack(1, 1);
    GiveMaterial(t, 0);
    const int taken_before = CountTakenTimedQueueActionSlots();
    for (int i = 0; i < kTimedQueueActionPoolSize + 6; ++i)
        song->append_timed_action_(MakeTimedQueueAction(StopPlaying, 99, 0));  // no such track
    EXPECT_EQ(CountTakenTimedQueueActionSlots(), kTimedQueueActionPoolSize);
    StartTransport();
    NextBar();
    EXPECT_TRUE(Queue().empty());
    EXPECT_EQ(CountTakenTimedQueueActionSlots(), taken_before);
}

TEST_F(SchedulerTest, StopFreesTheQueueIncludingAPendingLaunch) {
    Track* t = AddTrack(1, 1);
    GiveMaterial(t, 1);
    StartTransport();
    ASSERT_TRUE(song->launch_scene(1, false, false));
    int32_t pending = -1;
    bool chain = true;
    EXPECT_TRUE(song->get_pending_scene_launch(pending, chain));
    EXPECT_EQ(pending, 1);
    song->stop_playback();
    EXPECT_TRUE(Queue().empty());
    EXPECT_FALSE(song->get_pending_scene_launch(pending, chain));
    EXPECT_EQ(song->currentScene, 0);
    EXPECT_EQ(song->transport_run_state.load(), 0);
}

// Random fires and stops of unarmed tracks in quantise modes 0..2 on the metronome's clock, checked
// against a model: a mode-0 track changes at once, a quantised one at the next bar line, and a second
// fire before the bar withdraws a pending launch.
TEST_F(SchedulerTest, SeededModelOfLaunchesAndStops) {
    std::mt19937 rng(20261214);
    std::vector<Track*> tracks;
    for (int i = 0; i < 4; ++i) {
        Track* t = AddTrack(i, i % 3);
        GiveMaterial(t, 0);
        tracks.push_back(t);
    }
    struct Model {
        bool playing = false;
        bool start_pending = false;
        bool stop_pending = false;
    };
    std::vector<Model> model(tracks.size());
    StartTransport();
    for (int step = 0; step < 400; ++step) {
        const int op = static_cast<int>(rng() % 3);
        const size_t i = rng() % tracks.size();
        Track* t = tracks[i];
        Model& m = model[i];
        const bool quantised = t->quantize_mode == 1 || t->quantize_mode == 2;
        if (op == 0) {
            t->fire();
            if (!m.playing) {
                if (!quantised)
                    m.playing = true;
                else
                    m.start_pending = !m.start_pending;
            }
        } else if (op == 1) {
            const bool active = t->playing;
            t->stop();
            if (active) {
                if (!quantised)
                    m.playing = false;
                else
                    m.stop_pending = true;
            }
        } else {
            NextBar();
            for (Model& each : model) {
                if (each.start_pending) each.playing = true;
                if (each.stop_pending) each.playing = false;
                each.start_pending = each.stop_pending = false;
            }
        }
        for (size_t k = 0; k < tracks.size(); ++k) {
            ASSERT_EQ(tracks[k]->playing, model[k].playing) << "step " << step << " track " << k;
            ASSERT_EQ(tracks[k]->playback_triggered, model[k].start_pending)
                << "step " << step << " track " << k;
        }
    }
}

// The bar handler runs inside the block renderer. Once a first round has warmed up what is reused
// (queue vectors, event payloads), a steady round of queued launches and stops, scene launches and
// automatic chain steps on the bar and on the beat takes its actions from the pool and allocates
// nothing while the bars are crossed.
TEST_F(SchedulerTest, BarAndBeatHandlersAllocateNothingInSteadyState) {
    std::vector<Track*> tracks;
    for (int i = 0; i < 6; ++i) {
        Track* t = AddTrack(i, 1 + i % 2);
        for (int row = 0; row < 3; ++row) GiveMaterial(t, row);
        tracks.push_back(t);
    }
    SongSettings prefs;
    prefs.startRecordingOnSceneLaunch = true;  // chain launches read it; the tracks are not armed
    PublishPreferencesSnapshot(prefs);
    StartTransport();
    struct Phase {
        const char* name;
        uint64_t allocations;
    };
    std::vector<Phase> phases;
    phases.reserve(16);
    const auto bar = [&](const char* name) {
        AllocationScope scope;
        NextBar();
        phases.push_back({name, scope.count()});
    };
    const auto beat = [&](const char* name) {
        AllocationScope scope;
        song->process_queued_actions_now();
        phases.push_back({name, scope.count()});
    };
    const auto round = [&] {
        phases.clear();
        for (Track* t : tracks) t->fire();
        bar("queued launches");
        for (Track* t : tracks) ASSERT_TRUE(t->playing);
        for (Track* t : tracks) t->stop();
        bar("queued stops");
        for (Track* t : tracks) ASSERT_FALSE(t->playing);
        ASSERT_TRUE(song->launch_scene(1, false, false));
        bar("scene launch");
        ASSERT_EQ(song->currentScene, 1);
        for (Track* t : tracks) ASSERT_TRUE(t->playing);
        ASSERT_TRUE(song->launch_scene(0, false, false));
        bar("scene launch back");
        ASSERT_EQ(song->currentScene, 0);
        // A looping chain of two rows stepping every bar, then every beat.
        song->set_scene_chain_ids({"sc2", "sc3"});
        song->set_scene_chain_state(true, true, true, false, "NextBar", 0);
        song->set_pending_scene_chain_step(0, 1);
        song->launch_scene(1, true, false);
        song->queue_timed_action();
        bar("chain step on the bar");
        ASSERT_EQ(song->currentScene, 2);
        bar("chain wrap on the bar");
        ASSERT_EQ(song->currentScene, 1);
        song->set_scene_chain_auto_mode("SceneCycleBeat");
        song->set_pending_scene_chain_step(0, 1);
        song->launch_scene(1, true, false);
        song->queue_timed_action();
        for (int i = 0; i < 4; ++i) beat("chain step on the beat");
        ASSERT_EQ(song->currentScene, 2) << "one step after the four beats of the row's one-bar cycle";
        // A chain that names its row twice continues the row instead of launching it again.
        song->set_scene_chain_ids({"sc1", "sc1"});
        song->set_scene_chain_auto_mode("NextBar");
        song->set_pending_scene_chain_step(0, 0);
        song->launch_scene(0, true, false);
        song->queue_timed_action();
        const uint64_t launches = song->scene_change_seq.load();
        bar("same-row chain step");
        bar("same-row chain wrap");
        ASSERT_EQ(song->scene_change_seq.load(), launches);
        song->set_scene_chain_enabled(false);
        song->launch_scene(0, false, false);
        bar("back to the first row");
        for (Track* t : tracks) t->stop();
        bar("stops");
    };
    round();
    for (int i = 0; i < 2; ++i) {
        round();
        for (const Phase& p : phases) EXPECT_EQ(p.allocations, 0u) << p.name;
    }
    EXPECT_EQ(CountTakenTimedQueueActionSlots(), 0);
}

// Takes started and stopped on the bar: the handler reads the fade defaults and the track's input count
// in place and leaves the cells' layer lists to the core thread. The start still creates the take's clip
// in the pool and builds its name (track name, layer id, time stamp); those allocations are excluded by
// counting the same creation made beside the bar and taking it off.
TEST_F(SchedulerTest, BarHandlerStartsAndStopsTakesWithoutAllocating) {
    std::vector<Track*> tracks;
    for (int i = 1; i <= 3; ++i) {
        Track* t = AddTrack(i, 2);
        t->set_armed(true);
        tracks.push_back(t);
    }
    StartTransport();
    const auto clip_allocations = [&](Track* t) {
        AllocationScope scope;
        AudioClip* clip = song->create_audio_clip(1, -1);
        clip->set_name(t->get_name() + "_" + std::to_string(0) + "_" + MakeTimestampTag());
        const uint64_t count = scope.count();
        auto& pool = song->audio_clip_pool;
        pool.erase(std::find(pool.begin(), pool.end(), clip));
        delete clip;
        return count;
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        song->audio_clip_pool.reserve(song->audio_clip_pool.size() + 16);
        uint64_t expected_clips = 0;
        for (Track* t : tracks) expected_clips += clip_allocations(t);
        // The capture memory thread tops the stock up between bars; here it is done before each bar, so
        // that the takes never find the stock short (a short stock makes the take allocate its own).
        LayerCaptureMemory& memory = LayerCaptureMemory::instance();
        memory.run_pass();
        const uint64_t fallbacks = memory.fallback_count();
        for (Track* t : tracks) t->fire();
        AllocationScope start;
        NextBar();
        const uint64_t start_count = start.count();
        for (Track* t : tracks) ASSERT_TRUE(t->recording);
        for (Track* t : tracks) t->fire();
        memory.run_pass();
        AllocationScope stop;
        NextBar();
        const uint64_t stop_count = stop.count();
        for (Track* t : tracks) ASSERT_FALSE(t->recording);
        for (Track* t : tracks) ASSERT_TRUE(t->playing);
        if (round > 0) {  // the first round warms up the capture memory and the queue vectors
            EXPECT_EQ(start_count, expected_clips) << "take starts, less the take clips";
            EXPECT_EQ(stop_count, 0u) << "take stops";
            EXPECT_EQ(memory.fallback_count(), fallbacks);
        }
        for (Track* t : tracks) {
            t->process_stop(true);
            ASSERT_TRUE(t->undo_track());
        }
    }
    EXPECT_EQ(CountTakenTimedQueueActionSlots(), 0);
}

TEST_F(SchedulerTest, ToggleOverdubWhileRecordingQueuesByQuantiseMode) {
    struct Case {
        const char* name;
        int mode;
        bool start_pending;
        std::vector<uint8_t> after_on;
        std::vector<uint8_t> after_off;
    };
    const Case cases[] = {
        {"mode 1 queues the next take's start and withdraws it again", 1, false, {StartRecording}, {}},
        {"mode 1 with a start already pending queues nothing", 1, true, {}, {}},
        {"mode 2 ends the take at the bar when switched off", 2, false, {}, {StopRecording}},
        {"mode 0 queues nothing", 0, false, {}, {}},
    };
    int id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Track* t = AddTrack(id++, c.mode);
        t->set_armed(true);
        t->record();
        ASSERT_TRUE(t->recording);
        t->recording_triggered = c.start_pending;
        const auto kinds = [&] {
            std::vector<uint8_t> out;
            for (const TimedQueueAction& a : Queue())
                if (a.trackId == t->id) out.push_back(a.kind);
            return out;
        };
        t->toggle_overdub();
        EXPECT_TRUE(t->continuous_overdub);
        EXPECT_EQ(kinds(), c.after_on);
        t->toggle_overdub();
        EXPECT_FALSE(t->continuous_overdub);
        EXPECT_EQ(kinds(), c.after_off);
        EXPECT_TRUE(t->recording);
    }
    Track* idle = AddTrack(id, 1);
    idle->toggle_overdub();
    EXPECT_TRUE(idle->continuous_overdub);
    for (const TimedQueueAction& a : Queue()) EXPECT_NE(a.trackId, idle->id);
}

TEST_F(SchedulerTest, BatchRunsInQueueOrderDropsStaleStartsAndFallsBackToTheCurrentScene) {
    // A stop queued before a start on the same track stops first: the track ends up recording again.
    Track* rec = AddTrack(1, 2);
    rec->set_armed(true);
    StartTransport();
    rec->record();
    ASSERT_TRUE(rec->recording);
    song->append_timed_action_(MakeTimedQueueAction(StopRecording, 1, 0));
    song->append_timed_action_(MakeTimedQueueAction(StartRecording, 1, 0));
    NextBar();
    EXPECT_TRUE(rec->recording);
    int used = 0;
    for (Layer* l : rec->current_scene_slot()->layers) used += l->free ? 0 : 1;
    EXPECT_EQ(used, 2) << "the first take ended, the second one runs";
    rec->stop_recording();

    // A start queued for a row the batch has just left is dropped, unless the track is play-locked.
    Track* plain = AddTrack(2, 2);
    Track* locked = AddTrack(3, 2);
    for (Track* t : {plain, locked}) {
        t->set_armed(true);
        t->recording_triggered = true;
    }
    locked->set_play_lock(true);
    ASSERT_TRUE(song->launch_scene(2, false, false));
    song->append_timed_action_(MakeTimedQueueAction(StartRecording, 2, 1));
    song->append_timed_action_(MakeTimedQueueAction(StartRecording, 3, 1));
    NextBar();
    EXPECT_EQ(plain->current_scene, 2);
    EXPECT_FALSE(plain->recording);
    EXPECT_FALSE(plain->recording_triggered);
    EXPECT_EQ(locked->current_scene, 0) << "a play-locked track keeps its row";
    EXPECT_TRUE(locked->recording);
    locked->stop_recording();

    // A launch for a row the track does not have plays its current row.
    Track* player = AddTrack(4, 1);
    GiveMaterial(player, 2);
    player->current_scene = 2;
    song->append_timed_action_(MakeTimedQueueAction(StartPlaying, 4, 7));
    NextBar();
    EXPECT_TRUE(player->playing);
    EXPECT_EQ(player->current_scene, 2);
}

TEST_F(SchedulerTest, ABeatStepLaunchesAtOnceAndLeavesTheBarsActionsForTheBar) {
    Track* chained = AddTrack(0, 0);
    GiveMaterial(chained, 0);
    GiveMaterial(chained, 1);
    Track* waiting = AddTrack(1, 1);
    song->set_scene_chain_ids({"sc1", "sc2"});
    song->set_scene_chain_state(true, true, false, false, "SceneCycleBeat", 0);
    StartTransport();
    song->set_pending_scene_chain_step(0, 0);
    song->launch_scene(0, true, false);
    song->queue_timed_action();
    ASSERT_EQ(song->chainBeatsRemaining, 4);
    GiveMaterial(waiting, 0);
    waiting->scenes[1]->StopButtonEnabled.store(false);  // the chain's launches leave it alone
    waiting->fire();  // unarmed, stopped, quantised: a StartPlaying for the next bar
    ASSERT_EQ(Queue().size(), 1u);
    for (int beat = 0; beat < 4; ++beat) song->process_queued_actions_now();
    EXPECT_EQ(song->currentScene, 1);
    EXPECT_FALSE(waiting->playing);
    ASSERT_EQ(Queue().size(), 1u);
    EXPECT_EQ(Queue()[0].kind, StartPlaying);
    NextBar();
    EXPECT_TRUE(waiting->playing);
    EXPECT_EQ(waiting->current_scene, 0);
}
