// Lookups on a render's segment map. Runs on the core thread inside a block: no locks, no allocation.
#include "warp/warp_segment_map.h"

#include <algorithm>
#include <cmath>

namespace quillvar::warp {

namespace {

// Converts positions between rendered frames and source frames by finding the segment that holds
// the position and interpolating with its rate. Playback goes through target_to_source, which
// remembers the last segment in a cursor owned by the caller, so the map itself stays unchanged.
// source_to_target is the inverse and searches from the front each time. Both set their result to
// 0 first and return false for an empty map, a non-finite position or one outside the covered
// range.
bool Inside(const WarpSegment& s, double x) {
    return x >= static_cast<double>(s.output_start_frame) && x < static_cast<double>(s.output_end_frame);
}

}  // namespace

bool WarpSegmentMap::target_to_source(double x, double& y, std::size_t& cached) const {
    y = 0.0;
    if (segments.empty() || !std::isfinite(x)) return false;
    const std::size_t n = segments.size();
    // A cursor left over from a longer map would index past the end, so it restarts at the first
    // segment.
    if (cached >= n) cached = 0;
    if (x < static_cast<double>(segments.front().output_start_frame) - 1e-9 ||
        x > static_cast<double>(segments.back().output_end_frame) + 1e-9) {
        return false;
    }
    const WarpSegment& last = segments.back();
    // Output ends are exclusive, so the very end belongs to no segment; it is answered with a
    // position just before the last source end.
    if (x >= static_cast<double>(last.output_end_frame)) {
        cached = n - 1;
        y = std::max(last.source_end - 1e-9, last.source_start);
        return true;
    }
    // Sequential playback usually stays in the cached segment or moves to the next one, so the
    // walk is short. The full scan runs only if the walk ends outside the position.
    if (!Inside(segments[cached], x)) {
        while (x >= static_cast<double>(segments[cached].output_end_frame) && cached + 1 < n) ++cached;
        while (x < static_cast<double>(segments[cached].output_start_frame) && cached > 0) --cached;
        if (!Inside(segments[cached], x)) {
            bool found = false;
            for (std::size_t i = 0; i < n; ++i) {
                if (Inside(segments[i], x)) {
                    cached = i;
                    found = true;
                    break;
                }
            }
            if (!found) return false;
        }
    }
    const WarpSegment& s = segments[cached];
    if (!(s.rate > 0.0) || !std::isfinite(s.rate)) return false;
    // With an output start of 1000, a source start of 3000 and a rate of 1.5, frame 1010 maps to
    // 3015.
    const double v = (x - static_cast<double>(s.output_start_frame)) * s.rate + s.source_start;
    y = std::clamp(v, s.source_start, std::max(s.source_start, s.source_end - 1e-9));
    return true;
}

bool WarpSegmentMap::source_to_target(double x, double& y) const {
    y = 0.0;
    if (segments.empty() || !std::isfinite(x)) return false;
    const WarpSegment& last = segments.back();
    if (x < segments.front().source_start - 1e-9 || x > last.source_end + 1e-9) return false;
    if (x >= last.source_end) {
        y = std::max(static_cast<double>(last.output_end_frame) - 1e-9,
                     static_cast<double>(last.output_start_frame));
        return last.output_end_frame > last.output_start_frame;
    }
    for (const WarpSegment& s : segments) {
        if (!(s.rate > 0.0) || !std::isfinite(s.rate) || s.output_end_frame <= s.output_start_frame)
            return false;
        // Both bounds are shifted down by 1e-9, so a position a rounding error below a boundary
        // counts as the start of the next segment. The max below then keeps its offset from going
        // negative.
        if (s.source_start - 1e-9 <= x && x < s.source_end - 1e-9) {
            const double start = static_cast<double>(s.output_start_frame);
            const double v = std::max(x - s.source_start, 0.0) / s.rate + start;
            y = std::clamp(v, start, std::max(start, static_cast<double>(s.output_end_frame) - 1e-9));
            return true;
        }
    }
    for (const WarpSegment& s : segments) {
        if (std::fabs(s.source_start - x) <= 1e-9) {
            y = static_cast<double>(s.output_start_frame);
            return true;
        }
    }
    return false;
}

}  // namespace quillvar::warp
