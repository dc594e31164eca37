// The render plan, the phase vocoder and the layer renderer: timing along warp markers, pitch, level,
// the segment cache and the refusals.
#include "warp/layer_warp_renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "foundation/alloc_counter.h"
#include "warp/fft.h"
#include "warp/phase_vocoder.h"

using namespace quillvar::warp;

namespace {

// Feeds synthetic sources (sines, noise hits, ramps, constant buffers) to the planner, the full
// renderer or the bare vocoder, and judges the result by measurement. Request() fills a 44.1 kHz
// request that a test then edits before the call. Plan tests look at the segment map and the error
// text, while render tests measure spectral peak, RMS level, onset position and cache counts. The
// vocoder tests drive process_frame and pop_frame by hand. Noise comes from a fixed seed, so the
// sources repeat from run to run.
constexpr double kRate = 44100.0;

// The request keeps a pointer to `samples`, so the vector must outlive it; a temporary would
// dangle. Frames are samples divided by channels: 10000 interleaved stereo samples give 5000
// frames. Tempo, tune and warp stay at the request's defaults.
LayerWarpRenderRequest Request(const std::vector<float>& samples, int channels) {
    LayerWarpRenderRequest r;
    r.source_samples = &samples;
    r.channel_count = channels;
    r.frame_count = static_cast<int64_t>(samples.size() / channels);
    r.source_sample_rate = kRate;
    r.output_sample_rate = kRate;
    return r;
}

std::vector<float> Sine(double hz, int64_t frames, float amplitude = 0.5f) {
    std::vector<float> s(frames);
    for (int64_t i = 0; i < frames; ++i)
        s[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * hz * i / kRate));
    return s;
}

// `from` and `to` are frames, half-open, and are multiplied by `channels` to index interleaved
// samples. All channels are pooled into one value. `to` must be greater than `from`, or the
// division has a zero count.
double Rms(const std::vector<float>& a, uint64_t from, uint64_t to, int channels = 1) {
    double sum = 0.0;
    for (uint64_t i = from * channels; i < to * channels; ++i) sum += static_cast<double>(a[i]) * a[i];
    return std::sqrt(sum / static_cast<double>((to - from) * channels));
}

// Frequency of the largest bin of an 8192-point Hann-windowed transform starting at `from`.
int PeakBin(const std::vector<float>& a, uint64_t from) {
    // The result is a bin index, not hertz. One bin spans 44100 / 8192 = 5.38 Hz, so 441 Hz lies
    // at 81.92 and peaks in bin 82. The caller must leave 8192 samples after `from`.
    constexpr int n = 8192;
    std::vector<float> re(n), im(n, 0.0f);
    for (int i = 0; i < n; ++i)
        re[i] = a[from + i] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / n));
    ComplexFft(re.data(), im.data(), n, false);
    // Bin 0 is skipped so that a constant offset cannot win, and the search stops at n/2 because
    // the upper half mirrors the lower for real input.
    int best = 1;
    for (int k = 1; k < n / 2; ++k) {
        if (re[k] * re[k] + im[k] * im[k] > re[best] * re[best] + im[best] * im[best]) best = k;
    }
    return best;
}

// Magnitude of the 8192-point Hann-windowed transform starting at `from`, at the bin nearest `bin`.
double BinLevel(const std::vector<float>& a, uint64_t from, double bin) {
    constexpr int n = 8192;
    std::vector<float> re(n), im(n, 0.0f);
    for (int i = 0; i < n; ++i)
        re[i] = a[from + i] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / n));
    ComplexFft(re.data(), im.data(), n, false);
    // A fractional position is rounded, so 81.92 reads bin 82. The magnitude is not normalised,
    // which makes it useful only for comparing levels measured in this same way.
    const auto k = static_cast<int>(std::lround(bin));
    return std::hypot(re[k], im[k]);
}

// A drum-like loop: a decaying noise burst at every listed frame.
std::vector<float> Hits(int64_t frames, const std::vector<int64_t>& at) {
    std::vector<float> s(frames, 0.0f);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    // Each burst lasts at most 4410 frames (100 ms) and has decayed to about 0.0005 by then. It is
    // added to what is already there, so close hits overlap, and it is cut at the end of the
    // buffer.
    for (int64_t start : at) {
        for (int64_t i = 0; i < 4410 && start + i < frames; ++i)
            s[start + i] += 0.8f * noise(rng) * static_cast<float>(std::exp(-static_cast<double>(i) / 600.0));
    }
    return s;
}

// Onset near `around`: the middle of the first 64-frame block whose level reaches half the loudest
// block within 50 ms either side (an echo well below the hit does not count as the hit).
double OnsetNear(const std::vector<float>& a, double around) {
    // 2205 frames are 50 ms at 44.1 kHz. The range is clamped at both ends so that every 64-frame
    // block read by `level` stays inside the buffer.
    const int64_t from = std::max<int64_t>(static_cast<int64_t>(around) - 2205, 0);
    const int64_t to =
        std::min<int64_t>(static_cast<int64_t>(around) + 2205, static_cast<int64_t>(a.size()) - 64);
    auto level = [&a](int64_t at) {
        double sum = 0.0;
        for (int64_t i = at; i < at + 64; ++i) sum += static_cast<double>(a[i]) * a[i];
        return sum;
    };
    double loudest = 0.0;
    for (int64_t i = from; i < to; i += 16) loudest = std::max(loudest, level(i));
    // The scan moves in steps of 16 frames, which is the resolution of the result. `level` is a
    // sum of squares, so half of it means about 0.71 of the loudest block's amplitude. An empty
    // range gives -1; total silence matches at once and gives the first block.
    for (int64_t i = from; i < to; i += 16)
        if (level(i) >= 0.5 * loudest) return static_cast<double>(i + 32);
    return -1.0;
}

}  // namespace

TEST(WarpRenderPlan, BuildsTheSegmentMap) {
    const std::vector<float> mono(1000, 0.1f);
    // The same map serves all three plans, so the later checks also need each build to replace
    // what the previous one left.
    WarpSegmentMap map;
    std::string error;

    LayerWarpRenderRequest plain = Request(mono, 1);
    ASSERT_TRUE(BuildWarpRenderPlan(plain, map, error)) << error;
    ASSERT_EQ(map.segments.size(), 1u);
    EXPECT_DOUBLE_EQ(map.segments[0].rate, 1.0);
    EXPECT_TRUE(map.identity_timing);
    EXPECT_EQ(map.output_frame_count, 1000u);

    LayerWarpRenderRequest faster = Request(mono, 1);
    faster.target_tempo = 240.0;
    faster.output_sample_rate = 22050.0;
    ASSERT_TRUE(BuildWarpRenderPlan(faster, map, error));
    // Twice the tempo halves 1000 frames to 500, and half the output rate halves them again to
    // 250. The segment rate is source frames per output frame: 1000 / 250 = 4.
    EXPECT_EQ(map.output_frame_count, 250u);
    EXPECT_DOUBLE_EQ(map.segments[0].rate, 4.0);
    EXPECT_FALSE(map.identity_timing);

    LayerWarpRenderRequest backwards = Request(mono, 1);
    backwards.source_range_enabled = true;
    backwards.source_range_start = 500;
    backwards.source_range_end = 100;
    ASSERT_TRUE(BuildWarpRenderPlan(backwards, map, error));
    // A range whose end lies before its start is not refused; it shrinks to one frame, 500 to 501.
    EXPECT_DOUBLE_EQ(map.source_range_start, 500.0);
    EXPECT_DOUBLE_EQ(map.source_range_end, 501.0);
}

TEST(WarpRenderPlan, RefusesBadRequests) {
    const std::vector<float> mono(20000, 0.1f);
    std::atomic<bool> cancel{true};
    std::vector<WarpMarker> many;
    // One marker more than the accepted 8192. Frames and beats both rise strictly and stay within
    // the 20000-frame source, so the count is the only thing wrong with the list.
    for (int i = 0; i < 8193; ++i) many.push_back({i + 1, (i + 1) * 1e-4});
    struct Case {
        const char* name;
        void (*edit)(LayerWarpRenderRequest&);
        const char* message;
    };
    // Only lambdas without captures convert to the plain function pointer in `Case`, so they reach
    // these locals through static pointers.
    static std::vector<WarpMarker>* s_many = &many;
    static std::atomic<bool>* s_cancel = &cancel;
    const Case cases[] = {
        {"cancelled", [](LayerWarpRenderRequest& r) { r.cancel_flag = s_cancel; }, "Warp render cancelled."},
        {"no source", [](LayerWarpRenderRequest& r) { r.source_samples = nullptr; },
         "Warp render source is missing."},
        {"three channels", [](LayerWarpRenderRequest& r) { r.channel_count = 3; },
         "Warp render currently supports mono or stereo source audio."},
        {"no tempo", [](LayerWarpRenderRequest& r) { r.target_tempo = NAN; },
         "Warp render timing/source metadata is invalid."},
        {"short buffer", [](LayerWarpRenderRequest& r) { r.frame_count = 20001; },
         "Warp render source buffer is shorter than its declared frame count."},
        {"8193 markers",
         [](LayerWarpRenderRequest& r) {
             r.warp_enabled = true;
             r.markers = *s_many;
         },
         "Warp render contains too many markers."},
        {"non-finite marker",
         [](LayerWarpRenderRequest& r) {
             r.warp_enabled = true;
             r.markers = {{10, NAN}};
         },
         "Warp render contains a non-finite marker."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LayerWarpRenderRequest r = Request(mono, 1);
        c.edit(r);
        WarpSegmentMap map;
        std::string error;
        // A refusal has three parts: a false return, the exact message and a map without segments.
        EXPECT_FALSE(BuildWarpRenderPlan(r, map, error));
        EXPECT_EQ(error, c.message);
        EXPECT_TRUE(map.segments.empty());
    }
    // 8192 markers are accepted; markers are not even looked at while warp is off.
    LayerWarpRenderRequest r = Request(mono, 1);
    r.warp_enabled = true;
    r.markers.assign(many.begin(), many.begin() + 8192);
    WarpSegmentMap map;
    std::string error;
    EXPECT_TRUE(BuildWarpRenderPlan(r, map, error)) << error;
    r.warp_enabled = false;
    // This list has both one marker too many and, after the next line, a NaN beat. Each is refused
    // above while warp is on.
    r.markers = many;
    r.markers[3].TargetBeat = NAN;
    EXPECT_TRUE(BuildWarpRenderPlan(r, map, error)) << error;
}

TEST(LayerWarpRender, PlainRenderEqualsTheSource) {
    std::vector<float> stereo(2 * 5000);
    // The ramp repeats every 97 samples, so neighbouring samples always differ and a channel swap
    // or a shift by one frame would show up.
    for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    LayerWarpRenderResult result;
    std::string error;
    ASSERT_TRUE(RenderLayerWarp(Request(stereo, 2), result, error)) << error;
    EXPECT_EQ(result.channel_count, 2);
    ASSERT_EQ(result.audio.size(), stereo.size());
    for (std::size_t i = 0; i < stereo.size(); ++i) ASSERT_FLOAT_EQ(result.audio[i], stereo[i]) << i;
    EXPECT_TRUE(result.usable());
}

TEST(LayerWarpRender, TuneMovesASineByAnOctaveAndKeepsItsLevel) {
    const std::vector<float> sine = Sine(441.0, 3 * 44100);
    const int source_bin = PeakBin(sine, 44100);
    // The source lasts 132300 frames; measuring from 22050 to 110250 keeps half a second away from
    // either end, where the level may not be steady.
    const double source_rms = Rms(sine, 22050, 110250);
    struct Case {
        double tune;
        double bin_ratio;
    };
    for (const Case& c : {Case{12.0, 2.0}, Case{-12.0, 0.5}, Case{7.0, std::pow(2.0, 7.0 / 12.0)}}) {
        SCOPED_TRACE(c.tune);
        LayerWarpRenderRequest r = Request(sine, 1);
        r.tune = c.tune;
        LayerWarpRenderResult result;
        std::string error;
        ASSERT_TRUE(RenderLayerWarp(r, result, error)) << error;
        // Tune alone must not change the length, so the same frame ranges can be measured in
        // source and result.
        ASSERT_EQ(result.frame_count, sine.size());
        // The source peak is bin 82, so the expected peaks are 164 for +12, 41 for -12 and about
        // 122.9 for +7 semitones, each within one bin.
        EXPECT_NEAR(PeakBin(result.audio, 44100), source_bin * c.bin_ratio, 1.0);
        const double db = 20.0 * std::log10(Rms(result.audio, 22050, 110250) / source_rms);
        EXPECT_NEAR(db, 0.0, 0.5);
    }
}

TEST(LayerWarpRender, StretchKeepsPitchAndLevel) {
    const std::vector<float> sine = Sine(441.0, 3 * 44100);
    const int source_bin = PeakBin(sine, 44100);
    const double source_rms = Rms(sine, 22050, 110250);
    for (double tempo : {120.0 * 0.8, 120.0 * 1.25}) {
        SCOPED_TRACE(tempo);
        LayerWarpRenderRequest r = Request(sine, 1);
        r.target_tempo = tempo;
        LayerWarpRenderResult result;
        std::string error;
        ASSERT_TRUE(RenderLayerWarp(r, result, error)) << error;
        // Length scales with 120 / tempo: 132300 frames become 165375 at 96 BPM and 105840 at 150
        // BPM.
        EXPECT_NEAR(static_cast<double>(result.frame_count), sine.size() * 120.0 / tempo, 1.0);
        // The two results differ in length, so the windows are centred on the middle. In the
        // shorter one the RMS range runs from 32920 to 72920, well clear of both ends.
        const uint64_t mid = result.frame_count / 2;
        EXPECT_NEAR(PeakBin(result.audio, mid - 4096), source_bin, 1.0);
        const double db = 20.0 * std::log10(Rms(result.audio, mid - 20000, mid + 20000) / source_rms);
        EXPECT_NEAR(db, 0.0, 0.5);
    }
}

TEST(LayerWarpRender, StereoChannelsKeepTheirOwnPitchAndLevel) {
    // Different tones left and right (bins 82 and 123 of the 8192-point measure), stretched, retuned
    // and at another source rate: each channel keeps its own tone and level, with no bleed from the
    // other.
    struct Case {
        const char* name;
        double source_rate;
        double target_tempo;
        double tune;
    };
    for (const Case& c : {Case{"stretched", 44100.0, 120.0 * 0.8, 0.0}, Case{"retuned", 44100.0, 120.0, 12.0},
                          Case{"other source rate", 48000.0, 120.0 * 1.25, 0.0}}) {
        SCOPED_TRACE(c.name);
        const double hz[2] = {441.0, 661.5};
        // Three seconds at the case's own rate, so the 48 kHz source has 144000 frames while the
        // output stays at 44.1 kHz.
        const auto frames = static_cast<int64_t>(3 * c.source_rate);
        std::vector<float> stereo(2 * frames);
        for (int64_t i = 0; i < frames; ++i) {
            for (int ch = 0; ch < 2; ++ch)
                stereo[2 * i + ch] =
                    0.5f * static_cast<float>(std::sin(2.0 * M_PI * hz[ch] * i / c.source_rate));
        }
        LayerWarpRenderRequest r = Request(stereo, 2);
        r.source_sample_rate = c.source_rate;
        r.target_tempo = c.target_tempo;
        r.tune = c.tune;
        LayerWarpRenderResult result;
        std::string error;
        ASSERT_TRUE(RenderLayerWarp(r, result, error)) << error;
        ASSERT_EQ(result.channel_count, 2);
        const uint64_t mid = result.frame_count / 2;
        const double ratio = std::pow(2.0, c.tune / 12.0);
        for (int ch = 0; ch < 2; ++ch) {
            SCOPED_TRACE(ch);
            std::vector<float> channel(result.frame_count);
            for (uint64_t i = 0; i < result.frame_count; ++i) channel[i] = result.audio[2 * i + ch];
            // Expected bins are computed at the output rate: the left tone lies at 81.92, or
            // 163.84 when tuned up an octave, and the right at 122.88 or 245.76.
            EXPECT_NEAR(PeakBin(channel, mid - 4096), hz[ch] * ratio * 8192.0 / kRate, 1.0);
            const double db =
                20.0 * std::log10(Rms(channel, mid - 20000, mid + 20000) / (0.5 / std::sqrt(2.0)));
            EXPECT_NEAR(db, 0.0, 0.5);
            // Bleed is measured at the bin where the other channel's tone would appear; it must
            // stay below a thousandth of the channel's own tone, which is 60 dB down.
            EXPECT_LT(BinLevel(channel, mid - 4096, hz[1 - ch] * ratio * 8192.0 / kRate),
                      BinLevel(channel, mid - 4096, hz[ch] * ratio * 8192.0 / kRate) * 1e-3);
        }
    }
}

TEST(LayerWarpRender, MarkersMoveTheBeatsOfADrumLoop) {
    // Four beats at 120 BPM; hits on every beat and one half a beat after beat 1.
    const std::vector<int64_t> hits = {2000, 22050, 33075, 44100, 66150};
    const std::vector<float> loop = Hits(88200, hits);
    LayerWarpRenderRequest r = Request(loop, 1);
    r.warp_enabled = true;
    // Beat 1 moves to 1.25 (the half beat after it follows the stretch to 1.625), beat 2 to 2.2.
    r.markers = {{22050, 1.25}, {44100, 2.2}, {66150, 3.0}};
    // Positions between anchors are interpolated linearly. The hit at frame 2000 precedes the
    // first marker and scales by 1.25 to frame 2500. The one at 33075 lies midway between two
    // markers, so it lands midway between beats 1.25 and 2.2, at 1.725 (about frame 38036).
    const double expected_beats[] = {2000.0 / 22050.0 * 1.25, 1.25, 1.25 + 0.5 * 0.95, 2.2, 3.0};
    for (bool stretch : {true, false}) {
        SCOPED_TRACE(stretch ? "stretched" : "resampled");
        r.stretch_enabled = stretch;
        LayerWarpRenderResult result;
        std::string error;
        ASSERT_TRUE(RenderLayerWarp(r, result, error)) << error;
        // The last marker keeps beat 3 at frame 66150, so the tail after it is unchanged and the
        // total remains four beats, or 88200 frames.
        ASSERT_EQ(result.frame_count, 88200u);
        for (std::size_t i = 0; i < hits.size(); ++i) {
            const double expected = expected_beats[i] * 22050.0;
            // The source onset is found with the same detector, so its bias from block size and
            // threshold largely cancels and only the displacement is compared, within 4 ms (176
            // frames).
            const double reference = OnsetNear(loop, static_cast<double>(hits[i]));
            const double onset = OnsetNear(result.audio, expected);
            EXPECT_NEAR(onset - reference, expected - static_cast<double>(hits[i]), 0.004 * kRate)
                << "hit " << i;
        }
    }
}

TEST(LayerWarpRender, SegmentCacheReusesUnchangedPieces) {
    const std::vector<float> loop = Hits(88200, {2000, 22050, 44100, 66150});
    LayerWarpRenderRequest r = Request(loop, 1);
    r.warp_enabled = true;
    r.markers = {{22050, 1.1}, {44100, 2.0}, {66150, 3.1}};
    // The caller owns the cache and hands it to every render that should share pieces; the other
    // render tests pass none.
    std::vector<WarpSegmentCacheEntry> cache;
    LayerWarpRenderResult first, second;
    std::string error;
    ASSERT_TRUE(RenderLayerWarp(r, first, error, &cache)) << error;
    // Three inner markers cut the loop into four pieces, and an empty cache misses them all.
    EXPECT_EQ(first.cache_misses, 4u);
    ASSERT_TRUE(RenderLayerWarp(r, second, error, &cache)) << error;
    EXPECT_EQ(second.cache_hits, 4u);
    EXPECT_EQ(second.cache_misses, 0u);
    // Exact equality, not a tolerance: audio assembled from cached pieces must match the first
    // render sample for sample.
    EXPECT_EQ(second.audio, first.audio);
    // A new tune misses every piece; the cache then holds only the new ones.
    r.tune = 1.0;
    LayerWarpRenderResult third;
    ASSERT_TRUE(RenderLayerWarp(r, third, error, &cache)) << error;
    EXPECT_EQ(third.cache_hits, 0u);
    EXPECT_EQ(cache.size(), 4u);
    for (const WarpSegmentCacheEntry& e : cache) EXPECT_DOUBLE_EQ(e.pitch_ratio, std::pow(2.0, 1.0 / 12.0));
}

TEST(LayerWarpRender, RefusesTuneAndRatesOutsideTheirRange) {
    const std::vector<float> mono(44100, 0.1f);
    struct Case {
        double tune;
        double target_tempo;
        bool ok;
        const char* message;
    };
    // The tune limit is inclusive: 24.0 renders and 24.01 does not. NaN gets the same range
    // message. The last case has a valid tune, but its tempo of 12000 BPM asks for a rate of 100.
    const Case cases[] = {
        {24.0, 120.0, true, ""},
        {24.01, 120.0, false, "Tune must be between -24.00 and +24.00 semitones."},
        {NAN, 120.0, false, "Tune must be between -24.00 and +24.00 semitones."},
        {0.0, 120.0 * 100.0, false,
         "Warp + Tune is outside the validated Phase Vocoder analysis-rate range."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tune);
        LayerWarpRenderRequest r = Request(mono, 1);
        r.tune = c.tune;
        r.target_tempo = c.target_tempo;
        LayerWarpRenderResult result;
        std::string error;
        EXPECT_EQ(RenderLayerWarp(r, result, error), c.ok);
        EXPECT_EQ(error, c.message);
        // 24 semitones are two octaves, so the ratio is 2^(24/12) = 4.
        if (c.ok) EXPECT_DOUBLE_EQ(result.pitch_ratio, 4.0);
    }
}

TEST(PhaseVocoder, UnityRatiosReproduceASine) {
    const std::vector<float> sine = Sine(1000.0, 44100);
    auto v = std::make_unique<PhaseVocoder>();
    v->reset(-2048.0);
    v->set_ratios(1.0, 1.0, 1.0);
    float l = 0.0f, r = 0.0f;
    // The priming frames are popped and thrown away first, so that frame i of the loop below lines
    // up with `sine[i]`.
    for (unsigned i = 0; i < v->priming_frames(); ++i) {
        if (v->buffered() < 8) v->process_frame(sine.data(), 44100, 1, 0, 44100, 8);
        ASSERT_TRUE(v->pop_frame(l, r));
    }
    double err = 0.0;
    for (int i = 0; i < 30000; ++i) {
        // Each pop takes one frame, so the buffer is topped up whenever fewer than 8 remain;
        // without this pop_frame would run dry and the assertion would fail.
        if (v->buffered() < 8) v->process_frame(sine.data(), 44100, 1, 0, 44100, 8);
        ASSERT_TRUE(v->pop_frame(l, r));
        // A mono source must reach both outputs identically.
        EXPECT_EQ(l, r);
        // The first 8192 frames are left out of the error. After them the largest deviation must
        // stay under 0.01, or 2% of the 0.5 amplitude.
        if (i >= 8192) err = std::max(err, static_cast<double>(std::fabs(l - sine[i])));
    }
    EXPECT_LT(err, 0.01);
    // Out-of-range ratios are clamped.
    v->set_ratios(100.0, 1.0, 8.0);
    EXPECT_DOUBLE_EQ(v->pitch_ratio(), 4.0);
    EXPECT_EQ(v->priming_frames(), 512u);
}

TEST(PhaseVocoder, FramesAllocateNothing) {
    std::vector<float> stereo(2 * 44100);
    for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = static_cast<float>(std::sin(0.01 * i));
    auto v = std::make_unique<PhaseVocoder>();
    float l = 0.0f, r = 0.0f;
    // Opened after the source and the vocoder are built, so their allocations do not count. reset,
    // set_ratios and the whole loop do, and must add none.
    AllocationScope scope;
    v->reset(-2048.0);
    // None of the ratios is 1 and the source is stereo, so the count covers actual stretching and
    // pitch change, not just a plain pass.
    v->set_ratios(1.25, 48000.0 / 44100.0, 1.5);
    for (int i = 0; i < 20000; ++i) {
        if (v->buffered() < 8) v->process_frame(stereo.data(), 44100, 2, 0, 44100, 8);
        ASSERT_TRUE(v->pop_frame(l, r));
    }
    EXPECT_EQ(scope.count(), 0u);
}
