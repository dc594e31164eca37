// Render plan of a layer warp. Warp worker thread; no shared state.
#include "warp/warp_render_plan.h"

#include <algorithm>
#include <cmath>

namespace quillvar::warp {

namespace {

// Turns a render request into the segment map that playback looks up. BuildWarpRenderPlan
// validates the request, builds the beat map, optionally restricts it to a source range, and hands
// the pieces to BuildWarpOutputGeometry, which rounds beat positions to whole output frames. The
// resulting segments are contiguous from frame 0, and each holds at least one frame. On failure
// the plan's map is left in its default state and the error text is set; the geometry function
// reports failure only by returning false.
bool PositiveFinite(double v) { return std::isfinite(v) && v > 0.0; }

bool Fail(std::string& error, const char* message) {
    error = message;
    return false;
}

}  // namespace

// Expects the pieces in ascending beat order, starting at beat 0. Pieces are selected up to
// target_beats, the total length is fixed, and then each piece receives its share of frames, with
// the last one taking whatever remains.
bool BuildWarpOutputGeometry(const std::vector<WarpBeatSegment>& beats, double target_tempo,
                             double output_sample_rate, double target_beats, double q,
                             std::vector<WarpSegment>& out, uint64_t& output_frame_count,
                             bool* identity_timing) {
    out.clear();
    output_frame_count = 0;
    if (identity_timing != nullptr) *identity_timing = true;
    if (!PositiveFinite(target_tempo) || !PositiveFinite(output_sample_rate) || !std::isfinite(target_beats))
        return false;
    // Output frames per beat: at 120 BPM and 48000 Hz, 0.5 seconds per beat gives 24000.
    const double o = 60.0 / target_tempo * output_sample_rate;
    std::vector<const WarpBeatSegment*> selected;
    selected.reserve(beats.size());
    for (const WarpBeatSegment& s : beats) {
        // Stopping here relies on the ascending order: no later piece can start before
        // target_beats either.
        if (!(s.start_beat < target_beats - 1e-12)) break;
        if (std::min(target_beats, s.end_beat) > s.start_beat + 1e-12) selected.push_back(&s);
    }
    if (selected.empty()) return false;
    const double frames = o * target_beats;
    // Beyond this the frame arithmetic below would leave the 64-bit range.
    if (!std::isfinite(frames) || frames > 9.0e18) return false;
    const uint64_t d = static_cast<uint64_t>(std::max<long long>(std::llround(frames), 1));
    const uint64_t n = selected.size();
    // Every selected piece needs a frame of its own, so fewer frames than pieces cannot be laid
    // out.
    if (d < n) return false;
    out.reserve(n);
    bool identity = true;
    uint64_t previous_end = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const WarpBeatSegment& s = *selected[i];
        const double covered_end = std::min(target_beats, s.end_beat);
        const double covered = covered_end - s.start_beat;
        const double span = s.end_beat - s.start_beat;
        // Share of the piece that lies before target_beats. It is below 1 only when target_beats
        // cuts through the piece, and the source end is then shortened by the same share.
        const double f = std::clamp(span > 0.0 ? covered / span : 0.0, 0.0, 1.0);
        WarpSegment w;
        w.source_start = static_cast<double>(s.source_start_frame);
        w.source_end = w.source_start + static_cast<double>(s.source_end_frame - s.source_start_frame) * f;
        w.output_start_frame = previous_end;
        uint64_t g = d;
        if (i + 1 < n) {
            const long long v = std::llround(covered_end * o);
            g = v > 0 ? static_cast<uint64_t>(v) : 0;
        }
        // Gives this piece at least one frame and leaves one for each piece after it. With 10
        // frames and 3 pieces, the first may end at 8 at the latest and the second at 9. Since d
        // >= n, the upper limit never falls below the start plus one.
        g = std::min(std::max(g, w.output_start_frame + 1), d - (n - 1 - i));
        w.output_end_frame = g;
        // Taken from the rounded frame counts rather than from the tempo ratio, so that running
        // through the segment's frames arrives at its source end and the rounding does not build
        // up as drift.
        w.rate =
            (w.source_end - w.source_start) / static_cast<double>(w.output_end_frame - w.output_start_frame);
        // Compares the piece's speed with 1, scaled by q. A speed of 1.00001 at q = 1 differs by
        // 1e-5, above the 2e-6 tolerance, and clears the flag. A difference between the sample
        // rates alone does not clear it.
        if (std::fabs(q * s.speed - q) > std::max(std::fabs(q) * 2e-6, 1e-9)) identity = false;
        previous_end = g;
        out.push_back(w);
    }
    output_frame_count = previous_end;
    if (identity_timing != nullptr) *identity_timing = identity;
    return true;
}

bool BuildWarpRenderPlan(const LayerWarpRenderRequest& r, WarpSegmentMap& map, std::string& error) {
    map = WarpSegmentMap{};
    error.clear();
    if (r.cancelled()) return Fail(error, "Warp render cancelled.");
    if (r.source_samples == nullptr) return Fail(error, "Warp render source is missing.");
    if (r.channel_count != 1 && r.channel_count != 2)
        return Fail(error, "Warp render currently supports mono or stereo source audio.");
    if (r.frame_count <= 0 || !PositiveFinite(r.source_sample_rate) ||
        !PositiveFinite(r.output_sample_rate) || !PositiveFinite(r.source_tempo) ||
        !PositiveFinite(r.target_tempo))
        return Fail(error, "Warp render timing/source metadata is invalid.");
    // Dividing the buffer size avoids the overflow that multiplying a huge frame count by the
    // channel count could cause. An incomplete last frame is not counted.
    if (r.source_samples->size() / static_cast<uint64_t>(r.channel_count) <
        static_cast<uint64_t>(r.frame_count))
        return Fail(error, "Warp render source buffer is shorter than its declared frame count.");
    std::vector<WarpMarker> markers;
    // With warping off the marker list stays empty, so the map is one straight piece over the
    // whole source; a tempo difference still changes its length.
    if (r.warp_enabled) {
        if (r.markers.size() > kMaxWarpMarkers) return Fail(error, "Warp render contains too many markers.");
        markers.reserve(r.markers.size());
        for (const WarpMarker& m : r.markers) {
            if (r.cancelled()) return Fail(error, "Warp render cancelled.");
            // The beat map would silently skip such a marker; here it fails the render instead.
            if (!std::isfinite(m.TargetBeat)) return Fail(error, "Warp render contains a non-finite marker.");
            markers.push_back(m);
        }
    }
    WarpBeatMap beat_map;
    if (!beat_map.BuildWarpBeatMap(markers, r.frame_count, r.source_sample_rate, r.source_tempo,
                                   r.target_tempo))
        return Fail(error, "Warp map could not be built from the Layer snapshot.");

    int64_t start = 0, end = r.frame_count;
    std::vector<WarpBeatSegment> restricted;
    // Points at the full map or at the restricted copy, so both locals have to outlive its use.
    const std::vector<WarpBeatSegment>* beats = &beat_map.segments;
    if (r.source_range_enabled) {
        // Applies the same limits as restrict_to_source_range, so the range recorded in the map
        // below matches the pieces. For 1000 frames, a request of 1200 to 1100 becomes 999 to
        // 1000.
        start = std::clamp<int64_t>(r.source_range_start, 0, std::max<int64_t>(r.frame_count - 1, 0));
        end = std::clamp<int64_t>(r.source_range_end, start + 1, r.frame_count);
        restricted = beat_map.restrict_to_source_range(start, end);
        beats = &restricted;
    }
    if (beats->empty()) return Fail(error, "Warp Source Range contains no playable segments.");
    // The pieces start at beat 0 in both cases, so the last end beat is also the total length.
    const double target_beats = beats->back().end_beat;
    if (!PositiveFinite(target_beats)) return Fail(error, "Warp target timeline has no positive duration.");
    bool identity = true;
    if (!BuildWarpOutputGeometry(*beats, r.target_tempo, r.output_sample_rate, target_beats,
                                 r.source_sample_rate / r.output_sample_rate, map.segments,
                                 map.output_frame_count, &identity)) {
        map = WarpSegmentMap{};
        return Fail(error, "Warp target timeline could not be converted to output-frame geometry.");
    }
    map.target_beats = target_beats;
    map.source_range_start = static_cast<double>(start);
    map.source_range_end = static_cast<double>(end);
    map.identity_timing = identity;
    return true;
}

}  // namespace quillvar::warp
