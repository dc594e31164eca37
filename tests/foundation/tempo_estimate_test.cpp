// Tests of the bar and tempo estimation from a loop length.
#include "foundation/tempo_estimate.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// Checks the arithmetic linking loop length in frames, sample rate, bars and tempo, then the
// choice among candidate bar counts. A bar counts as four beats: 88200 frames at 44100 Hz last 2
// seconds, so one bar gives 4 * 60 / 2 = 120. Unusable input makes the plain conversion return 0,
// while EstimateBpmAndBars falls back to one bar at 120.
TEST(TempoEstimateTest, BpmFromLengthAndBars) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        int length;
        double bars, rate, expected;
    } cases[] = {
        {88200, 1, 44100, 120}, {352800, 4, 44100, 120}, {44100, 0.5, 44100, 120}, {96000, 1, 48000, 120},
        {0, 1, 44100, 0},       {-5, 1, 44100, 0},       {88200, 0, 44100, 0},     {88200, -1, 44100, 0},
        {88200, nan, 44100, 0}, {88200, inf, 44100, 0},  {88200, 1, 0, 0},         {88200, 1, inf, 0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(BpmFromLengthAndBars(c.length, c.bars, c.rate), c.expected)
            << c.length << " frames, " << c.bars << " bars, " << c.rate << " Hz";
    }
}

TEST(TempoEstimateTest, EstimateBpmAndBars) {
    // In the last row 0.0625 bars are a quarter of a beat, and 0.25 * 60 * 44100 / 500 gives 1323.
    const struct {
        const char* name;
        int length;
        double rate, bars, bpm;
    } cases[] = {
        {"two seconds is one bar at 120", 88200, 44100, 1, 120},
        {"eight seconds is four bars at 120", 352800, 44100, 4, 120},
        {"one second is half a bar at 120", 44100, 44100, 0.5, 120},
        {"empty loop falls back to one bar at 120", 0, 44100, 1, 120},
        {"no sample rate falls back to one bar at 120", 88200, 0, 1, 120},
        {"too short for any plausible tempo keeps the nearest", 500, 44100, 0.0625, 1323},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from values no case expects, so an output left unwritten fails.
        double bars = -1, bpm = -1;
        EstimateBpmAndBars(c.length, &bars, &bpm, c.rate);
        EXPECT_DOUBLE_EQ(bars, c.bars);
        EXPECT_DOUBLE_EQ(bpm, c.bpm);
    }
    EstimateBpmAndBars(88200, nullptr, nullptr, 44100);  // either output may be omitted
}

TEST(TempoEstimateTest, ChoiceRules) {
    double bpm = -1;
    EXPECT_DOUBLE_EQ(EstimateBpmFromLength(0, 1, 999, 120, &bpm, 44100), 1.0);
    // An empty loop reports tempo 0 here, without the fallback to 120 that EstimateBpmAndBars
    // applies.
    EXPECT_DOUBLE_EQ(bpm, 0.0);
    // 2 bars (120) and 4 bars (240) are both 60 away from 180: the earlier candidate wins.
    EXPECT_DOUBLE_EQ(EstimateBpmFromLength(88200, 1, 999, 180, &bpm, 22050), 2.0);
    // At 22050 Hz the loop lasts 4 seconds, so 2 bars are 8 beats, or 120 per minute.
    EXPECT_DOUBLE_EQ(bpm, 120.0);
    // The range outranks nearness: 1 bar (120) is excluded, 2 bars (240) is the nearest admitted.
    EXPECT_DOUBLE_EQ(EstimateBpmFromLength(88200, 200, 999, 120, &bpm, 44100), 2.0);
    EXPECT_DOUBLE_EQ(bpm, 240.0);
}

}  // namespace
