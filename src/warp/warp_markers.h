// Warp markers and the beat map built from them: the piecewise-linear map from source frames to beats
// that the warp renderer plans with and that the core thread uses to convert between frames and beats.
// Plain value types without threads or locks; built on the warp worker thread and on the core thread.
#pragma once

#include <cstdint>
#include <vector>

namespace quillvar::warp {

// Pins one frame of a layer's source audio to a beat of the musical timeline.
struct WarpMarker {
    int64_t SourceFrame = 0;
    double TargetBeat = 0.0;

    bool operator==(const WarpMarker&) const = default;
};

// A layer keeps at most this many markers; render requests enforce the same limit.
inline constexpr std::size_t kMaxWarpMarkers = 8192;

// Ascending by source frame (signed), equal frames by ascending target beat.
void SortWarpMarkers(std::vector<WarpMarker>& markers);

// One straight piece of the map.
struct WarpBeatSegment {
    int64_t source_start_frame = 0;
    int64_t source_end_frame = 0;  // exclusive
    double start_beat = 0.0;
    double end_beat = 0.0;
    double source_seconds = 0.0;
    double target_seconds = 0.0;
    double speed = 0.0;    // how much faster than recorded the piece plays
    double stretch = 0.0;  // target seconds / source seconds
};

class WarpBeatMap {
public:
    // Rebuilds the map from the markers; true when at least one segment was made. Markers outside
    // the source (at or before frame 0, at or after the end) or with a non-finite beat are ignored,
    // beats are clamped into the source's natural length and pushed forward to stay increasing.
    bool BuildWarpBeatMap(const std::vector<WarpMarker>& markers, int64_t frame_count, double sample_rate,
                          double source_tempo, double target_tempo);

    double source_frame_at_beat(double beat) const;
    double beat_at_source_frame(double source_position) const;
    // The pieces covering [start_frame, end_frame), re-based so that the first starts at beat 0.
    std::vector<WarpBeatSegment> restrict_to_source_range(int64_t start_frame, int64_t end_frame) const;

    std::vector<WarpBeatSegment> segments;
    int64_t frame_count = 1;
    double sample_rate = 0.0;
    double target_tempo = 0.0;
};

}  // namespace quillvar::warp
