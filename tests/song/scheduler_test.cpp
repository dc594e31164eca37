// The track transport and the quantised scheduler driven by bar ticks: immediate and queued fire,
// record, stop, undo and redo; launches that start together at the next bar; the action pool; and a
// seeded model check of random launches and stops.
#include <random>

#include "song_test_fixture.h"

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
