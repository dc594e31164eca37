// The segment map of a warp render: which source position every frame of the rendered audio plays,
// and the two lookups between render frames and source frames. Built on the warp worker thread;
// looked up lock-free by whoever holds a published render (the layer's block render on the core thread).
#pragma once

#include <cstdint>
#include <vector>

namespace quillvar::warp {

struct WarpSegment {
    uint64_t output_start_frame = 0;
    uint64_t output_end_frame = 0;  // exclusive
    double source_start = 0.0;
    double source_end = 0.0;
    double rate = 0.0;  // source frames per output frame
};

struct WarpSegmentMap {
    std::vector<WarpSegment> segments;  // contiguous in output frames from 0
    uint64_t output_frame_count = 0;
    double target_beats = 0.0;
    double source_range_start = 0.0;
    double source_range_end = 0.0;
    bool identity_timing = false;

    // Render frame -> source position. `cached_segment` is the caller's own cursor that makes
    // sequential playback cheap; any value is accepted. Real-time safe.
    bool target_to_source(double output_position, double& source_position, std::size_t& cached_segment) const;
    // Source position -> render frame. Real-time safe.
    bool source_to_target(double source_position, double& output_position) const;
};

}  // namespace quillvar::warp
