// The offline warp renderer against Rubber Band's offline mode with its finer (R3) engine, in the same
// run on the same 30 s stereo loop: time ratios 0.8 and 1.25 and a shift of +7 semitones. Beside the
// time each benchmark reports quality figures of its output: the error of a sine's spectral peak (Hz,
// against the ideal frequency) and the onset error of the loop's drum hits (mean and worst, ms).
// The peer is a benchmark reference only; the program does not link it.
#include <benchmark/benchmark.h>
#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "warp/fft.h"
#include "warp/layer_warp_renderer.h"

namespace {

// Times two renderers on the same stereo loop and derives quality figures from what they return.
// Each case renders the loop inside the timed section, then, untimed, locates the drum onsets in
// the last output and renders a separate sine to find its spectral peak. Both renderers take and
// return interleaved stereo floats, so the measuring helpers serve either one. The loop generator
// and the onset measurement share the hit spacing and the first hit at frame 1000, so the two must
// change together.
constexpr double kRate = 44100.0;
constexpr int64_t kFrames = 44100 * 30;
// One period is exactly 100 frames. In the 8192-point spectrum the tone falls at bin 81.92,
// between bins, which is why the peak is interpolated.
constexpr double kSineHz = 441.0;
constexpr int64_t kHitSpacing = 22050;  // a hit every beat at 120 BPM

// Drum hits on every beat over a quiet pad, the two channels with their own noise.
const std::vector<float>& Loop() {
    // Built once on the first call and then shared by reference, so both renderers get identical
    // samples.
    static const std::vector<float> loop = [] {
        std::vector<float> s(kFrames * 2);
        // The fixed seed repeats the same noise on every run, which keeps results comparable.
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        for (int64_t i = 0; i < kFrames; ++i)
            s[2 * i] = s[2 * i + 1] = 0.1f * static_cast<float>(std::sin(2.0 * M_PI * 110.0 * i / kRate));
        for (int64_t start = 1000; start < kFrames; start += kHitSpacing) {
            for (int64_t i = 0; i < 4410 && start + i < kFrames; ++i) {
                // The envelope falls by a factor of e every 600 frames; at the 4410-frame cut it
                // is about 0.0006, so the hit ends without a click.
                const float env = static_cast<float>(std::exp(-static_cast<double>(i) / 600.0));
                s[2 * (start + i)] += 0.7f * noise(rng) * env;
                s[2 * (start + i) + 1] += 0.7f * noise(rng) * env;
            }
        }
        return s;
    }();
    return loop;
}

std::vector<float> StereoSine(int64_t frames) {
    std::vector<float> s(frames * 2);
    for (int64_t i = 0; i < frames; ++i)
        s[2 * i] = s[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * kSineHz * i / kRate));
    return s;
}

// `ratio` = output duration / input duration.
std::vector<float> RenderOurs(const std::vector<float>& stereo, double ratio, double semitones) {
    quillvar::warp::LayerWarpRenderRequest r;
    // The request keeps a pointer to the caller's samples, which must therefore outlive the render
    // call.
    r.source_samples = &stereo;
    r.frame_count = static_cast<int64_t>(stereo.size() / 2);
    r.channel_count = 2;
    r.source_sample_rate = kRate;
    r.output_sample_rate = kRate;
    // 120 stands for unchanged speed: ratio 0.8 asks for 150 and ratio 1.25 for 96.
    r.target_tempo = 120.0 / ratio;
    r.tune = semitones;
    quillvar::warp::LayerWarpRenderResult result;
    std::string error;
    if (!quillvar::warp::RenderLayerWarp(r, result, error)) return {};
    return std::move(result.audio);
}

std::vector<float> RenderRubberBand(const std::vector<float>& stereo, double ratio, double semitones) {
    using RubberBand::RubberBandStretcher;
    RubberBandStretcher rb(static_cast<size_t>(kRate), 2,
                           RubberBandStretcher::OptionProcessOffline | RubberBandStretcher::OptionEngineFiner);
    rb.setTimeRatio(ratio);
    // Seven semitones give a frequency factor of about 1.498.
    rb.setPitchScale(std::pow(2.0, semitones / 12.0));
    const size_t frames = stereo.size() / 2;
    std::vector<float> left(frames), right(frames);
    for (size_t i = 0; i < frames; ++i) {
        left[i] = stereo[2 * i];
        right[i] = stereo[2 * i + 1];
    }
    constexpr size_t kBlock = 4096;
    // Offline mode needs the whole input studied before any of it is processed. The last argument
    // marks the final block, here 4088 frames at the end of the 30 s loop.
    for (size_t at = 0; at < frames; at += kBlock) {
        const size_t n = std::min(kBlock, frames - at);
        const float* in[2] = {left.data() + at, right.data() + at};
        rb.study(in, n, at + n >= frames);
    }
    std::vector<float> out;
    out.reserve(static_cast<size_t>(static_cast<double>(frames) * ratio + 8192) * 2);
    std::vector<float> ol(kBlock), orr(kBlock);
    // available() turns negative once all output has been retrieved, so the test is for more than
    // zero and comes before the cast to size_t.
    auto drain = [&] {
        while (rb.available() > 0) {
            const size_t n = std::min<size_t>(kBlock, static_cast<size_t>(rb.available()));
            float* o[2] = {ol.data(), orr.data()};
            const size_t got = rb.retrieve(o, n);
            for (size_t i = 0; i < got; ++i) {
                out.push_back(ol[i]);
                out.push_back(orr[i]);
            }
        }
    };
    for (size_t at = 0; at < frames; at += kBlock) {
        const size_t n = std::min(kBlock, frames - at);
        const float* in[2] = {left.data() + at, right.data() + at};
        rb.process(in, n, at + n >= frames);
        // Emptying the stretcher after each block keeps finished output from piling up inside it.
        drain();
    }
    drain();
    return out;
}

// Peak frequency of the left channel in the middle (8192-point Hann, parabolic interpolation).
double SinePeakHz(const std::vector<float>& stereo) {
    constexpr int n = 8192;
    const size_t frames = stereo.size() / 2;
    if (frames < n + 2) return 0.0;
    // The window is centred so that the edges of the render stay out of it.
    const size_t from = frames / 2 - n / 2;
    std::vector<float> re(n), im(n, 0.0f);
    for (int i = 0; i < n; ++i)
        re[i] = stereo[2 * (from + i)] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / n));
    quillvar::warp::ComplexFft(re.data(), im.data(), n, false);
    std::vector<double> mag(n / 2);
    // A Hann peak is close to a parabola on a log scale, which suits the interpolation below; the
    // small constant keeps the logarithm finite for an empty bin.
    for (int k = 0; k < n / 2; ++k) mag[k] = std::log(std::hypot(re[k], im[k]) + 1e-12);
    // The first and last bins are left out so that both neighbours of the peak exist.
    const int best = static_cast<int>(std::max_element(mag.begin() + 1, mag.end() - 1) - mag.begin());
    const double a = mag[best - 1], b = mag[best], c = mag[best + 1];
    // The correction is in fractions of a bin, 5.38 Hz each: if a equals b, it is -0.5, halfway
    // between the two.
    return (best + 0.5 * (a - c) / (a - 2.0 * b + c)) * kRate / n;
}

// The first 64-frame block near `around` (within 50 ms) that reaches half the loudest one.
double OnsetNear(const std::vector<float>& stereo, double around) {
    const int64_t frames = static_cast<int64_t>(stereo.size() / 2);
    const int64_t from = std::max<int64_t>(static_cast<int64_t>(around) - 2205, 0);
    // Stopping 64 frames before the end keeps level() inside the buffer.
    const int64_t to = std::min<int64_t>(static_cast<int64_t>(around) + 2205, frames - 64);
    // Sums squares of the left channel, so half the loudest level means about 0.71 of its
    // amplitude.
    auto level = [&](int64_t at) {
        double sum = 0.0;
        for (int64_t i = at; i < at + 64; ++i) sum += static_cast<double>(stereo[2 * i]) * stereo[2 * i];
        return sum;
    };
    double loudest = 0.0;
    for (int64_t i = from; i < to; i += 8) loudest = std::max(loudest, level(i));
    for (int64_t i = from; i < to; i += 8)
        if (level(i) >= 0.5 * loudest) return static_cast<double>(i + 32);
    return around;
}

void Onsets(const std::vector<float>& in, const std::vector<float>& out, double ratio, double& mean_ms,
            double& worst_ms) {
    mean_ms = worst_ms = 0.0;
    int count = 0;
    // Skips the first and last hits, leaving 58 whose search windows lie well inside the loop.
    for (int64_t hit = 1000 + kHitSpacing; hit + kHitSpacing < kFrames; hit += kHitSpacing) {
        // The input onset is measured with the same detector rather than taken from the nominal
        // position: one found at frame 23085 is expected at 28856.25 for ratio 1.25.
        const double expected = OnsetNear(in, static_cast<double>(hit)) * ratio;
        const double err = std::fabs(OnsetNear(out, expected) - expected) / kRate * 1000.0;
        mean_ms += err;
        worst_ms = std::max(worst_ms, err);
        ++count;
    }
    if (count > 0) mean_ms /= count;
}


void BM_WarpRender(benchmark::State& state, bool kOurs, double ratio, double semitones) {
    // Fetched before the timed loop, so generating the samples is not counted.
    const std::vector<float>& loop = Loop();
    std::vector<float> out;
    for (auto _ : state) {
        out = kOurs ? RenderOurs(loop, ratio, semitones) : RenderRubberBand(loop, ratio, semitones);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["outSeconds"] = static_cast<double>(out.size() / 2) / kRate;
    double mean = 0.0, worst = 0.0;
    Onsets(loop, out, ratio, mean, worst);
    state.counters["onsetMeanMs"] = mean;
    state.counters["onsetWorstMs"] = worst;
    const std::vector<float> sine = StereoSine(44100 * 4);
    const std::vector<float> tone =
        kOurs ? RenderOurs(sine, ratio, semitones) : RenderRubberBand(sine, ratio, semitones);
    // Only the pitch shift moves the ideal frequency, the time ratio does not: +7 semitones
    // expects about 660.75 Hz.
    state.counters["sinePeakErrHz"] = std::fabs(SinePeakHz(tone) - kSineHz * std::pow(2.0, semitones / 12.0));
}

}  // namespace

// The captured values are the renderer choice, time ratio and semitones. One iteration is one
// render of the full 30 s.
BENCHMARK_CAPTURE(BM_WarpRender, Ours_Ratio0_8, true, 0.8, 0.0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_WarpRender, RubberBandR3_Ratio0_8, false, 0.8, 0.0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_WarpRender, Ours_Ratio1_25, true, 1.25, 0.0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_WarpRender, RubberBandR3_Ratio1_25, false, 1.25, 0.0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_WarpRender, Ours_Plus7, true, 1.0, 7.0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_WarpRender, RubberBandR3_Plus7, false, 1.0, 7.0)->Unit(benchmark::kMillisecond)->Iterations(1);
