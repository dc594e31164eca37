// Warp marker order and the beat map built from markers.
#include "warp/warp_markers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using quillvar::warp::SortWarpMarkers;
using quillvar::warp::WarpBeatMap;
using quillvar::warp::WarpMarker;

namespace {

constexpr double kRate = 48000.0;
constexpr int64_t kFrames = 96000;  // two seconds: 4 beats at 120 BPM

// With the default tempos equal, any speed other than 1 comes from the markers. The result of the
// build is dropped here, so the test for invalid timing calls the map directly.
WarpBeatMap Build(const std::vector<WarpMarker>& markers, double source_tempo = 120.0, double target = 120.0,
                  int64_t frames = kFrames) {
    WarpBeatMap map;
    map.BuildWarpBeatMap(markers, frames, kRate, source_tempo, target);
    return map;
}

}  // namespace

TEST(WarpMarkers, SortsByFrameThenBeatWithSignedFrames) {
    // Frame 100 appears twice with the higher beat first, so sorting by frame alone could leave
    // the pair in the wrong order. Comparing frames as unsigned would put -5 last.
    std::vector<WarpMarker> m{{100, 2.0}, {-5, 1.0}, {100, 1.5}, {0, 0.5}};
    SortWarpMarkers(m);
    EXPECT_EQ(m, (std::vector<WarpMarker>{{-5, 1.0}, {0, 0.5}, {100, 1.5}, {100, 2.0}}));
}

TEST(WarpBeatMap, WithoutMarkersIsOneSegmentAtRecordedSpeed) {
    WarpBeatMap map = Build({});
    ASSERT_EQ(map.segments.size(), 1u);
    const auto& s = map.segments[0];
    EXPECT_EQ(s.source_start_frame, 0);
    EXPECT_EQ(s.source_end_frame, kFrames);
    // 96000 frames at 48000 Hz are 2 seconds, which is 4 beats at 120 BPM.
    EXPECT_DOUBLE_EQ(s.end_beat, 4.0);
    EXPECT_DOUBLE_EQ(s.speed, 1.0);
    EXPECT_DOUBLE_EQ(s.stretch, 1.0);
    EXPECT_DOUBLE_EQ(Build({}, 120.0, 240.0).segments[0].speed, 2.0);
}

TEST(WarpBeatMap, AnchorsAreFilteredClampedAndDeduplicated) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<WarpMarker> markers;
        std::vector<std::pair<int64_t, double>>
            expected;  // segment (start frame, start beat) after the first
    };
    // A marker counts only strictly between frame 0 and the last frame, and only with a finite
    // beat. Usable beats are kept 1e-6 inside the range 0..4, so that neither the first nor the
    // last segment has zero length in beats.
    const Case cases[] = {
        {"ignored markers",
         {{0, 1.0}, {-10, 1.0}, {kFrames, 1.0}, {kFrames + 5, 1.0}, {100, nan}, {200, inf}},
         {}},
        {"beat beyond the length is clamped, then kept just below it", {{48000, 9.0}}, {{48000, 4.0 - 1e-6}}},
        {"negative beat clamps to 0, then is pushed above it", {{48000, -3.0}}, {{48000, 1e-6}}},
        {"equal frames keep the higher beat", {{48000, 1.0}, {48000, 3.0}}, {{48000, 3.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WarpBeatMap map = Build(c.markers);
        // The extra one is the segment that starts at frame 0, present with or without markers.
        ASSERT_EQ(map.segments.size(), 1 + c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(map.segments[i + 1].source_start_frame, c.expected[i].first);
            EXPECT_NEAR(map.segments[i + 1].start_beat, c.expected[i].second, 1e-9);
        }
    }
    // A length of zero is raised to one frame, so a successful build still has a segment to look
    // up.
    WarpBeatMap tiny = Build({}, 120.0, 120.0, 0);
    EXPECT_EQ(tiny.frame_count, 1);
    ASSERT_EQ(tiny.segments.size(), 1u);
}

TEST(WarpBeatMap, BackwardBeatsArePushedForward) {
    // The marker at 48000 goes back from beat 2 to beat 1. It is kept rather than dropped, giving
    // four segments, and moves to 2.000001; the marker at beat 3 is already ahead and stays.
    WarpBeatMap map = Build({{24000, 2.0}, {48000, 1.0}, {72000, 3.0}});
    ASSERT_EQ(map.segments.size(), 4u);
    for (std::size_t i = 1; i < map.segments.size(); ++i) {
        EXPECT_GT(map.segments[i].start_beat, map.segments[i - 1].start_beat);
    }
    EXPECT_NEAR(map.segments[2].start_beat, 2.0 + 1e-6, 1e-12);
}

TEST(WarpBeatMap, InvalidTimingFails) {
    WarpBeatMap map;
    EXPECT_FALSE(map.BuildWarpBeatMap({}, kFrames, 0.0, 120.0, 120.0));
    EXPECT_FALSE(map.BuildWarpBeatMap({}, kFrames, kRate, std::nan(""), 120.0));
    EXPECT_FALSE(map.BuildWarpBeatMap({}, kFrames, kRate, 120.0, -1.0));
    // None of the three failed builds may leave segments behind.
    EXPECT_TRUE(map.segments.empty());
}

TEST(WarpBeatMap, LookupsFollowTheSegments) {
    // Frame 24000 (beat 1 at the recorded tempo) pinned to beat 2: the first half plays slower.
    WarpBeatMap map = Build({{24000, 2.0}});
    struct Case {
        double beat, frame;
    };
    // Beats 0..2 cover frames 0..24000, or 12000 per beat; beats 2..4 cover the remaining 72000,
    // or 36000 per beat. Beat 3 is therefore 24000 + 36000 = 60000. Beats outside 0..4 clamp to
    // the first or last frame.
    const Case cases[] = {{-1.0, 0.0},    {0.0, 0.0},     {1.0, 12000.0},
                          {2.0, 24000.0}, {3.0, 60000.0}, {9.0, 96000.0}};
    for (const Case& c : cases) {
        EXPECT_NEAR(map.source_frame_at_beat(c.beat), c.frame, 1e-6) << c.beat;
        // The way back is checked only inside the map, since a clamped beat such as 9 would return
        // as 4.
        if (c.beat >= 0.0 && c.beat <= 4.0) {
            EXPECT_NEAR(map.beat_at_source_frame(c.frame), c.beat, 1e-9);
        }
    }
    EXPECT_NEAR(map.beat_at_source_frame(1e9), 4.0, 1e-12);
    EXPECT_DOUBLE_EQ(WarpBeatMap{}.source_frame_at_beat(2.0), 0.0);
}

TEST(WarpBeatMap, RestrictedRangeStartsAtBeatZero) {
    WarpBeatMap map = Build({{24000, 2.0}});
    // Frames 12000 and 60000 lie at beats 1 and 3. Beats are shifted down by 1, giving pieces 0..1
    // and 1..2, while source frames keep their positions in the whole source.
    auto pieces = map.restrict_to_source_range(12000, 60000);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].start_beat, 0.0);
    EXPECT_EQ(pieces[0].source_start_frame, 12000);
    EXPECT_NEAR(pieces[0].end_beat, 1.0, 1e-12);
    EXPECT_NEAR(pieces[1].end_beat, 2.0, 1e-12);
    EXPECT_EQ(pieces[1].source_end_frame, 60000);
    // An end before the start widens to one frame.
    auto one = map.restrict_to_source_range(500, 100);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].source_end_frame - one[0].source_start_frame, 1);
}
