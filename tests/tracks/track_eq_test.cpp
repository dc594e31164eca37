// The track equaliser and the gain-pair laws.
#include "tracks/track_eq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <numbers>
#include <sstream>

namespace {

// Checks the functions that turn a position into a pair of gains, using tables of expected values,
// and then the three-band equaliser. The equaliser tests start from flat bands and either measure
// the settled peak of a sine or read the filter history and coefficients of the bands directly.
// Between them they fix which changes clear that history and which bad arguments are ignored.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Each band goes through set_band even at 0 dB, because a band without coefficients outputs
// silence instead of passing the signal.
TrackEqualizer MakeTrackEq(double rate) {
    TrackEqualizer eq(3, rate);
    for (int band = 0; band < 3; ++band) eq.set_band(band, kTrackEqFrequencies[band], 0.0, kTrackEqBandwidth);
    return eq;
}

// Peak output amplitude of a unit sine at `hz` after the filter has settled.
float SteadyPeak(TrackEqualizer& eq, double hz, double rate) {
    float peak = 0.0f;
    for (int n = 0; n < 20000; ++n) {
        const float y =
            eq.process_sample(static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * n / rate)));
        // Skips the start-up transient. At 44100 Hz the remaining 9999 samples hold about 226
        // cycles of a 1000 Hz sine.
        if (n > 10000) peak = std::max(peak, std::fabs(y));
    }
    return peak;
}

}  // namespace

TEST(PanLaw, GainPairsByLaw) {
    struct Case {
        float x;
        int law;
        float first;
        float second;
    };
    // At 0.25, law 0 is linear and gives 0.75 and 0.25; law 2 keeps the nearer side at full gain
    // and gives 1 and 0.5. Law 1 has equal power, 0.7071 each at the centre. Positions are clamped
    // to 0..1, so 1.5 acts as 1, but NaN and infinity go to the centre.
    const Case cases[] = {
        {0.5f, 1, 0.70710677f, 0.70710677f},
        {0.25f, 2, 1.0f, 0.5f},
        {0.75f, 2, 0.5f, 1.0f},
        {kNaN, 0, 0.5f, 0.5f},
        {0.25f, 0, 0.75f, 0.25f},
        {1.5f, 0, 0.0f, 1.0f},
        {-1.0f, 2, 1.0f, 0.0f},
        {std::numeric_limits<float>::infinity(), 0, 0.5f, 0.5f},
        {0.0f, 1, 1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        const GainPair g = PanLawGains(c.x, c.law);
        EXPECT_NEAR(g.first, c.first, 1e-6) << c.x << " law " << c.law;
        EXPECT_NEAR(g.second, c.second, 1e-6) << c.x << " law " << c.law;
    }
    // Unknown law numbers fall back to law 1, with exactly the same result.
    for (int law : {7, -1}) {
        const GainPair g = PanLawGains(0.3f, law);
        const GainPair power = PanLawGains(0.3f, 1);
        EXPECT_EQ(g.first, power.first);
        EXPECT_EQ(g.second, power.second);
    }
}

TEST(PanLaw, MonitorPlaybackPair) {
    struct Case {
        int style;
        bool condition;
        bool audio;
        float input;
        float playback;
    };
    // The equal-power gain at the centre, cos(pi/4) = 0.7071.
    const float half = std::cos(0.5f * 1.5707964f);
    // Only style 0 uses the position here. With its condition false the input is muted; playback
    // then keeps 0.7071 if there is audio and rises to 1 if there is none.
    const Case cases[] = {{1, false, true, 1.0f, 0.0f}, {2, true, true, 0.0f, 1.0f},
                          {5, true, false, 0.0f, 1.0f}, {0, true, true, half, half},
                          {0, false, true, 0.0f, half}, {0, false, false, 0.0f, 1.0f}};
    for (const Case& c : cases) {
        const GainPair g = MonitorPlaybackGains(c.style, c.condition, 0.5f, 1, c.audio);
        EXPECT_NEAR(g.first, c.input, 1e-6) << c.style << c.condition << c.audio;
        EXPECT_NEAR(g.second, c.playback, 1e-6) << c.style << c.condition << c.audio;
    }
}

TEST(TrackEqualizer, FlatBandsPassTheSignal) {
    TrackEqualizer eq = MakeTrackEq(44100.0);
    EXPECT_NEAR(SteadyPeak(eq, 1000.0, 44100.0), 1.0f, 1e-4);
}

TEST(TrackEqualizer, EighteenDbBoostAtTheBandCentre) {
    TrackEqualizer eq = MakeTrackEq(44100.0);
    eq.set_band_gain(2, 18.0);
    // 18 dB is a factor of 10^0.9, about 7.94. The check below divides by it, so its tolerance is
    // one percent of the gain.
    const float expected = static_cast<float>(std::pow(10.0, 18.0 / 20.0));
    EXPECT_NEAR(SteadyPeak(eq, 7500.0, 44100.0) / expected, 1.0f, 0.01f);
}

TEST(TrackEqualizer, GainChangeClearsOnlyThatBandAndRateChangeClearsAll) {
    TrackEqualizer eq = MakeTrackEq(44100.0);
    eq.set_band_gain(0, 3.0);
    // Runs a constant through the filter so that every band has a non-zero history to lose.
    for (int n = 0; n < 64; ++n) eq.process_sample(0.5f);
    eq.set_band_gain(1, 2.0);
    EXPECT_EQ(eq.bands()[1].x1, 0.0);
    EXPECT_EQ(eq.bands()[1].y1, 0.0);
    EXPECT_NE(eq.bands()[0].x1, 0.0);
    EXPECT_NE(eq.bands()[2].y1, 0.0);

    eq.set_sample_rate(44100.0 + 1e-12);  // equal within the tolerance: nothing happens
    EXPECT_NE(eq.bands()[0].x1, 0.0);
    // A negative rate is rejected and the old one stays.
    eq.set_sample_rate(-1.0);
    EXPECT_DOUBLE_EQ(eq.sample_rate(), 44100.0);
    // Band 0 has 3 dB of gain, and its b0 must move with the rate: a rate change recomputes
    // coefficients as well as clearing histories.
    const double b0_before = eq.bands()[0].b0;
    eq.set_sample_rate(48000.0);
    for (const EqBand& band : eq.bands()) {
        EXPECT_EQ(band.x1, 0.0);
        EXPECT_EQ(band.y2, 0.0);
    }
    EXPECT_NE(eq.bands()[0].b0, b0_before);
}

TEST(TrackEqualizer, BadBandIndexChangesNothing) {
    TrackEqualizer eq = MakeTrackEq(44100.0);
    std::ostringstream captured;
    // Catches the error message. The old buffer must go back before `captured` is destroyed, or
    // std::cerr would write into a dead object.
    std::streambuf* old = std::cerr.rdbuf(captured.rdbuf());
    eq.set_band(3, 100.0, 6.0, 1.0);
    std::cerr.rdbuf(old);
    EXPECT_NE(captured.str().find("Invalid band index"), std::string::npos);
    // Valid indices are 0 to 2, so neither call may reach a band.
    eq.set_band_gain(5, 6.0);
    eq.set_band_gain(-1, 6.0);
    for (const EqBand& band : eq.bands()) EXPECT_EQ(band.gain_db, 0.0);
}

// Coefficients start at zero, so a band needs set_band before it passes any signal.
TEST(TrackEqualizer, ANewBandWithoutCoefficientsOutputsSilence) {
    TrackEqualizer eq(1, 44100.0);
    EXPECT_EQ(eq.process_sample(0.7f), 0.0f);
    EXPECT_EQ(eq.enabled, 1);
}
