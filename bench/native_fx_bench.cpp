// The built-in effects' cost: nanoseconds per stereo sample for each effect at 44.1 kHz in blocks of
// 128 frames, and the share of one core that one stereo track's instance takes (the reverb and the
// delay must each stay under 1 %). The peer is the plain copy of the block, which every slot costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "native_fx/native_effects.h"

namespace {

constexpr int kRate = 44100;
constexpr int kFrames = 128;

struct Input {
    std::vector<float> left;
    std::vector<float> right;
    Input() : left(kFrames), right(kFrames) {
        std::mt19937 random(11);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        for (int n = 0; n < kFrames; ++n) {
            left[n] = noise(random);
            right[n] = noise(random);
        }
    }
};

void Report(benchmark::State& state) {
    const double frames = static_cast<double>(state.iterations()) * kFrames;
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    // Seconds per stereo sample (printed with an "n" for nanoseconds), and the share of one core that
    // processing takes against the audio time it covers, in percent (the reporter prints an inverted
    // rate with a time suffix: read "0.63s" as 0.63 %). Both use CPU time, which a busy machine
    // disturbs less than the wall clock.
    state.counters["time_per_stereo_sample"] =
        benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["core_percent_per_track"] = benchmark::Counter(
        frames / kRate / 1e2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_NativeEffect(benchmark::State& state, const wchar_t* id) {
    std::shared_ptr<IPlugin> effect = native_fx::CreateNativeEffect(nullptr, id, kRate, kFrames);
    Input input;
    float* channels[2] = {input.left.data(), input.right.data()};
    for (auto _ : state) {
        float** out = effect->processChunk(channels, 2, 2, kFrames);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    Report(state);
}

void BM_BlockCopyPeer(benchmark::State& state) {
    Input input;
    std::vector<float> out_l(kFrames), out_r(kFrames);
    for (auto _ : state) {
        std::memcpy(out_l.data(), input.left.data(), sizeof(float) * kFrames);
        std::memcpy(out_r.data(), input.right.data(), sizeof(float) * kFrames);
        benchmark::DoNotOptimize(out_l.data());
        benchmark::ClobberMemory();
    }
    Report(state);
}

}  // namespace

BENCHMARK(BM_BlockCopyPeer);
BENCHMARK_CAPTURE(BM_NativeEffect, filter, L"native:filter");
BENCHMARK_CAPTURE(BM_NativeEffect, gain, L"native:gain");
BENCHMARK_CAPTURE(BM_NativeEffect, eq, L"native:eq");
BENCHMARK_CAPTURE(BM_NativeEffect, compressor, L"native:compressor");
BENCHMARK_CAPTURE(BM_NativeEffect, delay, L"native:delay");
BENCHMARK_CAPTURE(BM_NativeEffect, reverb, L"native:reverb");
BENCHMARK_CAPTURE(BM_NativeEffect, chorus, L"native:chorus");
BENCHMARK_CAPTURE(BM_NativeEffect, flanger, L"native:flanger");
BENCHMARK_CAPTURE(BM_NativeEffect, phaser, L"native:phaser");
