// Whole scene rows launched at the bar line: cells that switch, cells left alone by a disabled stop
// button, empty cells that stop, recordings that end before the change, the start-recording-on-launch
// preferences, and the transport's start and stop around launches.
#include "song_test_fixture.h"

using SceneLaunchTest = SongFixture;

TEST_F(SceneLaunchTest, RowLaunchesAtTheBoundary) {
    Track* a = AddTrack(1, 0);
    Track* b = AddTrack(2, 2);
    Track* keep = AddTrack(3, 0);
    Track* empty = AddTrack(4, 0);
    for (Track* t : {a, b, keep, empty}) GiveMaterial(t, 0);
    GiveMaterial(a, 1);
    GiveMaterial(b, 1);
    // Neither keep nor empty has material in row 1. The disabled stop button is the one difference
    // between them: keep plays on in row 0, while empty moves to row 1 and stops.
    keep->scenes[1]->StopButtonEnabled.store(false);
    StartTransport();
    // These three are in quantise mode 0 and start at once. Track b is left out so that the launch
    // has to start it from stop.
    for (Track* t : {a, keep, empty}) t->fire();
    ASSERT_TRUE(a->playing && keep->playing && empty->playing);

    ASSERT_TRUE(song->launch_scene(1, false, false));
    // The launch is merely queued here; the row changes when the bar line runs the queue.
    EXPECT_EQ(song->currentScene, 0);
    NextBar();
    EXPECT_EQ(song->currentScene, 1);
    EXPECT_EQ(a->current_scene, 1);
    EXPECT_TRUE(a->playing);
    EXPECT_TRUE(b->playing);  // launched from stop with its row
    EXPECT_EQ(keep->current_scene, 0);
    EXPECT_TRUE(keep->playing);
    EXPECT_EQ(empty->current_scene, 1);
    EXPECT_FALSE(empty->playing);
    EXPECT_TRUE(empty->stopped);

    SceneChangeTiming timing;
    ASSERT_TRUE(song->timed_action_trace_ring.try_pop(timing));
    EXPECT_EQ(timing.scene, 1);
    EXPECT_EQ(timing.tracksVisited, 4u);
    // All four tracks are visited, but keep stays on its row, so a, b and empty make three
    // changes.
    EXPECT_EQ(timing.tracksChanged, 3u);
    EXPECT_EQ(timing.batchSceneChanges, 1u);
}

TEST_F(SceneLaunchTest, LaunchDiscardsWhatWasQueuedAndRefusesNegativeRows) {
    Track* t = AddTrack(1, 1);
    GiveMaterial(t, 0);
    // The transport is stopped, yet a track in mode 1 still queues its start for a bar, which
    // gives the launches below something to discard.
    t->fire();
    ASSERT_EQ(Queue().size(), 1u);
    // A negative row is turned down before the queue is touched, so the pending start survives.
    // The valid launch then replaces it, although row 2 is empty.
    EXPECT_FALSE(song->launch_scene(-1, false, false));
    ASSERT_EQ(Queue().size(), 1u);
    ASSERT_TRUE(song->launch_scene(2, false, false));
    const auto q = Queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].kind, SceneChange);
    EXPECT_EQ(q[0].sceneId, 2);
}

TEST_F(SceneLaunchTest, RecordingTrackStopsBeforeTheChange) {
    Track* t = AddTrack(1, 0);
    t->set_armed(true);
    StartTransport();
    t->record();
    ASSERT_TRUE(t->recording);
    song->launch_scene(1, false, false);
    const auto q = Queue();
    ASSERT_EQ(q.size(), 2u);
    // The queue runs in order, so the stop has to stand before the change: the take ends on row 0,
    // where it was made, before the track moves to row 1.
    EXPECT_EQ(q[0].kind, StopRecording);
    EXPECT_EQ(q[0].sceneId, 0);
    EXPECT_EQ(q[1].kind, SceneChange);
    NextBar();
    EXPECT_FALSE(t->recording);
    EXPECT_EQ(t->current_scene, 1);
}

TEST_F(SceneLaunchTest, PlayLockedTrackStaysOnItsScene) {
    Track* t = AddTrack(1, 0);
    GiveMaterial(t, 0);
    GiveMaterial(t, 1);
    // Row 1 has material and its stop button is left alone, so the lock is what holds the track on
    // row 0.
    t->play_lock = true;
    StartTransport();
    t->fire();
    song->launch_scene(1, false, false);
    NextBar();
    EXPECT_EQ(t->current_scene, 0);
    EXPECT_TRUE(t->playing);
}

TEST_F(SceneLaunchTest, RecordingPreferencesChooseWhichTracksFire) {
    struct Case {
        bool if_armed;
        bool armed;
        bool fires;
    };
    // With the if-armed preference on, the armed state decides. With it off, an unarmed track
    // fires as well.
    for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, false, true}}) {
        SCOPED_TRACE(testing::Message() << c.if_armed << c.armed);
        SongSettings prefs;
        prefs.startRecordingOnSceneLaunch = true;
        prefs.startRecordingOnSceneLaunchIfArmed = c.if_armed;
        PublishPreferencesSnapshot(prefs);
        // The Song is kept across the cases, so each gets a new track, with an id one above the
        // track count to avoid a clash.
        Track* t = AddTrack(static_cast<int>(song->tracks.size()) + 1, 2);
        t->set_armed(c.armed);
        song->launch_scene(1, false, true);
        bool queued = false;
        // Earlier cases leave their tracks in the Song and the launch may queue actions for those
        // too, so the check filters by this track's id.
        for (const TimedQueueAction& a : Queue()) queued |= a.kind == FireTrack && a.trackId == t->id;
        EXPECT_EQ(queued, c.fires);
        StartTransport();
        NextBar();
        EXPECT_EQ(t->recording, c.fires);
        // Ends the take and puts the Song and its tracks back on row 0, so that the next case
        // launches row 1 from the same state.
        if (t->recording) t->stop_recording();
        song->stop_playback();
        song->currentScene = 0;
        for (Track* each : song->tracks) each->current_scene = 0;
    }
}

TEST_F(SceneLaunchTest, StartResumesTracksLeftOnTheirOwnScene) {
    Track* keep = AddTrack(1, 0);
    Track* follow = AddTrack(2, 0);
    for (Track* t : {keep, follow}) {
        GiveMaterial(t, 0);
        GiveMaterial(t, 1);
    }
    // Here row 1 of keep does have material. A disabled stop button exempts the cell from the
    // launch even so, not just when it is empty.
    keep->scenes[1]->StopButtonEnabled.store(false);
    song->start_playback(false);
    ASSERT_TRUE(keep->playing && follow->playing);
    song->launch_scene(1, false, false);
    NextBar();
    ASSERT_EQ(keep->current_scene, 0);
    song->stop_playback();
    // Stopping marks a track whose row differs from the Song's. The next start then resumes keep
    // on row 0 while follow plays the Song's row 1.
    EXPECT_TRUE(keep->resume_source_scene_on_play);
    EXPECT_FALSE(follow->playing);
    song->start_playback(false);
    EXPECT_EQ(keep->current_scene, 0);
    EXPECT_EQ(follow->current_scene, 1);
    EXPECT_TRUE(keep->playing && follow->playing);
}

TEST_F(SceneLaunchTest, StartWithAnEmptyCellLeavesTheTrackStopped) {
    Track* t = AddTrack(1, 0);
    song->start_playback(false);
    EXPECT_FALSE(t->playing);
    // The transport runs although no track had anything to play.
    EXPECT_EQ(song->transport_run_state.load(), 1);
}

// A quantised cell fired while the transport is stopped starts with the transport, and the launch it
// queued is spent: it must not rewind the loop at the first bar line. A launch queued for another
// row is a change the performer asked for and still waits for its bar.
TEST_F(SceneLaunchTest, StartSpendsTheQueuedLaunchOfTheCellItStarts) {
    Track* here = AddTrack(1, 1);
    Track* elsewhere = AddTrack(2, 2);
    GiveMaterial(here, 0);
    GiveMaterial(elsewhere, 0);
    GiveMaterial(elsewhere, 1);
    here->fire();
    // The track now points at row 1 while the Song is on row 0, so the fire below queues a launch
    // for a row other than the one the transport starts.
    elsewhere->current_scene = 1;
    elsewhere->fire();
    ASSERT_EQ(Queue().size(), 2u);
    song->start_playback(false);
    EXPECT_TRUE(here->playing && elsewhere->playing);
    // The trigger flag is cleared together with the queued action, so the track no longer shows a
    // pending launch.
    EXPECT_FALSE(here->playback_triggered);
    const auto q = Queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].kind, StartPlaying);
    EXPECT_EQ(q[0].trackId, elsewhere->id);
    EXPECT_EQ(q[0].sceneId, 1);
    NextBar();
    EXPECT_EQ(elsewhere->current_scene, 1);
    EXPECT_TRUE(elsewhere->playing);
}
