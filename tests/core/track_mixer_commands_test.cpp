// Track mixer, flag, routing, arm and selection commands on the core thread's handlers: each sets the
// track through its setter, records one history entry with its label only when the value changed,
// and leaves return tracks alone where it must; the track's layer undo and redo hold the layer for
// the session history.
#include "core/track_mixer_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/command_index.h"
#include "core/core_thread.h"
#include "core/engine_session.h"
#include "core/launch_command_branches.h"
#include "core/session_history.h"
#include "core/session_history_apply.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"

namespace {

// Drives the handlers directly on the test's own thread: ctx points at the fixture's song, history
// and audio server, so each command takes effect before Send returns and a test can check the
// track, the newest history entry and the republished ids right after it.
class TrackMixerSession : public ::testing::Test {
protected:
    // The member s is built with its song and server before this body runs, so the raw pointers
    // put into ctx and history below are already valid.
    TrackMixerSession() : s(true) {
        CreateUiBusQueues();
        PublishPreferencesSnapshot(SongSettings{});
        s.UseSilentShape(48000, 256);
        ctx.song = s.song.get();
        ctx.history = &history;
        ctx.audio_server = s.server;
        // Ids are appended in call order and repeats are kept, so the size of dirty counts the
        // republishes since the last clear.
        ctx.mark_track_state_dirty = [this](int32_t id) { dirty.push_back(id); };
        history.set_song(s.song.get());
    }
    // The history is emptied while the session is still alive, since its entries can hold layers
    // taken from the song's tracks. The members themselves are destroyed only after this body.
    ~TrackMixerSession() override {
        history.clear_all();
        DestroyUiBusQueues();
    }

    // K is both the command kind and the index of the payload in the UiCommand variant, so it must
    // be a compile-time constant. The handler has to return true even for a command it refuses,
    // such as one for a missing track. A failed ASSERT here leaves only Send, and the calling test
    // goes on.
    template <int K, typename... Args>
    void Send(Args&&... args) {
        UiCommand cmd;
        cmd.emplace<K>(std::forward<Args>(args)...);
        ASSERT_TRUE(ExecuteTrackMixerCommandCore(ctx, follow, cmd)) << K;
    }
    // An empty history gives an empty string, so a label check fails with a readable message
    // instead of calling back() on an empty vector.
    std::string TopLabel() const {
        return history.undoStack.empty() ? "" : SessionHistoryActionName(history.undoStack.back(), false);
    }

    // Members are destroyed in reverse order, so the session outlives the history and the context
    // that point into it. Keep s first.
    EngineSession s;
    SessionHistory history;
    CoreCommandContext ctx;
    TrackArmFollowState follow;
    std::vector<int32_t> dirty;
};

// Each row sends a value that differs from the track's current one and expects exactly one new
// entry. The later checks then send a repeated value, bad indexes and a missing track, and tell
// them apart by whether the history or only dirty grows.
TEST_F(TrackMixerSession, LevelsAreSetRecordedOnceAndBadIndexesOnlyRepublish) {
    Track* t = s.AddTrack(1);
    // The read member is a plain function pointer, which works because the lambdas in the table
    // capture nothing.
    struct Case {
        int kind;
        int32_t index;
        float value;
        float (*read)(const Track&);
        float expected;
        const char* label;
    };
    // The rows must change the value to earn an entry, so a new track's pan cannot already be 0.0.
    // The EQ row is the one whose result differs from what was sent: 1.0 for band 2 reads back as
    // 18 dB.
    const Case cases[] = {
        {88, 0, 2.5f, [](const Track& x) { return x.volume; }, 2.5f, "Set Track Volume"},
        {90, 0, 0.25f, [](const Track& x) { return x.gain; }, 0.25f, "Set Track Gain"},
        {91, 0, 0.0f, [](const Track& x) { return x.pan; }, 0.0f, "Set Track Pan"},
        {112, 0, 0.5f, [](const Track& x) { return x.feedback; }, 0.5f, "Set Track Feedback"},
        {89, 0, 0.9f, [](const Track& x) { return x.mon; }, 0.9f, "Set Track Monitor Level"},
        {115, 2, 1.0f, [](const Track& x) { return x.eq_gain_db[2]; }, 18.0f, "Set Track EQ"},
        {116, 3, 0.75f, [](const Track& x) { return x.get_fx_send(3); }, 0.75f, "Set Track FX Send"},
    };
    for (const Case& c : cases) {
        const size_t before = history.undoStack.size();
        UiCommand cmd;
        // The variant index cannot come from c.kind at run time, so each kind needs its own
        // emplace. A new row needs a case here too, or it falls into the default and is sent as
        // 116.
        switch (c.kind) {
            case 88:
                cmd.emplace<88>(ui_cmd::TrackParamPayload{1, c.index, c.value});
                break;
            case 90:
                cmd.emplace<90>(ui_cmd::TrackParamPayload{1, c.index, c.value});
                break;
            case 91:
                cmd.emplace<91>(ui_cmd::TrackParamPayload{1, c.index, c.value});
                break;
            case 112:
                cmd.emplace<112>(ui_cmd::TrackParamPayload{1, c.index, c.value});
                break;
            case 89:
                cmd.emplace<89>(ui_cmd::TrackParamPayload{1, c.index, c.value});
                break;
            case 115:
                cmd.emplace<115>(ui_cmd::TrackParamPayload{1, c.index, c.value});
                break;
            default:
                cmd.emplace<116>(ui_cmd::TrackParamPayload{1, c.index, c.value});
                break;
        }
        ASSERT_TRUE(ExecuteTrackMixerCommandCore(ctx, follow, cmd));
        EXPECT_FLOAT_EQ(c.read(*t), c.expected) << c.kind;
        ASSERT_EQ(history.undoStack.size(), before + 1) << c.kind;
        EXPECT_EQ(TopLabel(), c.label);
        // Only EQ bands and FX sends keep their index in the entry, here 2 and 3. The other levels
        // store -1 even though the payload carried index 0.
        EXPECT_EQ(history.undoStack.back().index, c.kind == 115 || c.kind == 116 ? c.index : -1);
    }
    // The same volume again records nothing, but the track is still republished.
    dirty.clear();
    // Volume is still 2.5 from the first row, as no later row touched it, so the history stays at
    // its seven entries while track 1 is reported once.
    Send<88>(ui_cmd::TrackParamPayload{1, 0, 2.5f});
    EXPECT_EQ(history.undoStack.size(), std::size(cases));
    EXPECT_EQ(dirty, std::vector<int32_t>{1});
    // An EQ band or send outside its range only republishes.
    Send<115>(ui_cmd::TrackParamPayload{1, 3, 0.0f});
    // With the repeated volume and the EQ band 3 before it, this refused send makes the third
    // republish since the clear, and the history is still seven long.
    Send<116>(ui_cmd::TrackParamPayload{1, -1, 1.0f});
    EXPECT_EQ(history.undoStack.size(), std::size(cases));
    EXPECT_EQ(dirty.size(), 3u);
    // A missing track changes nothing at all.
    Send<88>(ui_cmd::TrackParamPayload{77, 0, 1.0f});
    // The count stays at three, so an unknown track id is not reported as dirty either.
    EXPECT_EQ(dirty.size(), 3u);
}

// Every row is sent twice. The first send must change the flag and add one entry, the second must
// leave both alone, which would fail if a handler flipped the flag instead of setting it.
TEST_F(TrackMixerSession, TogglesSetAbsoluteValuesWithTheirLabels) {
    Track* t = s.AddTrack(1);
    struct Case {
        int kind;
        bool (*read)(const Track&);
        bool expected;
        const char* label;
    };
    // Kinds 77, 97, 98 and 104 carry only the track id, so the value argument is ignored for them
    // and the kind itself decides the result. Any kind without a case is sent as 74.
    auto send = [this](int kind, bool value) {
        UiCommand cmd;
        switch (kind) {
            case 75:
                cmd.emplace<75>(ui_cmd::TrackFlagPayload{1, value});
                break;
            case 77:
                cmd.emplace<77>(ui_cmd::TrackIdPayload{1});
                break;
            case 92:
                cmd.emplace<92>(ui_cmd::TrackFlagPayload{1, value});
                break;
            case 97:
                cmd.emplace<97>(ui_cmd::TrackIdPayload{1});
                break;
            case 98:
                cmd.emplace<98>(ui_cmd::TrackIdPayload{1});
                break;
            case 99:
                cmd.emplace<99>(ui_cmd::TrackFlagPayload{1, value});
                break;
            case 104:
                cmd.emplace<104>(ui_cmd::TrackIdPayload{1});
                break;
            case 107:
                cmd.emplace<107>(ui_cmd::TrackFlagPayload{1, value});
                break;
            default:
                cmd.emplace<74>(ui_cmd::TrackFlagPayload{1, value});
                break;
        }
        ASSERT_TRUE(ExecuteTrackMixerCommandCore(ctx, follow, cmd));
    };
    // The order matters, because each row must find the opposite value: 75 mutes before 77
    // unmutes, and 98 switches off the random panning a new track starts with before 97 switches
    // it on again.
    const Case cases[] = {
        {75, [](const Track& x) { return x.muted; }, true, "Toggle Track Mute"},
        {77, [](const Track& x) { return x.muted; }, false, "Toggle Track Mute"},
        {92, [](const Track& x) { return x.autospread; }, true, "Set Track Auto Spread"},
        {98, [](const Track& x) { return x.layers_random_panning; }, false, "Set Track Random Panning"},
        {97, [](const Track& x) { return x.layers_random_panning; }, true, "Set Track Random Panning"},
        {99, [](const Track& x) { return x.play_lock; }, true, "Set Track Play Lock"},
        {104, [](const Track& x) { return x.continuous_overdub; }, true, "Set Track Continuous Overdub"},
        {107, [](const Track& x) { return x.pfl; }, true, "Toggle Track PFL"},
        {74, [](const Track& x) { return x.is_armed(); }, true, "Set Track Arm"},
    };
    for (const Case& c : cases) {
        const size_t before = history.undoStack.size();
        send(c.kind, c.expected);
        EXPECT_EQ(c.read(*t), c.expected) << c.kind;
        EXPECT_EQ(history.undoStack.size(), before + 1) << c.kind;
        EXPECT_EQ(TopLabel(), c.label) << c.kind;
        // The same value again: the core thread sets, it does not toggle a second time.
        send(c.kind, c.expected);
        EXPECT_EQ(c.read(*t), c.expected) << c.kind;
        EXPECT_EQ(history.undoStack.size(), before + 1) << c.kind;
    }
    // The payload is track 1, send 2, pre on. The entry keeps the send number as its index, as it
    // does for send levels.
    Send<117>(ui_cmd::TrackFxPrePayload{1, 2, 1});
    EXPECT_TRUE(t->is_fx_pre(2));
    EXPECT_EQ(TopLabel(), "Set Track FX Pre/Post");
    EXPECT_EQ(history.undoStack.back().index, 2);
    Send<87>(ui_cmd::TrackIntPayload{1, 2});
    EXPECT_EQ(t->midi_output_mode, 2);
    EXPECT_EQ(TopLabel(), "Set MIDI Output Mode");
}

// The global toggle sets every listed regular track at once; return and record/monitor tracks and ids
// that name no track are left out, and one undo step puts all the changed tracks back.
TEST_F(TrackMixerSession, GlobalContinuousOverdubIsOneUndoStepForEveryRegularTrack) {
    // Tracks 1 and 2 are the regular ones. The return track 1000, the record/monitor track 3 and
    // the unused id 99 are in the list only to be skipped.
    Track* a = s.AddTrack(1);
    Track* b = s.AddTrack(2);
    Track* ret = s.AddTrack(1000);
    ret->set_content_type(kTrackReturnFx);
    Track* rm = s.AddTrack(3);
    rm->set_content_type(kTrackRecordMonitor);
    b->toggle_overdub();  // already on: nothing to record for it
    ApplyTracksContinuousOverdub(ctx, {1, 2, 1000, 3, 99}, true);
    EXPECT_TRUE(a->continuous_overdub);
    EXPECT_TRUE(b->continuous_overdub);
    EXPECT_FALSE(ret->continuous_overdub);
    EXPECT_FALSE(rm->continuous_overdub);
    // Track 2 is republished although it was already on, but it adds no entry, so the history
    // below holds just the one for track 1.
    EXPECT_EQ(dirty, (std::vector<int32_t>{1, 2}));
    ASSERT_EQ(history.undoStack.size(), 1u);
    EXPECT_EQ(TopLabel(), "Set Track Continuous Overdub");

    // Off for both: two entries of one gesture, undone together and redone together.
    ApplyTracksContinuousOverdub(ctx, {1, 2}, false);
    EXPECT_FALSE(a->continuous_overdub);
    EXPECT_FALSE(b->continuous_overdub);
    // One entry from switching on plus two from switching off makes three. The last two share a
    // nonzero gesture id that the first does not have, and that is what groups them for undo.
    ASSERT_EQ(history.undoStack.size(), 3u);
    EXPECT_NE(history.undoStack[2].gestureId, 0u);
    EXPECT_EQ(history.undoStack[1].gestureId, history.undoStack[2].gestureId);
    EXPECT_NE(history.undoStack[0].gestureId, history.undoStack[1].gestureId);
    // The true argument undoes and false redoes. This one call takes back both entries of the
    // newest gesture, so the undo stack drops from three to one.
    ASSERT_TRUE(ApplySessionHistoryGesture(ctx, true, nullptr));
    EXPECT_TRUE(a->continuous_overdub);
    EXPECT_TRUE(b->continuous_overdub);
    EXPECT_EQ(history.undoStack.size(), 1u);
    ASSERT_TRUE(ApplySessionHistoryGesture(ctx, false, nullptr));
    EXPECT_FALSE(a->continuous_overdub);
    EXPECT_FALSE(b->continuous_overdub);
    // The first undo switches both tracks on again and the second reverts the very first command.
    // That one recorded only track 1, so track 2 stays on, as its toggle was made outside the
    // history.
    ASSERT_TRUE(ApplySessionHistoryGesture(ctx, true, nullptr));
    ASSERT_TRUE(ApplySessionHistoryGesture(ctx, true, nullptr));
    EXPECT_FALSE(a->continuous_overdub);
    EXPECT_TRUE(b->continuous_overdub);
}

// Covers both ways of changing layer direction, the range check of the reverse sync mode, and the
// scene a track takes when its play lock is released.
TEST_F(TrackMixerSession, ReverseSetsOrInvertsLayersAndPlayLockReleaseFollowsTheSongRow) {
    Track* t = s.AddTrack(1);
    Layer* a = s.AddLayer(*t, RampClip(64), false);
    Layer* b = s.AddLayer(*t, RampClip(64), false);
    b->Reverse = 1;
    // The layers start with different flags, 0 and 1, and end as 1 and 0. Setting both to the same
    // value would therefore be caught, while the track's own flag simply becomes true.
    Send<81>(ui_cmd::TrackReversePayload{1, 1, 0});  // invert each layer's own flag
    EXPECT_TRUE(t->reverse);
    EXPECT_EQ(a->Reverse, 1);
    EXPECT_EQ(b->Reverse, 0);
    EXPECT_EQ(TopLabel(), "Reverse Track Layers");
    Send<84>(ui_cmd::TrackIdPayload{1});  // every layer forward
    EXPECT_FALSE(t->reverse);
    EXPECT_EQ(a->Reverse, 0);
    EXPECT_EQ(b->Reverse, 0);
    EXPECT_EQ(TopLabel(), "Set Track Reverse");

    // Mode 7 is not accepted and leaves 0 stored, whereas mode 1 is kept as sent.
    Send<82>(ui_cmd::TrackReverseModePayload{1, 7});
    EXPECT_EQ(t->reverse_sync_mode, 0);
    Send<82>(ui_cmd::TrackReverseModePayload{1, 1});
    EXPECT_EQ(t->reverse_sync_mode, 1);

    // The song's row is 5 but the track has a single cell, so the release must end on index 0.
    // Taking the row unclamped would point past the end of the track's scenes.
    s.song->current_scene_mirror.store(5);  // beyond the track's one cell: clamped
    t->current_scene = 0;
    Send<99>(ui_cmd::TrackFlagPayload{1, 1});
    Send<101>(ui_cmd::TrackIdPayload{1});
    EXPECT_FALSE(t->play_lock);
    EXPECT_EQ(t->current_scene, 0);
}

// Each command asks for a value the return track does not have, so a handler that lacks the check
// shows up either in a field or as a history entry. Send still requires every command to be
// reported as handled.
TEST_F(TrackMixerSession, ReturnTracksKeepWhatTheyCannotTake) {
    Track* ret = s.AddTrack(2);
    ret->set_content_type(kTrackReturnFx);
    // The level is read from the track instead of being written as a constant, so the check holds
    // whatever a new track starts with.
    const float mon = ret->mon;
    Send<92>(ui_cmd::TrackFlagPayload{2, 1});
    Send<96>(ui_cmd::TrackFlagPayload{2, 0});
    Send<99>(ui_cmd::TrackFlagPayload{2, 1});
    Send<102>(ui_cmd::TrackFlagPayload{2, 1});
    Send<89>(ui_cmd::TrackParamPayload{2, 0, 0.1f});
    Send<111>(ui_cmd::TrackMonitorStylePayload{2, 1, 1});
    Send<74>(ui_cmd::TrackFlagPayload{2, 1});
    EXPECT_FALSE(ret->autospread);
    EXPECT_TRUE(ret->layers_random_panning);
    EXPECT_FALSE(ret->play_lock);
    EXPECT_FALSE(ret->continuous_overdub);
    EXPECT_EQ(ret->mon, mon);
    EXPECT_EQ(ret->monitor_style, 2);
    EXPECT_FALSE(ret->is_armed());
    EXPECT_TRUE(history.undoStack.empty());
}

// Follows one track through its monitor settings, a rename and its change into a record/monitor
// track, because the same option command is refused before that change and accepted after it.
TEST_F(TrackMixerSession, MonitorStyleRenameAndRecordMonitorOptions) {
    Track* t = s.AddTrack(1);
    Send<111>(ui_cmd::TrackMonitorStylePayload{1, 9, -2});  // an unknown style is 0; -2 keeps the auto rule
    EXPECT_EQ(t->monitor_style, 0);
    EXPECT_EQ(t->monitor_auto_behavior, -1);
    EXPECT_EQ(TopLabel(), "Set Track Monitor Mode");
    Send<111>(ui_cmd::TrackMonitorStylePayload{1, 0, 1});
    EXPECT_EQ(t->monitor_auto_behavior, 1);
    // The style was 0 already and only the auto behaviour changed, so the label names that instead
    // of the monitor mode.
    EXPECT_EQ(TopLabel(), "Set Track Monitor AUTO Behavior");

    dirty.clear();
    Send<85>(ui_cmd::TrackNamePayload{1, t->get_name()});  // equal: not even republished
    EXPECT_TRUE(dirty.empty());
    // The name is stored as sent, with the spaces around it kept.
    Send<85>(ui_cmd::TrackNamePayload{1, " Bass "});
    EXPECT_EQ(t->get_name(), " Bass ");
    EXPECT_EQ(history.undoStack.back().kind, TrackRenamed);

    // Both options below must leave the track's values alone, 120 seconds included, and add no
    // entry, so the count is taken before them.
    const size_t before = history.undoStack.size();
    Send<67>(ui_cmd::TrackFlagPayload{1, 1});  // an audio track takes no record/monitor option
    Send<70>(ui_cmd::TrackSecondsPayload{1, 30});
    EXPECT_FALSE(t->rm_start_with_master);
    EXPECT_EQ(t->rm_max_record_seconds, 120);
    EXPECT_EQ(history.undoStack.size(), before);
    // This turns the audio track into a record/monitor track, after which the same 30 second limit
    // that was refused above is stored and recorded.
    Send<66>(ui_cmd::TrackFlagPayload{1, 1});
    EXPECT_EQ(t->content_type.load(), kTrackRecordMonitor);
    EXPECT_EQ(history.undoStack.back().kind, TrackRecordMonitor);
    Send<70>(ui_cmd::TrackSecondsPayload{1, 30});
    EXPECT_EQ(t->rm_max_record_seconds, 30);
    EXPECT_EQ(TopLabel(), "Set RM Max Record Seconds");
}

// The track is made a record/monitor track first, and that adds an entry of its own, so the counts
// are compared with the size taken after it.
TEST_F(TrackMixerSession, ClearingACaptureIssueIsOneUndoableStepOnlyWhenThereWasOne) {
    Track* t = s.AddTrack(1);
    Send<66>(ui_cmd::TrackFlagPayload{1, 1});
    const size_t before = history.undoStack.size();
    dirty.clear();
    Send<71>(ui_cmd::TrackIdPayload{1});  // nothing to clear: no entry
    EXPECT_EQ(history.undoStack.size(), before);
    // Sets an issue directly, with 480 dropped frames and mask 3, in place of a real capture. Undo
    // must bring back both numbers, so the entry has to keep them from before the clearing.
    t->set_rm_capture_status(480, 3);
    Send<71>(ui_cmd::TrackIdPayload{1});
    EXPECT_EQ(t->rm_capture_issue_mask.load(), 0);
    EXPECT_EQ(t->rm_capture_dropped_frames.load(), 0);
    ASSERT_EQ(history.undoStack.size(), before + 1);
    EXPECT_EQ(TopLabel(), "Clear RM Capture Issue");
    EXPECT_FALSE(dirty.empty()) << "the page hears of the cleared state";

    // Kinds 120 and 121 are undo and redo. They go through the session history handler, not the
    // mixer handler that Send calls.
    UiCommand undo;
    undo.emplace<120>();
    ASSERT_TRUE(ExecuteSessionHistoryCommandCore(ctx, undo));
    EXPECT_EQ(t->rm_capture_issue_mask.load(), 3);
    EXPECT_EQ(t->rm_capture_dropped_frames.load(), 480);
    UiCommand redo;
    redo.emplace<121>();
    ASSERT_TRUE(ExecuteSessionHistoryCommandCore(ctx, redo));
    EXPECT_EQ(t->rm_capture_issue_mask.load(), 0);
}

// Track 1 is audio, 2 is MIDI and 3 is a return track, so that each refusal has a track to show
// it.
TEST_F(TrackMixerSession, RoutingRulesAndTheirHistory) {
    Track* t = s.AddTrack(1);
    Track* midi = s.AddTrack(2);
    midi->set_content_type(kTrackMidi);
    Track* ret = s.AddTrack(3);
    ret->set_content_type(kTrackReturnFx);

    // The MIDI track takes no audio input channels, so the command leaves no entry.
    Send<109>(ui_cmd::TrackChannelsPayload{2, {1}});
    EXPECT_TRUE(history.undoStack.empty());

    // Negative channel pairs select named targets: -2, -2 is stored as "pfl" and -1, -1 as
    // "master".
    Send<110>(ui_cmd::TrackChannelsPayload{1, {-2, -2}});
    EXPECT_EQ(t->get_output_target(), "pfl");
    EXPECT_EQ(history.undoStack.back().kind, TrackOutputRouting);
    EXPECT_EQ(history.undoStack.back().newOutputTarget, "pfl");
    Send<110>(ui_cmd::TrackChannelsPayload{1, {-1, -1}});
    EXPECT_EQ(t->get_output_target(), "master");

    struct Case {
        int32_t source, tap;
        int mode, stored_source;
    };
    // Refused sources leave mode 0 and source -1. The accepted row has to stay last, because the
    // checks after the loop read its tap point 3 and its history entry.
    const Case cases[] = {
        {3, 0, 0, -1},   // a return track
        {1, 0, 0, -1},   // itself
        {99, 0, 0, -1},  // missing
        {-2, 0, 0, -1},  // the master, but not a record/monitor track
        {2, 3, 1, 2},    // another track with its tap point
    };
    for (const Case& c : cases) {
        Send<106>(ui_cmd::TrackInternalInputPayload{1, c.source, c.tap});
        EXPECT_EQ(t->internal_input_mode, c.mode) << c.source;
        EXPECT_EQ(t->internal_input_source_track_id, c.stored_source) << c.source;
    }
    EXPECT_EQ(t->internal_input_tap_point, 3);
    EXPECT_EQ(history.undoStack.back().kind, TrackInternalInputRouting);

    Send<86>(ui_cmd::TrackMidiInputPayload{2, "Keys", 4});
    EXPECT_EQ(midi->get_midi_input_device_name(), "Keys");
    EXPECT_EQ(history.undoStack.back().kind, TrackMidiInputDevice);
    const size_t before = history.undoStack.size();
    Send<86>(ui_cmd::TrackMidiInputPayload{2, "Keys", 4});
    EXPECT_EQ(history.undoStack.size(), before);
}

// The handler must remember whether the mute came from PFL: the first on and off pair mutes and
// unmutes, while the second finds the track already muted and must leave it so.
TEST_F(TrackMixerSession, PflMutesOnlyWhatItMuted) {
    Track* t = s.AddTrack(1);
    s.song->pflMutesTrack = true;
    Send<107>(ui_cmd::TrackFlagPayload{1, 1});
    EXPECT_TRUE(t->muted);
    Send<107>(ui_cmd::TrackFlagPayload{1, 0});
    EXPECT_FALSE(t->muted);
    Send<75>(ui_cmd::TrackFlagPayload{1, 1});
    Send<107>(ui_cmd::TrackFlagPayload{1, 1});
    Send<107>(ui_cmd::TrackFlagPayload{1, 0});
    EXPECT_TRUE(t->muted);  // muted by hand before: stays muted
}

// Goes through two arm behaviours in turn. Under the first, the arm given by one selection is
// taken back by the next, unless the user has touched it in between.
TEST_F(TrackMixerSession, SelectionArmsByTheArmBehaviour) {
    Track* a = s.AddTrack(1);
    Track* b = s.AddTrack(2);
    Track* ret = s.AddTrack(3);
    ret->set_content_type(kTrackReturnFx);
    SongSettings prefs;
    prefs.armBehavior = 2;  // follow the selection
    PublishPreferencesSnapshot(prefs);
    Send<72>(ui_cmd::SelectTrackPayload{1});
    EXPECT_TRUE(a->is_armed());
    Send<72>(ui_cmd::SelectTrackPayload{2});
    EXPECT_FALSE(a->is_armed());
    EXPECT_TRUE(b->is_armed());
    // Changed by hand while followed: the arm stays as the user left it.
    Send<74>(ui_cmd::TrackFlagPayload{2, 0});
    Send<74>(ui_cmd::TrackFlagPayload{2, 1});
    // Payload 0 moves to the previous track and 1 to the next. Track 2 was switched off and on by
    // hand, so its final value is unchanged, yet it is no longer disarmed when the selection
    // leaves it.
    Send<73>(ui_cmd::SelectAdjacentTrackPayload{0});
    EXPECT_TRUE(a->selected);
    EXPECT_TRUE(b->is_armed());
    // The next track after the last usable one: the return track is skipped, nothing changes.
    Send<73>(ui_cmd::SelectAdjacentTrackPayload{1});
    EXPECT_TRUE(b->selected);
    Send<73>(ui_cmd::SelectAdjacentTrackPayload{1});
    EXPECT_TRUE(b->selected);

    prefs.armBehavior = 1;  // exclusive
    PublishPreferencesSnapshot(prefs);
    // Set directly on the track, without a command, so tracks 1 and 2 are both armed before the
    // exclusive selection has to disarm the other one.
    a->set_armed(true);
    Send<72>(ui_cmd::SelectTrackPayload{1});
    EXPECT_TRUE(a->is_armed());
    EXPECT_FALSE(b->is_armed());
    EXPECT_FALSE(ret->is_armed());
}

// Kinds 118 and 119 are the track's own layer undo and redo. Each is recorded in the session
// history as a layer removed or added, and does not move through that history.
TEST_F(TrackMixerSession, TrackUndoHoldsTheLayerAndRedoBringsItBack) {
    Track* t = s.AddTrack(1);
    s.AddLayer(*t, RampClip(64), false);
    Layer* newest = s.AddLayer(*t, RampClip(64), false);
    // A redo brings back only a layer whose clip is still in the pool.
    s.song->audio_clip_pool.push_back(s.clips.back().release());
    // The entry points at the same Layer object, not a copy. The layer is marked free but also
    // held by the history, so the redo can bring back that very object and drop the hold to 0.
    Send<118>(ui_cmd::TrackIdPayload{1});
    EXPECT_TRUE(newest->free);
    ASSERT_EQ(history.undoStack.size(), 1u);
    EXPECT_EQ(history.undoStack[0].kind, LayerRemoved);
    EXPECT_EQ(history.undoStack[0].layer.get(), newest);
    EXPECT_EQ(newest->held, 1);
    Send<119>(ui_cmd::TrackIdPayload{1});
    EXPECT_FALSE(newest->free);
    EXPECT_EQ(newest->held, 0);
    EXPECT_EQ(history.undoStack.back().kind, LayerAdded);
    // Nothing left to redo: the redo changes nothing and records nothing.
    const size_t before = history.undoStack.size();
    // The earlier redo used up the only undone layer, so the history size must not move.
    Send<119>(ui_cmd::TrackIdPayload{1});
    EXPECT_EQ(history.undoStack.size(), before);
}

// Spreading copies the track's last recorded layer into each of its other cells as one undo step that
// holds the cells as they were; without a remembered layer, or with one without material, nothing is
// recorded.
TEST_F(TrackMixerSession, SpreadLastLayerFillsTheOtherCellsAsOneStep) {
    Track* t = s.AddTrack(1, 3);
    Send<95>(ui_cmd::TrackIdPayload{1});
    EXPECT_TRUE(history.undoStack.empty()) << "no layer was recorded yet";
    Layer* take = s.AddLayer(*t, RampClip(64), false);
    // No recording runs here, so the scene and layer id that name the last take are filled in by
    // hand.
    t->last_recorded_scene = 0;
    t->last_recorded_layer = take->Id;
    // Counts only layers whose free flag is 0, because a cell's list can also contain layers that
    // are not in use.
    auto in_use = [](const Scene* cell) {
        int used = 0;
        for (const Layer* l : cell->layers) used += l->free == 0 ? 1 : 0;
        return used;
    };
    dirty.clear();
    Send<95>(ui_cmd::TrackIdPayload{1});
    ASSERT_EQ(t->scenes.size(), 3u);
    for (const Scene* cell : t->scenes) EXPECT_EQ(in_use(cell), 1);
    // The copies share the take's clip pointer, so spreading does not duplicate the samples.
    EXPECT_EQ(t->scenes[2]->layers[0]->clip, take->clip);
    ASSERT_EQ(history.undoStack.size(), 1u);
    EXPECT_EQ(history.undoStack[0].kind, TrackCleared);
    // The entry keeps all three cells as they were before the spread: one layer in use in the
    // first, none in the second.
    ASSERT_EQ(history.undoStack[0].detachedScenes.size(), 3u);
    EXPECT_EQ(in_use(history.undoStack[0].detachedScenes[0].get()), 1);
    EXPECT_EQ(in_use(history.undoStack[0].detachedScenes[1].get()), 0);
    EXPECT_EQ(dirty, std::vector<int32_t>{1});

    // A layer that lost its material spreads nothing.
    take->clip = nullptr;
    Send<95>(ui_cmd::TrackIdPayload{1});
    EXPECT_EQ(history.undoStack.size(), 1u);
}

// Uses a real CoreThread and DispatchCommand instead of the fixture's Send, to show that the
// commands reach these handlers through the index.
TEST_F(TrackMixerSession, BranchesAreInstalledInTheCommandIndex) {
    CoreThread core(s.song.get(), s.server, s.song->midi_server, s.server);
    Track* t = s.AddTrack(1);
    // The test compares against this starting count instead of zero, so commands left unhandled
    // earlier in the process do not matter.
    const uint64_t unhandled = UnhandledCommandCount();
    UiCommand cmd;
    cmd.emplace<75>(ui_cmd::TrackFlagPayload{1, 1});
    DispatchCommand(core, cmd);
    EXPECT_TRUE(t->muted);
    for (int kind : {66, 72, 74, 88, 95, 103, 110, 117, 118, 119})
        EXPECT_FALSE(CommandBranchIsPlaceholder(kind)) << kind;
    EXPECT_EQ(UnhandledCommandCount(), unhandled);
    ASSERT_NE(CoreSessionHistory(core), nullptr);
    // This is the core thread's own history, separate from the fixture's, and it holds just the
    // mute sent above.
    EXPECT_EQ(CoreSessionHistory(core)->undoStack.size(), 1u);
    DiscardCoreSessionHistory(core);

    // The deferred-state clearing forgets the arm the selection changed.
    SongSettings prefs;
    prefs.armBehavior = 2;
    PublishPreferencesSnapshot(prefs);
    UiCommand select;
    select.emplace<72>(ui_cmd::SelectTrackPayload{1});
    DispatchCommand(core, select);
    // Selecting track 1 under the follow behaviour makes it the followed track. After
    // joinAndClearDeferred the id must be -1 again, meaning no track is followed.
    EXPECT_EQ(CoreArmFollowState(core).followTrackId, 1);
    core.joinAndClearDeferred();
    EXPECT_EQ(CoreArmFollowState(core).followTrackId, -1);
}

}  // namespace
