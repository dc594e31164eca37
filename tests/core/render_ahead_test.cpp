// Render-ahead targets by block size and engine state, the transport-start prefill plan, the project
// restore resume plan and the block period.
#include <gtest/gtest.h>

#include "core/render_ahead.h"

namespace {

// The name is printed when a row fails, since the loop gives no other hint of which inputs were
// wrong.
struct TargetCase {
    const char* name;
    RenderAheadInputs in;
    int target;
};

// Everything but the block size keeps its default, so a row built straight from this is a plain
// one, and the flags set below stand out as the sole difference.
RenderAheadInputs In(uint64_t b) {
    RenderAheadInputs in;
    in.blockSize = b;
    return in;
}

TEST(RenderAhead, TargetFollowsBlockSizeAndState) {
    RenderAheadInputs pending = In(64);
    pending.pendingLoads = true;
    RenderAheadInputs boost64 = In(64);
    boost64.transportStartBoost = true;
    // Copied from the boosted inputs so that loads and boost act together: the expected 28 equals
    // the row with loads alone, not the 14 of the boost alone.
    RenderAheadInputs boostPending = boost64;
    boostPending.pendingLoads = true;
    RenderAheadInputs boost32 = In(32);
    boost32.transportStartBoost = true;
    RenderAheadInputs liveStopped = In(32);
    liveStopped.liveInput = true;
    // Same as the stopped live case but for the depth: 9 blocks of input lift the target from 7 to
    // 8.
    RenderAheadInputs liveDeep = liveStopped;
    liveDeep.inputDepth = 9;
    RenderAheadInputs rec128 = In(128);
    rec128.recording = true;
    rec128.inputDepth = 3;
    RenderAheadInputs rec32 = In(32);
    rec32.recording = true;
    RenderAheadInputs rec32Lead = rec32;
    rec32Lead.playing = true;
    rec32Lead.leadBoost = true;
    RenderAheadInputs livePlaying16 = In(16);
    livePlaying16.liveInput = true;
    livePlaying16.playing = true;
    livePlaying16.pendingLoads = true;
    livePlaying16.inputDepth = 20;
    // From 32 to 256 frames the plain rows come to the same lead of 512 frames (32 x 16, 64 x 8,
    // 128 x 4, 256 x 2). At 16 frames the target stays at 8 blocks, which is 128 frames.
    const TargetCase cases[] = {
        {"b64 plain", In(64), 8},
        {"b16 plain", In(16), 8},
        {"b32 plain", In(32), 16},
        {"b128 plain", In(128), 4},
        {"b256 plain", In(256), 2},
        {"b64 pending load", pending, 28},
        {"b64 start boost", boost64, 14},
        {"b64 start boost with load", boostPending, 28},
        {"b32 start boost", boost32, 24},
        {"b32 live stopped, no input", liveStopped, 7},
        {"b32 live stopped, deep input", liveDeep, 8},
        {"b128 recording, depth 3", rec128, 2},
        {"b32 recording, no input", rec32, 3},
        {"b32 recording, lead boost", rec32Lead, 8},
        {"b16 live playing with loads", livePlaying16, 8},
    };
    for (const TargetCase& c : cases) EXPECT_EQ(ChooseRenderAheadTarget(c.in), c.target) << c.name;
    EXPECT_TRUE(IsRenderAheadThrottled(liveStopped));
    EXPECT_FALSE(IsRenderAheadThrottled(rec32));
}

TEST(RenderAhead, TransportStartPrefillPlans) {
    struct Case {
        uint64_t b;
        bool recording, live, loads;
        int target, budget, boostMs;
    };
    const Case cases[] = {
        {256, false, false, false, 3, 3, 900},  {32, false, false, false, 10, 20, 1500},
        {16, false, false, true, 16, 32, 1500}, {64, false, false, true, 12, 12, 900},
        {128, false, false, true, 8, 8, 900},   {16, true, false, true, 6, 18, 350},
        {64, false, true, false, 3, 9, 220},
    };
    for (const Case& c : cases) {
        const TransportStartPrefillPlan plan = PlanTransportStartPrefill(c.b, c.recording, c.live, c.loads);
        EXPECT_EQ(plan.target, c.target) << c.b;
        EXPECT_EQ(plan.budget, c.budget) << c.b;
        EXPECT_EQ(plan.boostMs, c.boostMs) << c.b;
    }
}

TEST(RenderAhead, RestoreResumeAndPeriod) {
    EXPECT_EQ(PlanRestoreResume(32, false).target, 8);
    EXPECT_EQ(PlanRestoreResume(256, false).target, 2);
    EXPECT_EQ(PlanRestoreResume(64, true).target, 3);
    EXPECT_EQ(PlanRestoreResume(64, true).budget, 6);
    EXPECT_EQ(PlanRestoreResume(64, true).inputGraceBlocks, 4);
    // 128 frames at 44100 Hz last 2902494.33 ns and the fraction is dropped. The 512 frames at
    // 48000 Hz below last about 10.67 ms, so the no-sleep limit lies between the two.
    EXPECT_EQ(BlockPeriodNs(128, 44100.0), 2902494);
    EXPECT_TRUE(IsNoSleepPeriod(BlockPeriodNs(128, 44100.0)));
    EXPECT_FALSE(IsNoSleepPeriod(BlockPeriodNs(512, 48000.0)));
    // A block of no frames gives a period of zero.
    EXPECT_EQ(BlockPeriodNs(0, 48000.0), 0);
}

}  // namespace
