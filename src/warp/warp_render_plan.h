// The render request of a layer warp and the plan built from it: the request freezes everything the
// renderer needs; the plan validates it and turns its beat map into the segment map of the render.
// Runs on the warp worker thread (and in tests); no shared state.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "warp/warp_markers.h"
#include "warp/warp_segment_map.h"

namespace quillvar::warp {

struct LayerWarpRenderRequest {
    const std::vector<float>* source_samples = nullptr;  // interleaved; borrowed from the job's snapshot
    int64_t frame_count = 0;
    int32_t channel_count = 0;  // 1 or 2
    double source_sample_rate = 0.0;
    bool warp_enabled = false;
    // Timing changes keep the pitch; off while warping makes the warp plain resampling.
    bool stretch_enabled = true;
    std::vector<WarpMarker> markers;
    bool source_range_enabled = false;
    int64_t source_range_start = 0;
    int64_t source_range_end = 0;  // exclusive
    double source_tempo = 120.0;
    double target_tempo = 120.0;
    double output_sample_rate = 44100.0;
    double tune = 0.0;  // semitones, -24 .. +24
    // Context needed outside the source range repeats the range instead of silence.
    bool wrap_source_range = false;
    // Set by other threads to abandon the render; only polled here.
    const std::atomic<bool>* cancel_flag = nullptr;

    bool cancelled() const { return cancel_flag != nullptr && cancel_flag->load(std::memory_order_relaxed); }
};

// Validates the request and builds its segment map; false with one of the fixed messages in `error`.
bool BuildWarpRenderPlan(const LayerWarpRenderRequest& request, WarpSegmentMap& map, std::string& error);

// The conversion of beat segments into output-frame geometry (`ratio` = source rate / output rate).
bool BuildWarpOutputGeometry(const std::vector<WarpBeatSegment>& beat_segments, double target_tempo,
                             double output_sample_rate, double target_beats, double ratio,
                             std::vector<WarpSegment>& out, uint64_t& output_frame_count,
                             bool* identity_timing = nullptr);

}  // namespace quillvar::warp
