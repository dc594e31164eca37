// The layer's time-stretcher and the FFT under it, each measured next to its peers in the same run:
// the 1024-point transform against FFTW (single precision, measured plans), and one stereo layer
// stretched at 0.8 and 1.25 against SoundTouch (default settings) and Rubber Band's R2 and R3
// engines in real-time mode, all on the same input and fed in the same blocks. The peers are
// benchmark references only; the program does not link them.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <rubberband/RubberBandStretcher.h>
#include <soundtouch/SoundTouch.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "tracks/time_stretcher.h"
#include "warp/fft.h"

namespace {

constexpr int kFftSize = 1024;
constexpr double kRate = 44100.0;
constexpr int kBlock = 256;
// Ten seconds at 44100 Hz is 441000 output frames for each iteration. In blocks of 256 the layer's
// loop takes 1723 rounds, the last of which runs 88 frames past the total.
constexpr int kOutputSeconds = 10;

// The caller's seed fixes the sequence, so the three transform benchmarks, which all use seeds 1
// and 2, start from identical real and imaginary parts.
std::vector<float> NoiseVector(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

void BM_Fft1024_Ours(benchmark::State& state) {
    std::vector<float> re = NoiseVector(kFftSize, 1), im = NoiseVector(kFftSize, 2);
    // Called before the timed loop, so its cost stays out of the figure, as planning does for the
    // FFTW runs.
    quillvar::warp::PrepareFftTables();
    for (auto _ : state) {
        quillvar::warp::ComplexFft(re.data(), im.data(), kFftSize, false);
        // The result is never read, so these two barriers keep the compiler from dropping the
        // transform or its stores.
        benchmark::DoNotOptimize(re.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Fft1024_FftwInterleaved(benchmark::State& state) {
    fftwf_complex* data = fftwf_alloc_complex(kFftSize);
    // Planning with FFTW_MEASURE runs trial transforms that overwrite the array, so the input is
    // copied in only after the plan exists. Passing the same pointer twice makes the plan in
    // place.
    fftwf_plan plan = fftwf_plan_dft_1d(kFftSize, data, data, FFTW_FORWARD, FFTW_MEASURE);
    std::vector<float> re = NoiseVector(kFftSize, 1), im = NoiseVector(kFftSize, 2);
    for (int i = 0; i < kFftSize; ++i) {
        data[i][0] = re[i];
        data[i][1] = im[i];
    }
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(data);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
    fftwf_free(data);
    state.SetItemsProcessed(state.iterations());
}

void BM_Fft1024_FftwSplit(benchmark::State& state) {
    float* re = fftwf_alloc_real(kFftSize);
    float* im = fftwf_alloc_real(kFftSize);
    // The fields are length, input stride and output stride; strides of 1 mean each part is
    // contiguous.
    fftwf_iodim dim{kFftSize, 1, 1};
    // One dimension and no batch dimensions (the 0 and nullptr) give a single transform. The call
    // takes no sign argument because FFTW's split complex plans are forward ones. The outputs
    // repeat the inputs, so this works in place, and the arrays are again filled only after
    // planning.
    fftwf_plan plan = fftwf_plan_guru_split_dft(1, &dim, 0, nullptr, re, im, re, im, FFTW_MEASURE);
    std::vector<float> r0 = NoiseVector(kFftSize, 1), i0 = NoiseVector(kFftSize, 2);
    std::copy(r0.begin(), r0.end(), re);
    std::copy(i0.begin(), i0.end(), im);
    for (auto _ : state) {
        // The new-array call must match the plan in alignment and in being in place; handing it
        // the planned arrays themselves meets both conditions.
        fftwf_execute_split_dft(plan, re, im, re, im);
        benchmark::DoNotOptimize(re);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
    fftwf_free(re);
    fftwf_free(im);
    state.SetItemsProcessed(state.iterations());
}

// Ten seconds of music-like input: a few partials with vibrato plus a little noise, stereo.
const std::vector<float>& Input() {
    // Built once, on the first call, and kept until the program ends, so pointers into it stay
    // valid and each stretcher reads the same samples.
    static const std::vector<float> input = [] {
        // Twelve seconds is 529200 frames. At ratio 0.8 ten seconds of output use about 8 seconds
        // of input; at 1.25 they use about 12.5, so the readers have to wrap around the end.
        const int frames = static_cast<int>(kRate) * 12;
        std::vector<float> s(static_cast<size_t>(frames) * 2);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
        for (int i = 0; i < frames; ++i) {
            const double t = i / kRate;
            double v = 0.0;
            // The six partials fall off as 1/h, so their peak is at most 0.3 x 2.45 = 0.735, and
            // with the noise the signal stays inside -1 to 1.
            for (int h = 1; h <= 6; ++h)
                v += 0.3 / h * std::sin(2.0 * M_PI * 220.0 * h * t + 0.3 * std::sin(5.0 * t));
            s[2 * i] = static_cast<float>(v) + noise(rng);
            // A slightly lower level and separate noise keep the right channel from being a copy
            // of the left.
            s[2 * i + 1] = static_cast<float>(0.9 * v) + noise(rng);
        }
        return s;
    }();
    return input;
}

// Output seconds per wall-clock second, the unit of the comparison.
void ReportRealTime(benchmark::State& state, int64_t output_frames) {
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(output_frames) / kRate, benchmark::Counter::kIsRate);
}

void BM_Stretch_Layer(benchmark::State& state) {
    // Benchmark arguments are integers, so the ratio comes in hundredths: 80 is 0.8 clip frames
    // per output frame.
    const double ratio = state.range(0) / 100.0;
    const std::vector<float>& input = Input();
    StretchSource src;
    src.samples = input.data();
    src.sample_count = input.size();
    src.channels = 2;
    src.region_start = 0.0;
    // The region is counted in frames, half the interleaved sample count.
    src.region_end = static_cast<double>(input.size() / 2);
    src.wrap = true;
    LayerTimeStretcher ts;
    ts.prime(0.0);
    ts.set_ratio(ratio);
    const int64_t total = static_cast<int64_t>(kRate) * kOutputSeconds;
    float sum = 0.0f;
    for (auto _ : state) {
        // The stretcher is built once and rewound here for each iteration, while the peers below
        // are constructed anew inside their timed loops.
        ts.reset(0.0);
        for (int64_t done = 0; done < total; done += kBlock) {
            ts.render_ahead(src, kBlock, 1.0);
            float l, r;
            for (int i = 0; i < kBlock && ts.pop(l, r); ++i) sum += l + r;
        }
    }
    benchmark::DoNotOptimize(sum);
    ReportRealTime(state, total * state.iterations());
}

// The peers read the clip as a stream: each block of input is the next kBlock frames of the looped
// clip, de-interleaved when the peer wants planar channels.
void NextInputBlock(int64_t& read, float* left, float* right) {
    const std::vector<float>& input = Input();
    const int64_t in_frames = static_cast<int64_t>(input.size() / 2);
    for (int i = 0; i < kBlock; ++i) {
        const int64_t f = (read + i) % in_frames;
        left[i] = input[2 * f];
        right[i] = input[2 * f + 1];
    }
    read += kBlock;
}

void StretchRubberBand(benchmark::State& state, RubberBand::RubberBandStretcher::Options engine) {
    const double ratio = state.range(0) / 100.0;  // clip frames per output frame
    const int64_t total = static_cast<int64_t>(kRate) * kOutputSeconds;
    std::vector<float> in_l(kBlock), in_r(kBlock), out_l(4096), out_r(4096);
    float sum = 0.0f;
    for (auto _ : state) {
        // Rubber Band's time ratio is output length over input length, the inverse of ours: 0.8
        // becomes 1.25. The last argument leaves the pitch unchanged.
        RubberBand::RubberBandStretcher rb(static_cast<size_t>(kRate), 2,
                                           RubberBand::RubberBandStretcher::OptionProcessRealTime | engine,
                                           1.0 / ratio, 1.0);
        int64_t read = 0, produced = 0;
        // The loop counts frames received, not frames fed, so any input the engine takes in before
        // its first output is part of the measured cost.
        while (produced < total) {
            NextInputBlock(read, in_l.data(), in_r.data());
            const float* in[2] = {in_l.data(), in_r.data()};
            rb.process(in, kBlock, false);
            int avail;
            // More frames may be waiting than the 4096 the output buffers hold, so they are
            // drained in pieces before the next block goes in.
            while ((avail = rb.available()) > 0) {
                float* out[2] = {out_l.data(), out_r.data()};
                const size_t got = rb.retrieve(out, std::min<size_t>(avail, out_l.size()));
                for (size_t i = 0; i < got; ++i) sum += out_l[i] + out_r[i];
                produced += static_cast<int64_t>(got);
            }
        }
    }
    benchmark::DoNotOptimize(sum);
    ReportRealTime(state, total * state.iterations());
}

void BM_Stretch_RubberBandR2(benchmark::State& state) {
    StretchRubberBand(state, RubberBand::RubberBandStretcher::OptionEngineFaster);
}

void BM_Stretch_RubberBandR3(benchmark::State& state) {
    StretchRubberBand(state, RubberBand::RubberBandStretcher::OptionEngineFiner);
}

void BM_Stretch_SoundTouch(benchmark::State& state) {
    const double ratio = state.range(0) / 100.0;  // clip frames per output frame = tempo
    const std::vector<float>& input = Input();
    const int64_t in_frames = static_cast<int64_t>(input.size() / 2);
    const int64_t total = static_cast<int64_t>(kRate) * kOutputSeconds;
    // SoundTouch takes interleaved stereo but counts in frames, hence two floats for each of the
    // 256 fed and 4096 received.
    std::vector<float> in(2 * kBlock), out(2 * 4096);
    float sum = 0.0f;
    for (auto _ : state) {
        soundtouch::SoundTouch st;
        st.setSampleRate(static_cast<unsigned>(kRate));
        st.setChannels(2);
        // Tempo is input consumed per output, so the ratio goes in as it is, without the inversion
        // Rubber Band needs.
        st.setTempo(ratio);
        int64_t read = 0, produced = 0;
        while (produced < total) {
            for (int i = 0; i < kBlock; ++i) {
                const int64_t f = (read + i) % in_frames;
                in[2 * i] = input[2 * f];
                in[2 * i + 1] = input[2 * f + 1];
            }
            read += kBlock;
            st.putSamples(in.data(), kBlock);
            unsigned got;
            while ((got = st.receiveSamples(out.data(), 4096)) > 0) {
                for (unsigned i = 0; i < got; ++i) sum += out[2 * i] + out[2 * i + 1];
                produced += got;
            }
        }
    }
    benchmark::DoNotOptimize(sum);
    ReportRealTime(state, total * state.iterations());
}

}  // namespace

BENCHMARK(BM_Fft1024_Ours);
BENCHMARK(BM_Fft1024_FftwInterleaved);
BENCHMARK(BM_Fft1024_FftwSplit);
// All four stretchers run at the same two arguments, 0.8 and 1.25, so their x_realtime figures can
// be compared row by row.
BENCHMARK(BM_Stretch_Layer)->Arg(80)->Arg(125)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stretch_SoundTouch)->Arg(80)->Arg(125)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stretch_RubberBandR2)->Arg(80)->Arg(125)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stretch_RubberBandR3)->Arg(80)->Arg(125)->Unit(benchmark::kMillisecond);
