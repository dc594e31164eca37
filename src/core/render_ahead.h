// How far the core thread renders ahead of the device: the target depth of the output ring for one
// engine cycle, the transport-start prefill plan, and the block period that paces the cycle.
// Thread: the core thread (pure functions, also used by tests and the soak benchmark).
#pragma once

#include <cstdint>

struct RenderAheadInputs {
    uint64_t blockSize = 0;
    bool recording = false;
    bool liveInput = false;
    bool playing = false;
    bool transportStartBoost = false;
    bool leadBoost = false;
    bool pendingLoads = false;
    uint64_t inputDepth = 0;
};

// The number of blocks the output ring should hold this cycle, 1..31.
int ChooseRenderAheadTarget(const RenderAheadInputs& in);
// The deepest output lead rendered while the input is live (recording or monitoring, no plug-in load
// pending, transport-start prefill included): the input lead the audio server keeps, so the block a
// live render needs has always been captured.
int LiveInputLeadBlocks(uint64_t blockSize);
// Live input on a stopped transport with nothing recording: render one block per cycle and never
// ahead of the input.
bool IsRenderAheadThrottled(const RenderAheadInputs& in);

struct TransportStartPrefillPlan {
    int target = 0;
    int budget = 0;
    int boostMs = 0;  // how long the boost after the start lasts
    bool live = false;
};
TransportStartPrefillPlan PlanTransportStartPrefill(uint64_t blockSize, bool recording, bool liveInput,
                                                    bool pendingLoads);

// Blocks rendered before the audio plays again after a project restore, and the attempt budget.
struct RestoreResumePlan {
    int target = 0;
    int budget = 0;
    int inputGraceBlocks = 0;
};
RestoreResumePlan PlanRestoreResume(uint64_t blockSize, bool recordingOrLive);

// b / rate seconds in nanoseconds (0 when either is not positive).
int64_t BlockPeriodNs(uint64_t blockSize, double sampleRate);
// Periods of 3 ms or less never sleep: the system cannot wake the thread precisely enough.
bool IsNoSleepPeriod(int64_t periodNs);
