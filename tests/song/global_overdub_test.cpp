// The global continuous overdub toggle: which commands it queues for the regular tracks, the
// transport start, the recording starts beside a waiting scene change, and a full command ring.
#include <gtest/gtest.h>

#include "audio/session_engine_impl.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "song/song.h"
#include "tracks/track.h"

namespace {

// Toggles the overdub on a song and compares the kinds of the queued commands, in order, with what
// the track flags and preferences call for. A case publishes its preferences with Prefs, sets the
// flags, toggles, and then empties the ring with Drain. Tracks 0 to 2 are regular; the record
// monitor and the return track are there to be left out. The ring and the preferences are reached
// through free functions, so the fixture sets them up and resets them around each case.
class GlobalOverdub : public ::testing::Test {
protected:
    void SetUp() override {
        CreateUiBusQueues();
        song.set_num_scenes(1);
        for (int i = 0; i < 3; ++i) song.add_track(i, 0, 0, false);
        song.add_track(3, 0, 0, false)->set_is_record_monitor(true);
        song.add_track(1000, 0, 0, false)->set_content_type(kTrackReturnFx);
    }
    void TearDown() override {
        song.clear_timed_action_queue_();
        // Publishes default settings so that the next case does not inherit these preferences.
        PublishPreferencesSnapshot(SongSettings{});
        DestroyUiBusQueues();
    }
    void Prefs(bool start, bool stop) {
        SongSettings s;
        s.autoOverdubStartRecordingOnEnable = start;
        s.autoOverdubStopRecordingOnDisable = stop;
        PublishPreferencesSnapshot(s);
    }
    // Pops until the ring is empty, so each toggle is judged alone. The two outputs are written
    // only when a 103 comes by and otherwise keep their old values.
    std::vector<int> Drain(std::vector<int32_t>* overdub_ids = nullptr, bool* state = nullptr) {
        std::vector<int> kinds;
        UiCommand cmd;
        while (TryPopUiCommand(cmd)) {
            kinds.push_back(cmd.kind());
            if (const auto* p = cmd.get_if<103>()) {
                if (overdub_ids) *overdub_ids = p->trackIds;
                if (state) *state = p->enabled != 0;
            }
        }
        return kinds;
    }
    Song song{ProcessSessionEngine()};
};

TEST_F(GlobalOverdub, SwitchesAllRegularTracksOnThenOff) {
    Prefs(false, false);
    // Two of three tracks on is a mixed state, and the toggle then switches all on. It switches
    // off only once all three are on.
    song.tracks[0]->continuous_overdub = true;
    song.tracks[1]->continuous_overdub = true;
    ASSERT_TRUE(song.toggle_global_continuous_overdub());
    std::vector<int32_t> ids;
    bool state = false;
    EXPECT_EQ(Drain(&ids, &state), std::vector<int>{103});
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_TRUE(state);

    // Drain pops commands without carrying them out, so the test sets the flags itself.
    for (int i = 0; i < 3; ++i) song.tracks[i]->continuous_overdub = true;
    // With the stop preference off, a running recording adds no command after the 103.
    song.tracks[0]->recording = true;
    ASSERT_TRUE(song.toggle_global_continuous_overdub());
    EXPECT_EQ(Drain(&ids, &state), std::vector<int>{103});
    EXPECT_FALSE(state);
}

TEST_F(GlobalOverdub, StartsTheTransportBeforeFiringArmedTracks) {
    Prefs(true, false);
    song.tracks[1]->set_armed(true);
    // With a master clip id set, a command of kind 0 comes between 103 and 60; with -1, in the
    // second half, it is absent.
    song.master_clip_id = 4;
    ASSERT_TRUE(song.toggle_global_continuous_overdub());
    EXPECT_EQ(Drain(), (std::vector<int>{103, 0, 60}));

    for (Track* t : song.tracks) t->continuous_overdub = false;
    song.master_clip_id = -1;
    ASSERT_TRUE(song.toggle_global_continuous_overdub());
    EXPECT_EQ(Drain(), (std::vector<int>{103, 60}));
}

TEST_F(GlobalOverdub, RecordingStartsRideOnAWaitingSceneChange) {
    Prefs(true, false);
    song.tracks[0]->set_armed(true);
    song.tracks[1]->set_armed(true);
    song.tracks[1]->play_lock = true;
    song.append_timed_action_(MakeTimedQueueAction(SceneChange, 0, 0));
    ASSERT_TRUE(song.toggle_global_continuous_overdub());
    EXPECT_EQ(Drain(), (std::vector<int>{103, 60}));  // the play-locked track is fired directly
    // The scene change stays first and the start for track 0 is appended behind it, so it sits at
    // index 1.
    ASSERT_EQ(song.timed_queue.size(), 2u);
    const TimedQueueAction* start = song.timed_queue[1];
    EXPECT_EQ(start->kind, StartRecording);
    EXPECT_EQ(start->trackId, 0);
    EXPECT_TRUE(start->globalOverdub);
    EXPECT_TRUE(start->sceneChainAuto);
}

TEST_F(GlobalOverdub, SwitchingOffStopsOrWithdrawsRecordings) {
    Prefs(false, true);
    for (int i = 0; i < 3; ++i) song.tracks[i]->continuous_overdub = true;
    song.tracks[0]->recording_triggered = true;
    song.tracks[1]->recording = true;
    song.tracks[2]->recording = true;
    song.append_timed_action_(MakeTimedQueueAction(SceneChange, 0, 0));
    // Track 2 already has a stop waiting, so only two commands follow the 103 for the three
    // tracks.
    song.append_timed_action_(MakeTimedQueueAction(StopRecording, 2, 0));
    TimedQueueAction* refire = MakeTimedQueueAction(FireTrack, 2, 0);
    refire->sceneChainAuto = true;
    song.append_timed_action_(refire);
    ASSERT_TRUE(song.toggle_global_continuous_overdub());
    EXPECT_EQ(Drain(), (std::vector<int>{103, 64, 60}));
    // Three entries were queued before the toggle and two remain.
    EXPECT_EQ(song.timed_queue.size(), 2u);
}

TEST_F(GlobalOverdub, NoRegularTrackOrFullRing) {
    Song empty{ProcessSessionEngine()};
    // Having no track to switch counts as success, not as failure.
    EXPECT_TRUE(empty.toggle_global_continuous_overdub());
    Prefs(false, false);
    UiCommand filler;
    int pushed = 0;
    while (true) {
        filler.emplace<57>(ui_cmd::PublishTrackStatePayload{0});
        // Filling until a push is refused needs no knowledge of the ring's size. The toggle then
        // cannot queue its command and reports false.
        if (!TryPushUiCommand(filler)) break;
        ++pushed;
    }
    EXPECT_FALSE(song.toggle_global_continuous_overdub());
    // Shows that the ring took commands and was really full, not refusing from the start.
    EXPECT_GT(pushed, 0);
}

}  // namespace
