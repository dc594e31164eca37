// The state reports the session refresh and the page's metronome request ask the core thread for:
// the master, the PFL and the metronome state, each published from the live objects; without a Song
// nothing is published.
#include "core/master_state_commands.h"

#include <gtest/gtest.h>

#include <memory>

#include "audio/master.h"
#include "audio/session_engine_impl.h"
#include "core/command_index.h"
#include "core/core_thread.h"
#include "core/session_history.h"
#include "foundation/ui_bus.h"
#include "song/song.h"
#include "tracks/metro.h"

namespace {

// Each test runs between the creation and the destruction of the UI bus queues. The Song and
// CoreThread are locals of the test body, so they are gone before the destructor takes the queues
// away, and each test resets the events it holds before it ends.
class StateReports : public ::testing::Test {
protected:
    StateReports() { CreateUiBusQueues(); }
    ~StateReports() override { DestroyUiBusQueues(); }

    // Runs one payload-free command through the handler on the calling thread and returns the
    // first event it queued, or an empty event if there was none. A kind other than 37, 55 or 56
    // leaves the command empty. Later events stay queued and would be popped by the next call, so
    // a report that published twice would upset the check after it.
    static UiEvent Dispatch(CoreThread& core, int kind) {
        UiCommand cmd;
        if (kind == 37) cmd.emplace<37>();
        if (kind == 55) cmd.emplace<55>();
        if (kind == 56) cmd.emplace<56>();
        DispatchCommand(core, cmd);
        UiEvent evt;
        if (!TryPopUiEvent(evt)) evt.reset();
        return evt;
    }
};

TEST_F(StateReports, EachKindPublishesItsStateFromTheLiveObjects) {
    auto song = std::make_unique<Song>(ProcessSessionEngine());
    song->master->set_volume(0.5);
    song->master->set_output_channels({2, 3});
    // The odd indices 1, 3 and 5 land in the high cut's enabled flag, amount and frequency. The
    // low cut is left untouched, so its fields below must show the initial state: off, at 80.
    song->master->set_filter_param(1, 1.0f);
    song->master->set_filter_param(3, -6.0f);
    song->master->set_filter_param(5, 9000.0f);
    song->master->set_pfl_level(0.25);
    song->master->set_pfl_channels({4, 5});
    // The report carries the inverse of this flag: not muted must come out as enabled.
    song->metro->set_is_muted(false);
    song->metro->set_volume(0.75f);
    song->routeToPfl = false;
    CoreThread core(song.get(), nullptr, nullptr, nullptr);

    UiEvent master = Dispatch(core, 37);
    ASSERT_NE(master.get_if<21>(), nullptr);
    // This reference points into the event's own storage, so the event may be reset only after the
    // last check on it.
    const MasterState& m = *master.get_if<21>();
    EXPECT_DOUBLE_EQ(m.volume, 0.5);
    EXPECT_EQ(m.outChannels, (std::vector<int32_t>{2, 3}));
    EXPECT_FALSE(m.masterLoCutEnabled);
    EXPECT_TRUE(m.masterHiCutEnabled);
    EXPECT_FLOAT_EQ(m.masterHiCutAmount, -6.0f);
    EXPECT_FLOAT_EQ(m.masterLoCutFreq, 80.0f);
    EXPECT_FLOAT_EQ(m.masterHiCutFreq, 9000.0f);
    EXPECT_FALSE(m.isRecording);
    master.reset();

    UiEvent pfl = Dispatch(core, 55);
    ASSERT_NE(pfl.get_if<22>(), nullptr);
    EXPECT_DOUBLE_EQ(pfl.get_if<22>()->volume, 0.25);
    EXPECT_EQ(pfl.get_if<22>()->outChannels, (std::vector<int32_t>{4, 5}));
    pfl.reset();

    UiEvent metro = Dispatch(core, 56);
    ASSERT_NE(metro.get_if<6>(), nullptr);
    EXPECT_TRUE(metro.get_if<6>()->enabled);
    EXPECT_FLOAT_EQ(metro.get_if<6>()->volume, 0.75f);
    EXPECT_FALSE(metro.get_if<6>()->toPfl);
    metro.reset();

    // The command index must also list the three kinds as implemented, not as placeholders.
    for (int kind : {37, 55, 56}) EXPECT_FALSE(CommandBranchIsPlaceholder(kind)) << kind;
}

TEST_F(StateReports, WithoutASongNothingIsPublished) {
    CoreThread core(nullptr, nullptr, nullptr, nullptr);
    // Every kind is checked against all three payload types, so a report of the wrong type would
    // fail here too.
    for (int kind : {37, 55, 56}) {
        UiEvent evt = Dispatch(core, kind);
        EXPECT_EQ(evt.get_if<21>(), nullptr) << kind;
        EXPECT_EQ(evt.get_if<22>(), nullptr) << kind;
        EXPECT_EQ(evt.get_if<6>(), nullptr) << kind;
    }
}

TEST(MasterStatePayload, WithoutAMasterTheDefaultsAreReported) {
    // A null master is valid input: the payload is then filled with unity volume, the first output
    // pair and the default cut frequencies.
    const MasterState m = MakeMasterStateEvent(nullptr);
    EXPECT_DOUBLE_EQ(m.volume, 1.0);
    EXPECT_EQ(m.outChannels, (std::vector<int32_t>{0, 1}));
    EXPECT_FLOAT_EQ(m.masterLoCutFreq, 80.0f);
    EXPECT_FLOAT_EQ(m.masterHiCutFreq, 12000.0f);
}

}  // namespace

namespace {

// The page learns the undo and redo steps from the history state the core thread publishes after
// every change of the stacks.
TEST_F(StateReports, AnEditThatEntersTheHistoryPublishesTheHistoryState) {
    auto song = std::make_unique<Song>(ProcessSessionEngine());
    CoreThread core(song.get(), nullptr, nullptr, nullptr);
    UiCommand cmd;
    // The mute is just a simple edit that enters the history; the test looks at the state
    // published after it.
    cmd.emplace<18>().muted = 1;
    DispatchCommand(core, cmd);
    const SessionHistoryState* history = nullptr;
    UiEvent evt;
    // Other events may be queued ahead of the history state, so they are popped and reset until
    // one of kind 19 turns up or the queue runs dry. The matching event is not reset, because the
    // history pointer refers into it.
    while (history == nullptr && TryPopUiEvent(evt)) {
        history = evt.get_if<19>();
        if (history == nullptr) evt.reset();
    }
    ASSERT_NE(history, nullptr);
    EXPECT_TRUE(history->canUndo);
    EXPECT_FALSE(history->canRedo);
    // A prefix test: rfind from position 0 can match only at the very start, so the action's own
    // name after "Undo " is left open.
    EXPECT_EQ(history->undoText.rfind("Undo ", 0), 0u) << history->undoText;
    EXPECT_EQ(history->redoText, "Nothing to redo");
    EXPECT_EQ(history->sessionGeneration, song->projectSessionGeneration);
    ASSERT_EQ(history->undoEntries.size(), 1u);
    EXPECT_EQ(history->undoEntries[0].value, 1);
    EXPECT_GE(history->revision, 1u);
    evt.reset();
}

TEST(HistoryEntries, AGestureIsOneStepNamedAfterItsNewestAction) {
    SessionHistoryStack stack(5);
    // Neighbours with the same non-zero id fold into one step, while each 0 stands alone. The ids
    // 0, 7, 7, 7, 0 thus give three entries with the values 1, 3 and 1, the number of actions in
    // each. The row reads the same from both ends, so the listing order is not pinned here.
    const uint64_t gestures[] = {0, 7, 7, 7, 0};
    for (size_t i = 0; i < stack.size(); ++i) stack[i].gestureId = gestures[i];
    const std::vector<SessionHistoryEntry> entries = BuildHistoryEntryList(stack, true);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].value, 1);
    EXPECT_EQ(entries[1].value, 3);
    EXPECT_EQ(entries[2].value, 1);
    EXPECT_EQ(DescribeHistoryTop("Undo", {}, true), "Nothing to undo");
    EXPECT_EQ(DescribeHistoryTop("", {}, false), "Nothing to redo");
}

}  // namespace
