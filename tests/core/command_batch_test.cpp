// The batch rule and the coalescing of keyed edits: only the last command of a key survives within an
// unbroken keyed run, request ids keep commands alive, whole ids never merge two tracks, and the batch
// ends at a stop, at 256 commands or after the long-running kinds while the engine is active.
#include <gtest/gtest.h>

#include "audio/session_engine_impl.h"
#include "core/command_batch.h"
#include "core/command_index.h"
#include "core/core_thread.h"
#include "song/song.h"

namespace {

// Pushes commands into the interface ring, lets CommandBatch::take move them into a batch, and
// checks how many were taken and which are still live. No core thread runs, so nothing is
// executed. The ring keeps whatever a take leaves behind, and a batch is cleared before it is
// filled again. Tests with several rounds therefore have to mind what remains in both.
class Batch : public ::testing::Test {
protected:
    Batch() { CreateUiBusQueues(); }
    ~Batch() override { DestroyUiBusQueues(); }

    // Returns void because gtest's ASSERT macros leave the function with a plain return.
    static void PushVolume(int32_t track, float value) {
        UiCommand cmd;
        auto& p = cmd.emplace<88>();
        p.trackId = track;
        p.value = value;
        ASSERT_TRUE(TryPushUiCommand(cmd));
    }
    // The kind is a template argument of emplace, so a runtime value needs a branch per kind. A
    // kind not listed here silently becomes 8; add a branch before using a new one.
    static void PushKind(int kind) {
        UiCommand cmd;
        if (kind == 1) cmd.emplace<1>();
        else if (kind == 63) cmd.emplace<63>();
        else if (kind == 221) cmd.emplace<221>();
        else cmd.emplace<8>();
        ASSERT_TRUE(TryPushUiCommand(cmd));
    }
    static void PushStartPoint(int32_t track, int32_t layer, const char* requestId) {
        UiCommand cmd;
        auto& p = cmd.emplace<212>();
        p.trackId = track;
        p.sceneId = 0;
        p.layerId = layer;
        p.requestId = requestId;
        ASSERT_TRUE(TryPushUiCommand(cmd));
    }
    // Superseded commands stay in the batch and are only marked as not live, so these indices
    // match the push order.
    std::vector<size_t> Live() {
        std::vector<size_t> live;
        for (size_t i = 0; i < batch.size(); ++i)
            if (batch.live(i)) live.push_back(i);
        return live;
    }

    CommandBatch batch;
};

TEST_F(Batch, TenVolumeEditsRunOnlyTheLast) {
    for (int i = 0; i < 10; ++i) PushVolume(1, 0.1f * static_cast<float>(i));
    // The count includes the nine superseded edits: 10 taken, 1 live.
    EXPECT_EQ(batch.take(GetUiCommandRing(), true), 10u);
    ASSERT_EQ(Live(), std::vector<size_t>{9});
    EXPECT_FLOAT_EQ(batch.at(9).get_if<88>()->value, 0.9f);
}

TEST_F(Batch, UnkeyedCommandBreaksTheRun) {
    PushVolume(1, 0.2f);
    PushKind(8);
    PushVolume(1, 0.3f);
    batch.take(GetUiCommandRing(), true);
    // Both volume edits have the same key, but merging them would move a change across the command
    // between them.
    EXPECT_EQ(Live(), (std::vector<size_t>{0, 1, 2}));
}

TEST_F(Batch, WholeIdsKeepTracksApart) {
    // 65537 shares its low 16 bits with track 1.
    PushVolume(1, 0.2f);
    PushVolume(65537, 0.3f);
    batch.take(GetUiCommandRing(), true);
    EXPECT_EQ(Live(), (std::vector<size_t>{0, 1}));
}

TEST_F(Batch, RequestIdsKeepLayerEditsAlive) {
    PushStartPoint(1, 4, "r1");
    PushStartPoint(1, 4, "r2");
    PushStartPoint(1, 4, "");
    PushStartPoint(1, 4, "");
    batch.take(GetUiCommandRing(), true);
    // Commands 0 and 1 carry request ids and survive; 2 and 3 have none and share a key, so only
    // the later one stays.
    EXPECT_EQ(Live(), (std::vector<size_t>{0, 1, 3}));
}

TEST_F(Batch, BatchLimitsFollowTheEngineState) {
    for (int i = 0; i < 300; ++i) PushKind(8);
    EXPECT_EQ(batch.take(GetUiCommandRing(), true), 256u);
    batch.clear();
    // The first take stopped at 256 of the 300, which leaves 44 in the ring.
    EXPECT_EQ(batch.take(GetUiCommandRing(), true), 44u);
    batch.clear();
    for (int i = 0; i < 300; ++i) PushKind(8);
    // With the engine inactive the limit of 256 does not apply.
    EXPECT_EQ(batch.take(GetUiCommandRing(), false), 300u);
}

TEST_F(Batch, StopAndLongKindsEndTheBatch) {
    struct Case {
        int kind;
        bool engineActive;
        size_t taken;
    };
    // Kind 1 ends the batch in either engine state, with itself as the last command taken: 8 and 1
    // make 2. Kind 63 does so only while the engine is active; otherwise all 4 are taken.
    const Case cases[] = {{1, true, 2}, {1, false, 2}, {63, true, 2}, {63, false, 4}, {221, true, 2}};
    for (const Case& c : cases) {
        batch.clear();
        PushKind(8);
        PushKind(c.kind);
        PushKind(8);
        PushKind(8);
        EXPECT_EQ(batch.take(GetUiCommandRing(), c.engineActive), c.taken) << c.kind;
        batch.clear();
        // Drains the commands the case left in the ring, so that the next case counts only its
        // own.
        batch.take(GetUiCommandRing(), false);
    }
}

TEST(CommandIndex, NamesAndBranches) {
    EXPECT_STREQ(CommandKindName(0), "TransportPlayCommand");
    EXPECT_STREQ(CommandKindName(134), "TrackSetNativeParameterCommand");
    EXPECT_STREQ(CommandKindName(234), "ReservedCommand234");
    // Kind 234 still has a name of its own, while 235 falls outside the range.
    EXPECT_STREQ(CommandKindName(235), "UnknownCommand");
    const int reserved[] = {8, 9, 34, 35, 36, 39, 40, 41, 42, 43, 44, 52, 144, 145, 153, 154, 164, 170, 176, 218, 219, 234};
    for (int kind : reserved) EXPECT_FALSE(CommandKindHasBranch(kind)) << kind;
    int withBranch = 0;
    for (int k = 0; k < kCommandKindCount; ++k) withBranch += CommandKindHasBranch(k) ? 1 : 0;
    // The 22 kinds listed above are only part of the 32 without a branch.
    EXPECT_EQ(withBranch, kCommandKindCount - 32);
    // A kind that has no branch refuses registration.
    EXPECT_FALSE(RegisterCommandBranch(8, [](CoreThread&, UiCommand&) {}));
}

}  // namespace

namespace {
TEST(CommandIndex, PlaceholderBranchCountsTheCommand) {
    CoreThread core(nullptr, nullptr, nullptr, nullptr);
    // The counter is a running total that other tests may have raised, so only the difference
    // counts.
    const uint64_t before = UnhandledCommandCount();
    UiCommand cmd;
    // Kinds whose families have no branch yet.
    if (CommandBranchIsPlaceholder(227)) {
        cmd.emplace<227>();
    } else if (CommandBranchIsPlaceholder(186)) {
        cmd.emplace<186>();
    } else {
        GTEST_SKIP() << "kinds 227 and 186 have their branches now";
    }
    DispatchCommand(core, cmd);
    EXPECT_EQ(UnhandledCommandCount(), before + 1);
    UiCommand reserved;
    reserved.emplace<8>();
    DispatchCommand(core, reserved);
    // Reserved kinds are dropped without being counted; only placeholder branches raise the total.
    EXPECT_EQ(UnhandledCommandCount(), before + 1);
}
}  // namespace

namespace {
// The bar handler and the session refresh leave a cell's layer list to the core thread: the command
// makes the cell a pending publication of the batch, once however often it is asked for.
TEST(CommandIndex, CellLayersCommandMarksTheCellForPublication) {
    CreateUiBusQueues();
    {
        // The inner block destroys the core thread and the song before the queues go.
        auto song = std::make_unique<Song>(ProcessSessionEngine());
        song->set_num_scenes(2);
        song->add_track(4, 0, 2, false);
        CoreThread core(song.get(), nullptr, nullptr, nullptr);
        const size_t before = core.pendingSceneLayers();
        UiCommand cmd;
        cmd.emplace<185>(ui_cmd::FireTrackRecordingStartedPayload{4, 1});
        DispatchCommand(core, cmd);
        DispatchCommand(core, cmd);
        // Two commands for the same cell add one pending entry, while a different row of the same
        // track below adds a second.
        EXPECT_EQ(core.pendingSceneLayers(), before + 1);
        cmd.emplace<185>(ui_cmd::FireTrackRecordingStartedPayload{4, 0});
        DispatchCommand(core, cmd);
        EXPECT_EQ(core.pendingSceneLayers(), before + 2);
    }
    DestroyUiBusQueues();
}
}  // namespace
