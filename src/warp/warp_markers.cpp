// Warp marker order and the beat map. Any thread; no shared state.
#include "warp/warp_markers.h"

#include <algorithm>
#include <cmath>

#include "warp/warp_marker_rules.h"

namespace quillvar::warp {

namespace {

// Checks and orders markers, then turns them into straight pieces that map source frames to beats.
// BuildWarpBeatMap stores its inputs and rebuilds the segments; both lookups and
// restrict_to_source_range read those fields, so a successful build has to come first. On an empty
// map the lookups return 0 and the restriction returns an empty list. Both lookups scan the pieces
// from the front and interpolate inside the one they stop at. Seconds, speed and stretch derive
// from a piece's frames and beats, so they must be recomputed whenever either changes.
void FillDerived(WarpBeatSegment& s, double sample_rate, double target_tempo) {
    s.source_seconds = static_cast<double>(s.source_end_frame - s.source_start_frame) / sample_rate;
    s.target_seconds = (s.end_beat - s.start_beat) * 60.0 / target_tempo;
    s.speed = s.source_seconds / std::max(s.target_seconds, 1e-12);
    s.stretch = s.target_seconds / std::max(s.source_seconds, 1e-12);
}

bool PositiveFinite(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

void SortWarpMarkers(std::vector<WarpMarker>& markers) {
    std::sort(markers.begin(), markers.end(), [](const WarpMarker& a, const WarpMarker& b) {
        if (a.SourceFrame != b.SourceFrame) return a.SourceFrame < b.SourceFrame;
        return a.TargetBeat < b.TargetBeat;
    });
}

// The caller's list is sorted in place and stays sorted even when a marker is then rejected; the
// count and empty-source checks come earlier and leave it untouched. Accepted markers rise
// strictly in both frame and beat, and an empty list fits any source.
bool SortedWarpMarkersFitSource(std::vector<WarpMarker>& markers, uint64_t frame_count) {
    if (markers.size() > kMaxWarpMarkers) return false;
    if (!markers.empty() && frame_count == 0) return false;
    SortWarpMarkers(markers);
    // Highest frame a marker may pin: a source of 1000 frames accepts 1 to 999. Counts above the
    // signed range are capped before the cast, which could not represent them.
    const int64_t last = frame_count > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                        : static_cast<int64_t>(frame_count) - 1;
    for (std::size_t i = 0; i < markers.size(); ++i) {
        const WarpMarker& m = markers[i];
        if (!std::isfinite(m.TargetBeat) || !(m.TargetBeat > 0.0)) return false;
        if (m.SourceFrame < 1 || m.SourceFrame > last) return false;
        if (i > 0 && !(m.TargetBeat > markers[i - 1].TargetBeat)) return false;
        if (i > 0 && !(m.SourceFrame > markers[i - 1].SourceFrame)) return false;
    }
    return true;
}

// Runs in four steps: filter and clamp the markers, sort them, add the two end points, then spread
// the beats and cut the chain into pieces. The inputs are stored before they are checked, so a
// failed build leaves the new fields beside an empty segment list.
bool WarpBeatMap::BuildWarpBeatMap(const std::vector<WarpMarker>& markers, int64_t frames, double rate,
                                   double source_tempo, double target) {
    segments.clear();
    frame_count = std::max<int64_t>(frames, 1);
    sample_rate = rate;
    target_tempo = target;
    if (!PositiveFinite(rate) || !PositiveFinite(source_tempo) || !PositiveFinite(target)) return false;

    // Length of the source in beats at its own tempo: 441000 frames at 44100 Hz are 10 seconds,
    // which at 120 BPM give 20 beats.
    const double total_beats = static_cast<double>(frame_count) / rate * source_tempo / 60.0;

    std::vector<WarpMarker> anchors;
    anchors.reserve(markers.size());
    for (const WarpMarker& m : markers) {
        if (!std::isfinite(m.TargetBeat)) continue;
        const int64_t g = std::min(m.SourceFrame, frame_count);
        if (g <= 0 || g >= frame_count) continue;
        // A beat past the natural end is pulled back to total_beats rather than dropped, so
        // several anchors can share one beat here. The spacing pass below separates them again.
        anchors.push_back({g, std::clamp(m.TargetBeat, 0.0, total_beats)});
    }
    SortWarpMarkers(anchors);

    std::vector<WarpMarker> chain;
    chain.reserve(anchors.size() + 2);
    chain.push_back({0, 0.0});
    for (const WarpMarker& a : anchors) {
        if (chain.size() >= 2 && chain.back().SourceFrame == a.SourceFrame) {
            chain.back() = a;  // sorted by beat, so the highest beat of equal frames survives
        } else {
            chain.push_back(a);
        }
    }
    chain.push_back({frame_count, total_beats});

    const std::size_t n = chain.size();
    // Smallest beat gap between neighbouring points. The quarter share keeps all gaps together
    // well under total_beats on very short sources; otherwise 1e-6 applies. With 8 beats and 4
    // points the share is 0.5, so eps is 1e-6.
    const double eps = n >= 3 ? std::min(total_beats / static_cast<double>(n) * 0.25, 1e-6) : 0.0;
    for (std::size_t k = 1; k + 1 < n; ++k) {
        const double lower = chain[k - 1].TargetBeat + eps;
        // Reserves one gap for each point still to come. With 8 beats, 4 points and both markers
        // at beat 8, the first is held to 8 - 2e-6 and the second to 8 - 1e-6, so the end point at
        // 8 still lies above them. The max keeps the clamp bounds in order.
        const double upper = std::max(total_beats - static_cast<double>(n - 1 - k) * eps, lower);
        chain[k].TargetBeat = std::clamp(chain[k].TargetBeat, lower, upper);
    }

    for (std::size_t k = 0; k + 1 < n; ++k) {
        const WarpMarker& a = chain[k];
        const WarpMarker& b = chain[k + 1];
        // Drops a piece without length in frames or beats, for example when the tiny gap is lost
        // to rounding at a huge beat number. The lookups and the renderer can then count on
        // increasing pieces.
        if (!(a.SourceFrame < b.SourceFrame) || !(a.TargetBeat < b.TargetBeat)) continue;
        WarpBeatSegment s;
        s.source_start_frame = a.SourceFrame;
        s.source_end_frame = b.SourceFrame;
        s.start_beat = a.TargetBeat;
        s.end_beat = b.TargetBeat;
        FillDerived(s, rate, target);
        segments.push_back(s);
    }
    return !segments.empty();
}

double WarpBeatMap::source_frame_at_beat(double beat) const {
    if (segments.empty()) return 0.0;
    const double x = std::max(beat, 0.0);
    std::size_t i = 0;
    while (i + 1 < segments.size() && segments[i].end_beat < x) ++i;
    const WarpBeatSegment& s = segments[i];
    // Clamping t pins beats beyond the map to the end of the last piece instead of extrapolating.
    const double t = std::clamp((x - s.start_beat) / std::max(s.end_beat - s.start_beat, 1e-12), 0.0, 1.0);
    return static_cast<double>(s.source_start_frame) +
           t * static_cast<double>(s.source_end_frame - s.source_start_frame);
}

double WarpBeatMap::beat_at_source_frame(double source_position) const {
    if (segments.empty()) return 0.0;
    const double x = std::clamp(source_position, 0.0, static_cast<double>(frame_count));
    std::size_t i = 0;
    while (i + 1 < segments.size() && static_cast<double>(segments[i].source_end_frame) < x) ++i;
    const WarpBeatSegment& s = segments[i];
    const double frames = static_cast<double>(s.source_end_frame - s.source_start_frame);
    const double t =
        std::clamp((x - static_cast<double>(s.source_start_frame)) / std::max(frames, 1.0), 0.0, 1.0);
    return s.start_beat + t * (s.end_beat - s.start_beat);
}

// Works in two passes: first find the beat at frame a, then cut each piece to [a, b) and subtract
// that beat. A piece over frames 0 to 100 and beats 0 to 4, restricted to 25 to 75, has base 1 and
// becomes beats 0 to 2.
std::vector<WarpBeatSegment> WarpBeatMap::restrict_to_source_range(int64_t a, int64_t b) const {
    std::vector<WarpBeatSegment> out;
    if (segments.empty() || frame_count <= 0 || !PositiveFinite(sample_rate) ||
        !PositiveFinite(target_tempo)) {
        return out;
    }
    a = std::clamp<int64_t>(a, 0, std::max<int64_t>(frame_count - 1, 0));
    // An empty or reversed range becomes a single frame, so at least one frame is always
    // requested.
    b = std::max(std::min(b, frame_count), a + 1);

    // Beat at the range start; a start past every segment takes the last end beat.
    double base = segments.back().end_beat;
    const double start_pos = static_cast<double>(std::min(a, frame_count));
    for (const WarpBeatSegment& s : segments) {
        // A start exactly on a boundary matches the earlier piece with t = 1, which yields the
        // same beat as the start of an adjoining later piece.
        if (static_cast<double>(s.source_end_frame) >= start_pos) {
            const double frames = static_cast<double>(s.source_end_frame - s.source_start_frame);
            const double t = std::clamp(
                (start_pos - static_cast<double>(s.source_start_frame)) / std::max(frames, 1.0), 0.0, 1.0);
            base = s.start_beat + t * (s.end_beat - s.start_beat);
            break;
        }
    }

    for (const WarpBeatSegment& s : segments) {
        const int64_t lo = std::max(a, s.source_start_frame);
        const int64_t hi = std::min(s.source_end_frame, b);
        const double frames = static_cast<double>(s.source_end_frame - s.source_start_frame);
        const double beats = s.end_beat - s.start_beat;
        if (lo >= hi || !(frames > 0.0) || !(beats > 0.0)) continue;
        WarpBeatSegment p;
        p.source_start_frame = lo;
        p.source_end_frame = hi;
        p.start_beat = std::max(
            s.start_beat + static_cast<double>(lo - s.source_start_frame) / frames * beats - base, 0.0);
        p.end_beat =
            std::max(s.start_beat + static_cast<double>(hi - s.source_start_frame) / frames * beats - base,
                     p.start_beat);
        FillDerived(p, sample_rate, target_tempo);
        if (p.start_beat < p.end_beat) out.push_back(p);
    }

    if (!out.empty()) {
        const double g = out.front().start_beat;
        // If the first surviving piece does not start at 0, all pieces move by the same amount,
        // which keeps their spacing. The derived values are refreshed because clamping and
        // rounding may alter the beat lengths.
        if (g != 0.0) {
            for (WarpBeatSegment& p : out) {
                p.start_beat = std::max(p.start_beat - g, 0.0);
                p.end_beat = std::max(p.end_beat - g, p.start_beat);
                FillDerived(p, sample_rate, target_tempo);
            }
        }
        out.front().start_beat = 0.0;
    }
    return out;
}

}  // namespace quillvar::warp
