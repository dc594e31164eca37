// The offline layer renderer: a render request becomes audio re-timed to the musical timeline,
// retuned and at the engine's output rate, with the segment map that relates it to the source.
// Runs on the warp worker thread (and in tests and benchmarks); no shared state.
#pragma once

#include <string>
#include <vector>

#include "warp/layer_warp_render.h"
#include "warp/warp_render_plan.h"

namespace quillvar::warp {

// Renders every segment of `segments` through the phase vocoder with overhang on both sides, lays
// the pieces into the result and cross-fades the seams; pieces rendered before with the same key come
// from `cache` (which afterwards holds this render's pieces only). The result's cache statistics must
// be 0 on entry.
bool RenderPitchWarpSegment(int32_t channel_count, double source_sample_rate, int64_t source_frame_count,
                            const float* source_samples, const std::vector<WarpSegment>& segments,
                            uint64_t output_frame_count, double output_sample_rate, double pitch_ratio,
                            bool wrap_source_range, double range_start, double range_end,
                            const std::atomic<bool>* cancel_flag, std::vector<WarpSegmentCacheEntry>* cache,
                            LayerWarpRenderResult& result, std::string& error);

// Renders one request: direct resampling where no pitch needs keeping, the phase vocoder per segment
// otherwise, and for warp without stretch a retuned copy of the source resampled along the markers.
bool RenderLayerWarp(const LayerWarpRenderRequest& request, LayerWarpRenderResult& result, std::string& error,
                     std::vector<WarpSegmentCacheEntry>* cache = nullptr);

}  // namespace quillvar::warp
