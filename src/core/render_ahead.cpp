// Render-ahead targets, the transport-start prefill plan and the block period.
// Thread: the core thread; pure functions.
#include "core/render_ahead.h"

#include <algorithm>

namespace {

// Block-size tiers: up to 16, 17 to 32, 33 to 64, above 64 frames.
int Tier(uint64_t b) { return b <= 16 ? 0 : b <= 32 ? 1 : b <= 64 ? 2 : 3; }

// Input depths worth trying when looking for the deepest live target: the input ring's size.
constexpr uint64_t kAudioRingDepthForLead = 32;

}  // namespace

bool IsRenderAheadThrottled(const RenderAheadInputs& in) {
    return in.liveInput && !in.recording && !in.playing;
}

// Picks one of three table sets: no input, throttled monitoring, or recording and live playback.
// The tier of the block size then selects the column.
int ChooseRenderAheadTarget(const RenderAheadInputs& in) {
    const uint64_t b = in.blockSize;
    const int tier = Tier(b);
    int target = 0;
    if (!in.recording && !in.liveInput) {
        static constexpr int kBase[4] = {8, 16, 8, 4};
        static constexpr int kBoost[4] = {28, 24, 14, 6};
        // Blocks above 128 frames leave the table and start from 2; 65 to 128 frames still get 4.
        target = b > 128 ? 2 : kBase[tier];
        if (in.pendingLoads) target = std::max(target, b <= 16 ? 20 : b <= 64 ? 28 : 24);
        if (in.transportStartBoost) target = std::max(target, kBoost[tier]);
    } else if (IsRenderAheadThrottled(in)) {
        static constexpr int kLow[4] = {6, 7, 2, 1};
        static constexpr int kHigh[4] = {8, 8, 3, 2};
        // Follows the input depth within the tier's limits. With 32 frames, depth 3 gives 5 and is
        // raised to 7, while depth 10 gives 12 and is cut to 8.
        const uint64_t wanted = in.inputDepth + (b <= 32 ? 2 : 1);
        target = static_cast<int>(std::clamp<uint64_t>(wanted, kLow[tier], kHigh[tier]));
    } else {
        static constexpr int kT[4] = {4, 8, 4, 2};
        static constexpr int kM[4] = {4, 3, 2, 1};
        static constexpr int kTLoads[4] = {8, 16, 8, 8};
        static constexpr int kMLoads[4] = {4, 4, 2, 2};
        int t = kT[tier];
        int m = kM[tier];
        if (in.pendingLoads) {
            t = std::max(t, kTLoads[tier]);
            m = std::max(m, kMLoads[tier]);
        }
        // The boost takes the full target whatever the input depth is.
        if (in.leadBoost) {
            target = t;
        } else if (in.inputDepth > 0) {
            // Follows the input between m and t. With 64 frames and no loads these are 2 and 4, so
            // depth 1 gives 2, depth 3 gives 3 and depth 9 gives 4. Taking the minimum before the
            // cast keeps a huge depth from overflowing int.
            target = std::max<int>(m, static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(t), in.inputDepth)));
        } else {
            target = m;
        }
    }
    // The largest table value is 28, so this cap matters only if the tables grow.
    return std::min(target, 31);
}

// Tries the live combinations through ChooseRenderAheadTarget itself, so a table change is picked
// up here without a second copy of the numbers. For 32 frames the search gives 8 and the prefill
// 5, so the lead is 8.
int LiveInputLeadBlocks(uint64_t blockSize) {
    int deepest = 1;
    for (const bool recording : {false, true}) {
        for (const bool playing : {false, true}) {
            for (const bool boost : {false, true}) {
                for (uint64_t depth = 0; depth <= kAudioRingDepthForLead; ++depth) {
                    RenderAheadInputs in;
                    in.blockSize = blockSize;
                    in.recording = recording;
                    in.liveInput = true;
                    in.playing = playing;
                    in.leadBoost = boost;
                    in.inputDepth = depth;
                    deepest = std::max(deepest, ChooseRenderAheadTarget(in));
                }
            }
        }
    }
    return std::max(deepest, PlanTransportStartPrefill(blockSize, true, true, false).target);
}

TransportStartPrefillPlan PlanTransportStartPrefill(uint64_t b, bool recording, bool liveInput, bool pendingLoads) {
    TransportStartPrefillPlan plan;
    const int tier = Tier(b);
    plan.live = recording || liveInput;
    static constexpr int kLiveStart[4] = {6, 5, 3, 2};
    static constexpr int kStart[4] = {12, 10, 6, 3};
    const int start = plan.live ? kLiveStart[tier] : kStart[tier];
    plan.boostMs = plan.live ? (b <= 32 ? 350 : 220) : (b <= 32 ? 1500 : 900);
    // Pending loads are ignored for a live start. At 16 frames it gets target 6 and budget 18.
    if (!pendingLoads || plan.live) {
        plan.target = std::min(start, 31);
        if (plan.live) {
            plan.budget = std::min(plan.target * 3, 62);
        } else {
            plan.budget = b <= 32 ? std::min(2 * plan.target, 62) : plan.target;
        }
    } else {
        // Loads raise the target to a floor per tier: at 64 frames 6 becomes 12, and the budget is
        // 12 too.
        plan.target = b <= 16 ? std::max(start, 16) : b <= 64 ? std::max(start, 12) : std::max(start, 8);
        plan.budget = b <= 32 ? std::min(2 * plan.target, 62) : plan.target;
    }
    return plan;
}

// The live case allows two attempts per block, the other case one. At 16 frames live, that is
// target 6 and budget 12.
RestoreResumePlan PlanRestoreResume(uint64_t b, bool recordingOrLive) {
    RestoreResumePlan plan;
    if (recordingOrLive) {
        plan.target = b <= 16 ? 6 : b <= 32 ? 5 : b <= 64 ? 3 : 2;
        plan.budget = std::min(2 * plan.target, 62);
        plan.inputGraceBlocks = b <= 32 ? 8 : b <= 64 ? 4 : 2;
    } else {
        plan.target = b <= 16 ? 6 : b <= 32 ? 8 : b <= 128 ? 4 : 2;
        plan.budget = std::min(plan.target, 31);
        plan.inputGraceBlocks = 2;
    }
    return plan;
}

int64_t BlockPeriodNs(uint64_t blockSize, double sampleRate) {
    // Written as a negated comparison so that a NaN rate also returns 0.
    if (blockSize == 0 || !(sampleRate > 0.0)) return 0;
    // The fraction is cut off: 512 frames at 48000 Hz give 10666666 ns.
    return static_cast<int64_t>(static_cast<double>(blockSize) / sampleRate * 1e9);
}

// The division drops the remainder, so 3000999 ns still counts. A period of 0, as BlockPeriodNs
// returns for bad input, counts as well.
bool IsNoSleepPeriod(int64_t periodNs) { return periodNs / 1000 <= 3000; }
