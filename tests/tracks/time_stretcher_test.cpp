// The layer's real-time phase-vocoder time-stretcher: hop accounting, region handling and pitch.
#include "tracks/time_stretcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "warp/fft.h"

namespace {

constexpr double kRate = 44100.0;

// Interleaved stereo: a 440 Hz sine on the left, a quieter 660 Hz sine on the right.
std::vector<float> StereoSines(int frames, double rate = kRate, double left_hz = 440.0) {
    std::vector<float> s(static_cast<size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        s[2 * i] = static_cast<float>(0.8 * std::sin(2.0 * M_PI * left_hz * i / rate));
        s[2 * i + 1] = static_cast<float>(0.4 * std::sin(2.0 * M_PI * 660.0 * i / rate));
    }
    return s;
}

StretchSource Source(const std::vector<float>& samples, bool wrap, double start = 0.0, double end = -1.0) {
    StretchSource src;
    src.samples = samples.data();
    src.sample_count = samples.size();
    src.channels = 2;
    src.region_start = start;
    src.region_end = end < 0.0 ? static_cast<double>(samples.size() / 2) : end;
    src.wrap = wrap;
    return src;
}

// Renders `frames` output frames at `ratio`, block by block as the layer does.
std::vector<float> Stretch(LayerTimeStretcher& ts, const StretchSource& src, double ratio, int frames,
                           double rate_ratio = 1.0, int channel = 0) {
    ts.set_ratio(ratio);
    std::vector<float> out;
    while (static_cast<int>(out.size()) < frames) {
        ts.render_ahead(src, 256, rate_ratio);
        float l, r;
        for (int i = 0; i < 256 && ts.pop(l, r); ++i) out.push_back(channel == 0 ? l : r);
        if (ts.finished && ts.ring_fill == 0) break;
    }
    out.resize(std::min<size_t>(out.size(), frames));
    return out;
}

// Bin of the largest magnitude of a Hann-windowed 8192-point transform, and that bin's width.
constexpr int kAnalysisSize = 8192;
int PeakBin(const std::vector<float>& x, int offset) {
    std::vector<float> re(kAnalysisSize), im(kAnalysisSize, 0.0f);
    for (int i = 0; i < kAnalysisSize; ++i) {
        re[i] = x[offset + i] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / kAnalysisSize));
    }
    quillvar::warp::ComplexFft(re.data(), im.data(), kAnalysisSize, false);
    int best = 1;
    for (int k = 1; k < kAnalysisSize / 2; ++k) {
        if (std::hypot(re[k], im[k]) > std::hypot(re[best], im[best])) best = k;
    }
    return best;
}

double Rms(const std::vector<float>& x, int offset, int count) {
    double sum = 0.0;
    for (int i = offset; i < offset + count; ++i) sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / count);
}

}  // namespace

TEST(TimeStretcher, ReadClipFrameInterpolated) {
    const std::vector<float> mono{0.0f, 10.0f, 20.0f, 30.0f, 40.0f};
    StretchSource src;
    src.samples = mono.data();
    src.sample_count = mono.size();
    src.channels = 1;
    src.region_start = 1.0;
    src.region_end = 4.0;  // frames 1..3
    struct Case {
        bool wrap;
        double pos;
        float expected;
    };
    const Case cases[] = {
        {false, 1.5, 15.0f}, {false, 3.5, 30.0f} /* past the end reads frame 3 twice */, {false, 0.5, 0.0f},
        {false, 4.0, 0.0f},  {true, 3.5, 20.0f} /* 30 -> 10 across the loop point */,    {true, 4.25, 12.5f},
        {true, 0.5, 20.0f},
    };
    for (const Case& c : cases) {
        float l, r;
        src.wrap = c.wrap;
        ReadClipFrameInterpolated(src, c.pos, l, r);
        EXPECT_FLOAT_EQ(l, c.expected) << c.pos << " wrap " << c.wrap;
        EXPECT_FLOAT_EQ(r, l);
    }
    EXPECT_DOUBLE_EQ(WrapPosition(10.0, 5.0, 3.0), 13.0);
    EXPECT_DOUBLE_EQ(WrapPosition(0.0, 5.0, 3.0), 5.0);
    EXPECT_DOUBLE_EQ(WrapPosition(10.0, 5.0, NAN), 5.0);
}

TEST(TimeStretcher, PrimeAllocatesAndSetsDefaults) {
    LayerTimeStretcher ts;
    EXPECT_FALSE(ts.primed);
    ts.prime(-5.0);
    EXPECT_TRUE(ts.primed);
    EXPECT_EQ(ts.frame_size, 1024);
    EXPECT_EQ(ts.output_hop, 512);
    EXPECT_EQ(ts.analysis_position, 0.0);
    EXPECT_EQ(ts.ring_size(), 8u * 1024u);
    EXPECT_FLOAT_EQ(ts.window[0], 0.0f);
    EXPECT_FLOAT_EQ(ts.window[1023], 0.0f);
}

TEST(TimeStretcher, RatioOneReproducesItsInput) {
    const std::vector<float> clip = StereoSines(44100);
    LayerTimeStretcher ts;
    ts.prime(0.0);
    for (int channel = 0; channel < 2; ++channel) {
        ts.reset(0.0);
        const std::vector<float> out = Stretch(ts, Source(clip, true), 1.0, 20000, 1.0, channel);
        ASSERT_EQ(out.size(), 20000u);
        // The first half frame fades in (one window only); from there on the output is the input.
        for (int i = 512; i < 20000; ++i) ASSERT_NEAR(out[i], clip[2 * i + channel], 2e-4) << i;
    }
}

TEST(TimeStretcher, KeepsPitchAtEveryRatio) {
    const std::vector<float> clip = StereoSines(44100 * 2);
    const double expected = 440.0 * kAnalysisSize / kRate;  // 81.7
    for (double ratio : {0.5, 0.8, 1.25, 1.5, 2.0}) {
        SCOPED_TRACE(ratio);
        LayerTimeStretcher ts;
        ts.prime(0.0);
        const std::vector<float> out = Stretch(ts, Source(clip, true), ratio, 4096 + kAnalysisSize);
        ASSERT_EQ(out.size(), static_cast<size_t>(4096 + kAnalysisSize));
        EXPECT_LE(std::abs(PeakBin(out, 4096) - expected), 1.0);
        // And the level stays that of the input (0.8 / sqrt 2), not halved or doubled.
        EXPECT_NEAR(Rms(out, 4096, kAnalysisSize), 0.8 / std::sqrt(2.0), 0.15);
    }
}

TEST(TimeStretcher, KeepsPitchAcrossSampleRates) {
    // A 48 kHz clip on a 44.1 kHz device, tempo factor 1.1: 440 Hz stays 440 Hz at the device rate.
    const double clip_rate = 48000.0;
    const std::vector<float> clip = StereoSines(48000 * 2, clip_rate);
    const double rate_ratio = clip_rate / kRate;
    LayerTimeStretcher ts;
    ts.prime(0.0);
    const std::vector<float> out =
        Stretch(ts, Source(clip, true), rate_ratio * 1.1, 4096 + kAnalysisSize, rate_ratio);
    EXPECT_LE(std::abs(PeakBin(out, 4096) - 440.0 * kAnalysisSize / kRate), 1.0);
}

TEST(TimeStretcher, HopConsumesRatioTimesHop) {
    const std::vector<float> clip = StereoSines(44100);
    LayerTimeStretcher ts;
    ts.prime(100.0);
    ts.set_ratio(2.0);
    EXPECT_EQ(ts.rounded_source_advance, 1024);
    ts.render_ahead(Source(clip, true), 512, 1.0);
    EXPECT_EQ(ts.ring_fill, 512u);
    EXPECT_DOUBLE_EQ(ts.analysis_position, 100.0 + 1024.0);
    ts.set_ratio(1000.0);
    EXPECT_DOUBLE_EQ(ts.ratio, 64.0);
    ts.set_ratio(0.0);
    EXPECT_DOUBLE_EQ(ts.ratio, 1.0 / 512.0);
}

TEST(TimeStretcher, OneShotRegionFinishesAtItsEnd) {
    const std::vector<float> clip = StereoSines(20000);
    LayerTimeStretcher ts;
    ts.prime(0.0);
    ts.set_ratio(1.5);
    const StretchSource src = Source(clip, false, 5000.0, 15000.0);
    ts.reset(0.0);
    ts.render_ahead(src, 2048, 1.0);  // starts from the region start: four hops of 768 frames
    EXPECT_FALSE(ts.finished);
    EXPECT_DOUBLE_EQ(ts.analysis_position, 5000.0 + 4 * 768.0);
    for (int i = 0; i < 20 && !ts.finished; ++i) {
        ts.ring_fill = 0;
        ts.render_ahead(src, 2048, 1.0);
    }
    EXPECT_TRUE(ts.finished);
    EXPECT_DOUBLE_EQ(ts.analysis_position, 5000.0 + 14 * 768.0);
}

TEST(TimeStretcher, LoopingRegionWrapsTheAnalysisPosition) {
    const std::vector<float> clip = StereoSines(20000);
    LayerTimeStretcher ts;
    ts.prime(0.0);
    ts.set_ratio(1.5);
    const StretchSource src = Source(clip, true, 5000.0, 6000.0);
    for (int i = 0; i < 10; ++i) {
        ts.ring_fill = 0;
        ts.render_ahead(src, 4096, 1.0);
        ASSERT_GE(ts.analysis_position, 5000.0);
        ASSERT_LT(ts.analysis_position, 6000.0);
    }
    EXPECT_FALSE(ts.finished);
}
