// Scene chains stepped by hand and by themselves after bars or beats, looping or stopping at the end;
// the step list and cursor rules; the first clip fixing tempo and bar length; swing clamps.
#include <cmath>

#include "song_test_fixture.h"

using SceneChainTest = SongFixture;
using TempoTest = SongFixture;

namespace {
// Fires step `step` of the chain by hand, as the core thread does: pending step, launch, run at once.
void FireStep(Song& song, int32_t step) {
    const int32_t scene = song.get_scene_chain_step_scene(step);
    // launch_scene is given a row, not a step, so the step is handed over separately. In a chain
    // such as sc1, sc1, sc2 the row alone could not tell steps 0 and 1 apart.
    song.set_pending_scene_chain_step(step, scene);
    song.launch_scene(scene, true, false);
    song.queue_timed_action();
}
}  // namespace

TEST_F(SceneChainTest, NextBarChainAdvancesAndStopsAtItsEnd) {
    Track* t = AddTrack(0, 2);
    // Row 2 gets material but stays out of the chain, so running past the last step into the next
    // row would show up.
    for (int row = 0; row < 3; ++row) GiveMaterial(t, row);
    // Step ids count from one while rows count from zero: "sc1" is row 0 and "sc2" is row 1.
    song->set_scene_chain_ids({"sc1", "sc2"});
    song->set_scene_chain_state(true, true, false, false, "NextBar", 0);
    StartTransport();
    FireStep(*song, 0);
    EXPECT_EQ(song->currentScene, 0);
    EXPECT_EQ(song->get_scene_chain_active_step(), 0);
    EXPECT_EQ(song->get_planned_chain_scene(), 1);
    NextBar();
    EXPECT_EQ(song->currentScene, 1);
    EXPECT_EQ(song->get_scene_chain_active_step(), 1);
    // The last step of a chain that does not loop plans a stop in place of a next row.
    EXPECT_TRUE(song->plannedChainStopAtEnd);
    // A take in quantise mode 2 ends when the chain does; nothing is launched.
    t->set_armed(true);
    t->record();
    ASSERT_TRUE(t->recording);
    NextBar();
    EXPECT_FALSE(t->recording);
    EXPECT_EQ(song->currentScene, 1);
    // The cursor stays on the last step after the end; it is neither cleared nor wrapped.
    EXPECT_EQ(song->get_scene_chain_active_step(), 1);
}

TEST_F(SceneChainTest, LoopingChainWrapsAndRepeatedSceneContinues) {
    Track* t = AddTrack(0, 0);
    GiveMaterial(t, 0);
    GiveMaterial(t, 1);
    song->set_scene_chain_ids({"sc1", "sc1", "sc2"});
    song->set_scene_chain_state(true, true, true, false, "NextBar", 0);
    StartTransport();
    FireStep(*song, 0);
    // The launch counter is what separates a continued row from a relaunched one, since
    // currentScene is 0 in both cases.
    const uint64_t launches_before = song->scene_change_seq.load();
    NextBar();  // step 1 names the playing scene: continuation, no new launch
    EXPECT_EQ(song->get_scene_chain_active_step(), 1);
    EXPECT_EQ(song->scene_change_seq.load(), launches_before);
    NextBar();
    EXPECT_EQ(song->currentScene, 1);
    EXPECT_EQ(song->get_scene_chain_active_step(), 2);
    NextBar();  // wraps to the first step
    EXPECT_EQ(song->currentScene, 0);
    EXPECT_EQ(song->get_scene_chain_active_step(), 0);
}

TEST_F(SceneChainTest, FixedBarsAndBeatCountdowns) {
    Track* t = AddTrack(0, 0);
    Layer* l = GiveMaterial(t, 0);
    // 2.5 bars round up to 3 whole bars, but the beat count comes from the exact length: 2.5 * 4 =
    // 10, not 12.
    l->PlaybackBars.store(2.5);
    int32_t bars = 0, beats = 0;
    song->get_scene_cycle_length(0, bars, beats);
    EXPECT_EQ(bars, 3);
    EXPECT_EQ(beats, 10);
    // Row 2 has no material and falls back to one bar and one beat, so a countdown never starts
    // from zero.
    song->get_scene_cycle_length(2, bars, beats);
    EXPECT_EQ(bars, 1);
    EXPECT_EQ(beats, 1);

    GiveMaterial(t, 1);
    song->set_scene_chain_ids({"sc1", "sc2"});
    song->set_scene_chain_state(true, true, false, false, "SceneCycleBeat", 0);
    StartTransport();
    FireStep(*song, 0);
    // In beat mode the beat countdown is loaded with the row's 10 beats and the bar countdown is
    // switched off with -1.
    EXPECT_EQ(song->chainBeatsRemaining, 10);
    EXPECT_EQ(song->chainBarsRemaining, -1);
    // Each call stands for one beat. Nine calls bring the countdown from 10 to 1 with the row
    // unchanged; the tenth launches row 1.
    for (int beat = 0; beat < 9; ++beat) song->process_queued_actions_now();
    EXPECT_EQ(song->currentScene, 0);
    song->process_queued_actions_now();
    EXPECT_EQ(song->currentScene, 1);

    song->set_scene_chain_auto_mode("FixedBars4");
    EXPECT_EQ(song->get_scene_chain_auto_mode(), "FixedBars4");
    // An unknown mode text replaces the previous mode with "NextBar" instead of leaving
    // "FixedBars4" in force, and "SceneCycle" is stored under the name "SceneCycleBar".
    song->set_scene_chain_auto_mode("whatever");
    EXPECT_EQ(song->get_scene_chain_auto_mode(), "NextBar");
    song->set_scene_chain_auto_mode("SceneCycle");
    EXPECT_EQ(song->get_scene_chain_auto_mode(), "SceneCycleBar");
}

TEST_F(SceneChainTest, ListChangesKeepTheCursorOnTheSameStep) {
    song->set_scene_chain_ids({"sc1", "sc3", "sc1"});
    // The cursor is on the second "sc1". In the new list that is again index 2, while a search for
    // the first "sc1" would land on 1.
    song->set_scene_chain_cursor(2);
    song->set_scene_chain_ids({"sc3", "sc1", "sc1"});
    EXPECT_EQ(song->get_scene_chain_cursor(), 2);
    // Entries that name no row are dropped: "sc0" because ids start at one, "sc4" because it lies
    // past the last row, and "x" because it is no id at all.
    song->set_scene_chain_ids({"sc0", "sc4", "x", "sc2"});
    EXPECT_EQ(song->get_scene_chain_ids(), std::vector<std::string>{"sc2"});
    const uint64_t generation = song->get_scene_state_generation();
    // The chain is not paused, so this changes nothing, and a call without effect must not advance
    // the generation.
    song->set_scene_chain_paused(false);
    EXPECT_EQ(song->get_scene_state_generation(), generation);
}

TEST_F(SceneChainTest, RenumberAfterRowDeleteAndMove) {
    song->set_num_scenes(4);
    song->sceneChainIds = {"sc1", "sc2", "sc3", "sc4"};
    song->set_num_scenes(3);
    // Called after the row count has shrunk, with the deleted row and the old count. "sc2" goes,
    // and the ids behind it move down by one: "sc3" becomes "sc2" and "sc4" becomes "sc3".
    song->renumber_scene_chain_after_row_delete(1, 4);
    EXPECT_EQ(song->sceneChainIds, (std::vector<std::string>{"sc1", "sc2", "sc3"}));
    // Row 0 moves to 2 and the rows between shift down, so "sc1" becomes "sc3", "sc2" becomes
    // "sc1" and "sc3" becomes "sc2". The order of the steps stays; only the names follow the rows.
    song->renumber_scene_chain_after_row_move(0, 2);
    EXPECT_EQ(song->sceneChainIds, (std::vector<std::string>{"sc3", "sc1", "sc2"}));
}

TEST_F(TempoTest, FirstRecordedClipFixesTempoAndBar) {
    Track* t = AddTrack(0, 0);
    const int frames = 4 * 88200;  // four bars at 120 BPM
    Layer* l = GiveMaterial(t, 0, frames);
    // 352800 frames last 8 seconds at 44.1 kHz. Read as four bars of four beats they give 120 BPM;
    // two bars would give 60 and eight 240.
    ASSERT_TRUE(song->check_if_is_master(l, false, -1));
    EXPECT_NEAR(song->get_bpm(), 120.0, 1e-3);
    EXPECT_FLOAT_EQ(song->metro->get_samples_per_bar(), 88200.0f);
    EXPECT_EQ(song->master_clip_id, l->clip->id);
    EXPECT_DOUBLE_EQ(l->OriginalBars, 4.0);

    // Later clips follow the metronome.
    Layer* next = GiveMaterial(t, 1, 5000);
    // True does not mean that the clip became the master: the id stays with the first clip. The
    // 5000 frames are far less than a bar of 88200 and still count as one whole bar.
    ASSERT_TRUE(song->check_if_is_master(next, false, -1));
    EXPECT_EQ(song->master_clip_id, l->clip->id);
    EXPECT_DOUBLE_EQ(next->OriginalBars, 1.0);

    // A layer that was never given material is refused.
    Layer* nothing = t->scenes[2]->add_layer();
    EXPECT_FALSE(song->check_if_is_master(nothing, false, -1));
}

TEST_F(TempoTest, ImportedFirstClipCanLeaveTheTempo) {
    Track* t = AddTrack(0, 1);
    song->set_bpm(100.0);
    Layer* l = GiveMaterial(t, 0, 4 * 88200);
    // The clip becomes the master although the Song keeps its 100 BPM; its own tempo of 120 is
    // kept in OriginalBpm.
    ASSERT_TRUE(song->check_if_is_master(l, true, 2));
    EXPECT_NEAR(song->get_bpm(), 100.0, 1e-3);
    EXPECT_EQ(song->master_clip_id, l->clip->id);
    EXPECT_NEAR(l->OriginalBpm, 120.0, 1e-3);
}

TEST_F(TempoTest, LiveQuantisedFirstTakeKeepsTheRunningTempo) {
    Track* t = AddTrack(0, 1);
    song->set_bpm(90.0);
    StartTransport();
    const float bar = song->metro->get_samples_per_bar();
    // 12345 frames is no whole number of bars at 90 BPM, so a tempo worked out from the length
    // would differ visibly. The bar count comes from PlaybackBars instead.
    Layer* l = GiveMaterial(t, 0, 12345);
    l->PlaybackBars.store(2.0);
    ASSERT_TRUE(song->check_if_is_master(l, false, -1));
    EXPECT_NEAR(song->get_bpm(), 90.0, 1e-3);
    EXPECT_FLOAT_EQ(song->metro->get_samples_per_bar(), bar);
    EXPECT_DOUBLE_EQ(l->OriginalBars, 2.0);
}

TEST_F(TempoTest, SwingIsClamped) {
    struct Case {
        float in;
        float ratio;
    };
    // Finite values are clamped to 0.5..0.75. Infinity goes to 0.5 like NaN, not to the upper
    // limit, so non-finite input has to be caught before the clamp.
    for (const Case c :
         {Case{NAN, 0.5f}, Case{INFINITY, 0.5f}, Case{0.9f, 0.75f}, Case{0.1f, 0.5f}, Case{0.6f, 0.6f}}) {
        song->set_global_midi_swing_ratio(c.in);
        EXPECT_FLOAT_EQ(song->get_global_midi_swing_ratio(), c.ratio) << c.in;
    }
    // The swing amount uses another scale than the ratio: 0.3 lands at 0.55, that is 0.05 above
    // the straight 0.5, and reads back as 0.3.
    song->set_global_midi_swing(0.3f);
    EXPECT_NEAR(song->get_global_midi_swing_ratio(), 0.55f, 1e-6);
    EXPECT_EQ(song->get_global_midi_swing_resolution(), 0);
    EXPECT_NEAR(song->get_global_midi_swing(), 0.3f, 1e-5);
    // The resolution is held to 0..2, so 5 becomes 2 and -1 becomes 0.
    song->set_global_midi_swing_resolution(5);
    EXPECT_EQ(song->get_global_midi_swing_resolution(), 2);
    song->set_global_midi_swing_resolution(-1);
    EXPECT_EQ(song->get_global_midi_swing_resolution(), 0);
}
