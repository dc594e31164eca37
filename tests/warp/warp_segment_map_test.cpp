// The two lookups of a render's segment map.
#include "warp/warp_segment_map.h"

#include <gtest/gtest.h>

#include <cmath>

using quillvar::warp::WarpSegmentMap;

namespace {

// 0..100 plays source 1000..1200 (rate 2), 100..300 plays 1200..1300 (rate 0.5).
WarpSegmentMap TwoSegments() {
    // The segments meet at output 100 and source 1200 with no gap, and the output count equals the
    // end of the last one.
    WarpSegmentMap map;
    map.segments = {{0, 100, 1000.0, 1200.0, 2.0}, {100, 300, 1200.0, 1300.0, 0.5}};
    map.output_frame_count = 300;
    return map;
}

}  // namespace

TEST(WarpSegmentMap, TargetToSource) {
    const WarpSegmentMap map = TwoSegments();
    struct Case {
        double x;
        bool ok;
        double y;
        std::size_t cursor_in, cursor_out;
    };
    // Output 150 is 50 frames into the second segment: 1200 + 50 * 0.5 = 1225. The exact end, 300,
    // is accepted but held just below source 1300. The incoming cursor is only a hint: a wrong 1
    // or an out-of-range 7 must still lead to the right segment.
    const Case cases[] = {
        {0.0, true, 1000.0, 0, 0},          {50.0, true, 1100.0, 1, 0},
        {150.0, true, 1225.0, 0, 1},        {299.5, true, 1299.75, 7, 1},
        {300.0, true, 1300.0 - 1e-9, 0, 1}, {-1.0, false, 0.0, 0, 0},
        {300.5, false, 0.0, 0, 0},          {NAN, false, 0.0, 0, 0},
    };
    for (const Case& c : cases) {
        // Starts at -1 to show that a failed lookup writes 0.
        double y = -1.0;
        std::size_t cursor = c.cursor_in;
        EXPECT_EQ(map.target_to_source(c.x, y, cursor), c.ok) << c.x;
        EXPECT_NEAR(y, c.y, 1e-6) << c.x;
        if (c.ok) {
            EXPECT_EQ(cursor, c.cursor_out) << c.x;
        }
    }
    double y;
    std::size_t cursor = 0;
    EXPECT_FALSE(WarpSegmentMap{}.target_to_source(0.0, y, cursor));
}

TEST(WarpSegmentMap, SourceToTarget) {
    const WarpSegmentMap map = TwoSegments();
    struct Case {
        double x;
        bool ok;
        double y;
    };
    // Source 1250 gives 100 + 50 / 0.5 = 200. Just below the seam at 1200, either segment answers
    // 100 within the tolerance.
    const Case cases[] = {
        {1000.0, true, 0.0},   {1100.0, true, 50.0},         {1200.0 - 5e-10, true, 100.0},
        {1250.0, true, 200.0}, {1300.0, true, 300.0 - 1e-9}, {999.0, false, 0.0},
        {1301.0, false, 0.0},
    };
    for (const Case& c : cases) {
        double y = -1.0;
        EXPECT_EQ(map.source_to_target(c.x, y), c.ok) << c.x;
        EXPECT_NEAR(y, c.y, 1e-6) << c.x;
    }
}
