// Master and PFL commands on the core thread: each setter's clamp, the history entry it records (and
// only when something changed), the preference it writes back, the state event it publishes, and the
// undo that puts the old value back the same way.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "audio/master.h"
#include "audio/session_engine_impl.h"
#include "core/core_shared_routines.h"
#include "core/master_state_commands.h"
#include "core/session_history.h"
#include "core/session_history_apply.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "song/song.h"

namespace {

class MasterCommands : public ::testing::Test {
protected:
    // The song is built in the initialiser list, before the queues exist and the preferences are
    // published. The handlers run only after both are ready and the history is bound to the song.
    MasterCommands() : song(std::make_unique<Song>(ProcessSessionEngine())) {
        CreateUiBusQueues();
        PublishPreferencesSnapshot(SongSettings{});
        ctx.song = song.get();
        ctx.history = &history;
        history.set_song(song.get());
    }
    ~MasterCommands() override {
        // Must come before the members are destroyed, so the history lets go of its entries while
        // the song is alive.
        history.clear_all();
        DestroyUiBusQueues();
    }

    // Also checks that the handler claims the command. A claimed command may still have refused
    // its value, so the tests look at the state separately.
    void Run(UiCommand& cmd) { ASSERT_TRUE(ExecuteMasterCommandCore(ctx, cmd)); }
    // The master (21) and PFL (22) state events published since the last call.
    std::vector<int> Events() {
        std::vector<int> kinds;
        UiEvent evt;
        while (TryPopUiEvent(evt)) {
            // Events of other kinds are popped and dropped, so the ring is empty afterwards and
            // the next call sees only newer ones.
            if (evt.kind() == 21 || evt.kind() == 22) kinds.push_back(evt.kind());
            evt.reset();
        }
        return kinds;
    }
    std::string TopLabel() const {
        return history.undoStack.empty() ? "" : SessionHistoryActionName(history.undoStack.back(), false);
    }
    bool Undo() { return StepSessionHistory(ctx, true, nullptr); }
    // Goes through the fixture's song and not through ctx, so it stays usable when a test clears
    // ctx.song.
    Master& master() { return *song->master; }

    std::unique_ptr<Song> song;
    SessionHistory history;
    CoreCommandContext ctx;
};

TEST_F(MasterCommands, LevelsClampRecordPublishAndUndo) {
    struct Case {
        int kind;
        float value;
        double expected;  // the level afterwards
        bool recorded;
        int event;
    };
    // The order matters, as each case starts from the level the previous one left. After -2 has
    // set the volume to 0, NaN and infinity are refused and leave it there; infinity is not
    // clamped to a maximum.
    const Case cases[] = {
        {45, 0.5f, 0.5, true, 21},
        {45, -2.0f, 0.0, true, 21},  // a negative level is silence
        {45, std::numeric_limits<float>::quiet_NaN(), 0.0, false, 21},
        {45, std::numeric_limits<float>::infinity(), 0.0, false, 21},
        {53, 0.25f, 0.25, true, 22},
        {53, 0.25f, 0.25, false, 22},  // the same value records nothing but still reports
    };
    for (const Case& c : cases) {
        const size_t before = history.undoStack.size();
        UiCommand cmd;
        if (c.kind == 45) cmd.emplace<45>(ui_cmd::MasterLevelPayload{c.value});
        if (c.kind == 53) cmd.emplace<53>(ui_cmd::MasterLevelPayload{c.value});
        Run(cmd);
        const double level = c.kind == 45 ? master().get_volume() : master().get_pfl_level();
        EXPECT_DOUBLE_EQ(level, c.expected) << c.kind << " " << c.value;
        EXPECT_EQ(history.undoStack.size(), before + (c.recorded ? 1 : 0)) << c.kind << " " << c.value;
        // Exactly one state event follows each command, even a refused or repeated one, so the
        // page can correct a control that shows the wrong level.
        EXPECT_EQ(Events(), std::vector<int>{c.event}) << c.kind << " " << c.value;
    }
    EXPECT_EQ(TopLabel(), "Set PFL Volume");
    // Three steps were recorded: volume 0.5, volume 0 and PFL 0.25. The first undo returns the PFL
    // to its initial 1.0, the second takes the volume from 0 back to 0.5.
    ASSERT_TRUE(Undo());
    EXPECT_DOUBLE_EQ(master().get_pfl_level(), 1.0);
    EXPECT_EQ(Events(), std::vector<int>{22});
    EXPECT_EQ(TopLabel(), "Set Master Volume");
    ASSERT_TRUE(Undo());
    EXPECT_DOUBLE_EQ(master().get_volume(), 0.5);
}

TEST_F(MasterCommands, ReturnLevelIsClampedWrittenBackAndPublishesNothing) {
    UiCommand cmd;
    cmd.emplace<46>(ui_cmd::MasterReturnLevelPayload{2, 0.4f});
    Run(cmd);
    // 1.7 is clamped to 1.0, and the preference receives the clamped value. The index counts from
    // 0, so return 2 is stored in masterReturnFx3.
    cmd.emplace<46>(ui_cmd::MasterReturnLevelPayload{2, 1.7f});
    Run(cmd);
    EXPECT_FLOAT_EQ(master().get_return_level(2), 1.0f);
    EXPECT_FLOAT_EQ(GetPreferencesSnapshot().masterReturnFx3, 1.0f);
    EXPECT_EQ(TopLabel(), "Set Master Return Level");
    EXPECT_EQ(history.undoStack.back().index, 2);
    EXPECT_TRUE(Events().empty());
    cmd.emplace<46>(ui_cmd::MasterReturnLevelPayload{4, 0.5f});  // no such return
    Run(cmd);
    // Still the two steps for 0.4 and 1.0; index 4 is ignored without an entry.
    EXPECT_EQ(history.undoStack.size(), 2u);

    ASSERT_TRUE(Undo());
    // The undo has to write the preference as well as the master, or the two would disagree
    // afterwards.
    EXPECT_FLOAT_EQ(master().get_return_level(2), 0.4f);
    EXPECT_FLOAT_EQ(GetPreferencesSnapshot().masterReturnFx3, 0.4f);
}

TEST_F(MasterCommands, FilterChangesRecordWriteBackAndPublishOnlyWhenTheValueMoves) {
    struct Case {
        int32_t param;
        float value;
        float stored;  // as the master clamps it
        bool changed;
    };
    const Case cases[] = {
        {0, 1.0f, 1.0f, true},
        {0, 1.0f, 1.0f, false},                                        // the same value: nothing at all
        {2, -40.0f, -24.0f, true},                                     // gains end at -24 dB
        {4, 5000.0f, 1000.0f, true},                                   // the low split ends at 1000 Hz
        {5, std::numeric_limits<float>::infinity(), 12000.0f, false},  // refused
        {6, 1.0f, 0.0f, false},                                        // no such parameter
    };
    for (const Case& c : cases) {
        const size_t before = history.undoStack.size();
        UiCommand cmd;
        cmd.emplace<51>(ui_cmd::MasterFilterParamPayload{c.param, c.value});
        Run(cmd);
        // Parameter 6 does not exist, so there is no stored value to read back; for it only the
        // missing step and event are checked.
        if (c.param < 6) {
            EXPECT_FLOAT_EQ(master().get_filter_param(c.param), c.stored) << c.param;
        }
        EXPECT_EQ(history.undoStack.size(), before + (c.changed ? 1 : 0)) << c.param;
        // Unlike the levels, a filter value that does not move publishes nothing.
        EXPECT_EQ(Events().size(), c.changed ? 1u : 0u) << c.param;
    }
    const SongSettings prefs = GetPreferencesSnapshot();
    // Parameter 0 is a switch sent as a float, 1.0 for on, and is kept as a bool in the
    // preferences. The refused infinity leaves the high cut at 12000.
    EXPECT_TRUE(prefs.masterLoCutEnabled);
    EXPECT_FLOAT_EQ(prefs.masterLowShelfGainDb, -24.0f);
    EXPECT_FLOAT_EQ(prefs.masterLoCutFreq, 1000.0f);
    EXPECT_FLOAT_EQ(prefs.masterHiCutFreq, 12000.0f);
    EXPECT_EQ(TopLabel(), "Set Master Filter");

    // The last recorded step is parameter 4, since the two cases after it changed nothing. Its old
    // value 80 returns to the master and to the preferences, and the change is published like a
    // direct one.
    ASSERT_TRUE(Undo());
    EXPECT_FLOAT_EQ(master().get_filter_param(4), 80.0f);
    EXPECT_FLOAT_EQ(GetPreferencesSnapshot().masterLoCutFreq, 80.0f);
    EXPECT_EQ(Events(), std::vector<int>{21});
}

TEST_F(MasterCommands, OutputListsRecordOnlyChangesAndThePflKeepsAPair) {
    UiCommand cmd;
    for (int i = 0; i < 2; ++i) {  // the second time nothing changes: no history, same report
        cmd.emplace<47>(ui_cmd::MasterOutputChannelsPayload{{4, 5}});
        Run(cmd);
        EXPECT_EQ(Events(), std::vector<int>{21});
    }
    EXPECT_EQ(master().get_output_channels(), (std::vector<int32_t>{4, 5}));
    EXPECT_EQ(GetPreferencesSnapshot().masterOutputChannels, (std::vector<int32_t>{4, 5}));
    EXPECT_EQ(history.undoStack.size(), 1u);
    EXPECT_EQ(TopLabel(), "Set Master Output Routing");

    // Set directly on the master, so it leaves no history entry, and with a single channel, a list
    // the command itself would refuse.
    master().set_pfl_channels({7});
    struct Case {
        std::vector<int32_t> channels;
        std::vector<int32_t> expected;
        bool recorded;
    };
    // Each case starts from the pair the previous one left: {3} is too short and keeps {7}, {2, 3,
    // 9} becomes {2, 3}, and the empty list keeps that.
    const Case cases[] = {
        {{3}, {7}, false},          // fewer than two leave the pair alone
        {{2, 3, 9}, {2, 3}, true},  // a one-entry list is widened, then the first two are taken
        {{}, {2, 3}, false},
    };
    for (const Case& c : cases) {
        const size_t before = history.undoStack.size();
        cmd.emplace<54>(ui_cmd::MasterOutputChannelsPayload{c.channels});
        Run(cmd);
        EXPECT_EQ(master().get_pfl_channels(), c.expected);
        EXPECT_EQ(history.undoStack.size(), before + (c.recorded ? 1 : 0));
        EXPECT_EQ(Events(), std::vector<int>{22});
    }
    EXPECT_EQ(GetPreferencesSnapshot().pflOutputChannels, (std::vector<int32_t>{2, 3}));

    // The undo hands {7} to the same rule that refuses short lists, so the channels stay at {2,
    // 3}. The step is still used up, which is why the next undo reaches the output routing.
    ASSERT_TRUE(Undo());  // the PFL pair: the old list had one entry, so the pair stays
    EXPECT_EQ(master().get_pfl_channels(), (std::vector<int32_t>{2, 3}));
    ASSERT_TRUE(Undo());
    EXPECT_EQ(master().get_output_channels(), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(GetPreferencesSnapshot().masterOutputChannels, (std::vector<int32_t>{0, 1}));
}

TEST_F(MasterCommands, RecordingStartPausesOnceAndStops) {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char folder_template[] = "/tmp/qv_master_cmd_XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::string path = std::string(folder_template) + "/Master_test.wav";
    UiCommand cmd;
    cmd.emplace<48>(ui_cmd::MasterRecordStartPayload{path, 44100});
    Run(cmd);
    EXPECT_TRUE(master().is_recording());
    EXPECT_EQ(Events(), std::vector<int>{21});
    // The first round pauses and publishes one event; the second finds the recording already
    // paused and stays silent.
    for (int i = 0; i < 2; ++i) {  // the second pause changes nothing and publishes nothing
        cmd.emplace<50>(ui_cmd::MasterRecordPausePayload{1});
        Run(cmd);
        EXPECT_EQ(Events().size(), i == 0 ? 1u : 0u);
    }
    EXPECT_TRUE(master().is_recording_paused());
    // Stopping also has to work from the paused state. The folder is removed only after the stop
    // has ended the recording into it.
    cmd.emplace<49>();
    Run(cmd);
    EXPECT_FALSE(master().is_recording());
    EXPECT_EQ(Events(), std::vector<int>{21});
    std::filesystem::remove_all(folder_template);
}

TEST_F(MasterCommands, WithoutAMasterNothingHappens) {
    // Only the context loses its song. The level command is still claimed, as Run asserts, but it
    // must neither publish nor record anything.
    ctx.song = nullptr;
    UiCommand cmd;
    cmd.emplace<45>(ui_cmd::MasterLevelPayload{0.5f});
    Run(cmd);
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(history.undoStack.empty());
    // A kind outside this handler's set returns false even without a song, so false means "not
    // mine" and not "failed".
    cmd.emplace<57>();
    EXPECT_FALSE(ExecuteMasterCommandCore(ctx, cmd));
}

}  // namespace
