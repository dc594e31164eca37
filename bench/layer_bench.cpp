// Direct playback cost of layers: nanoseconds per output frame per playing stereo layer, through the
// layer's block preparation and frame renderer and the track's gain and pan mix (frame by frame, every
// layer in turn, as the track mixes), next to a plain looping stereo mix of the same clips as the floor.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/track.h"

namespace {

constexpr int kLayers = 64;
constexpr int kBlock = 256;
constexpr int kBlocks = 64;
constexpr int kClipFrames = 44100 * 2;

std::vector<std::unique_ptr<AudioClip>> MakeClips() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<std::unique_ptr<AudioClip>> clips;
    for (int i = 0; i < kLayers; ++i) {
        std::vector<float> s(static_cast<size_t>(kClipFrames + 7 * i) * 2);
        for (float& x : s) x = dist(rng);
        clips.push_back(std::make_unique<AudioClip>(std::move(s), 2, kClipFrames + 7 * i, 44100));
    }
    return clips;
}

void ReportPerLayerFrame(benchmark::State& state) {
    state.counters["per_layer_frame"] =
        benchmark::Counter(static_cast<double>(kLayers) * kBlock * kBlocks,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_LayerDirectPlayback(benchmark::State& state) {
    const bool frame_major = state.range(0) != 0;
    const double tempo_percent = static_cast<double>(state.range(1));
    auto clips = MakeClips();
    Track track(0, 0, 0);
    LayerBlockContext ctx;
    ctx.has_song = ctx.has_metronome = true;
    ctx.transport_epoch = 1;
    ctx.frames_per_buffer = kBlock;
    std::vector<std::unique_ptr<Layer>> layers;
    for (int i = 0; i < kLayers; ++i) {
        auto l = std::make_unique<Layer>(&track, nullptr, LayerTrackInfo{});
        l->clip = clips[i].get();
        l->active = 1;
        l->set_pan(0.3f + 0.01f * i);
        l->PlaybackBpm = 120.0 * tempo_percent / 100.0;
        l->rewind();
        layers.push_back(std::move(l));
    }
    std::vector<float> out_l(kBlock), out_r(kBlock);
    uint64_t serial = 0;
    for (auto _ : state) {
        for (int b = 0; b < kBlocks; ++b) {
            std::fill(out_l.begin(), out_l.end(), 0.0f);
            std::fill(out_r.begin(), out_r.end(), 0.0f);
            ++serial;
            for (auto& l : layers) l->prepare_block(serial, true, ctx);
            // Frame by frame, every layer in turn, as the track's block routine mixes them; or layer
            // by layer, each for the whole block.
            if (!frame_major) {
                for (auto& layer : layers) {
                    Layer& l = *layer;
                    const float g = l.Gain * l.Volume;
                    for (int k = 0; k < kBlock; ++k) {
                        float left, right;
                        l.render_frame(left, right);
                        out_l[k] += left * g * l.panGainLeft;
                        out_r[k] += right * g * l.panGainRight;
                    }
                }
            }
            for (int k = 0; frame_major && k < kBlock; ++k) {
                float sum_l = 0.0f, sum_r = 0.0f;
                for (auto& layer : layers) {
                    Layer& l = *layer;
                    float left, right;
                    l.render_frame(left, right);
                    const float g = l.Gain * l.Volume;
                    sum_l += left * g * l.panGainLeft;
                    sum_r += right * g * l.panGainRight;
                }
                out_l[k] += sum_l;
                out_r[k] += sum_r;
            }
            benchmark::DoNotOptimize(out_l.data());
            benchmark::DoNotOptimize(out_r.data());
        }
    }
    ReportPerLayerFrame(state);
}

// The floor: each clip looped and mixed with a gain and a pan pair, nothing else.
void BM_PlainLoopingMix(benchmark::State& state) {
    const bool frame_major = state.range(0) != 0;
    auto clips = MakeClips();
    std::vector<uint64_t> pos(kLayers, 0);
    std::vector<float> out_l(kBlock), out_r(kBlock);
    for (auto _ : state) {
        for (int b = 0; b < kBlocks; ++b) {
            std::fill(out_l.begin(), out_l.end(), 0.0f);
            std::fill(out_r.begin(), out_r.end(), 0.0f);
            if (!frame_major) {
                for (int i = 0; i < kLayers; ++i) {
                    const float* s = clips[i]->samples.data();
                    const uint64_t frames = static_cast<uint64_t>(clips[i]->length);
                    uint64_t p = pos[i];
                    for (int k = 0; k < kBlock; ++k) {
                        out_l[k] += s[2 * p] * 0.7f;
                        out_r[k] += s[2 * p + 1] * 0.6f;
                        if (++p == frames) p = 0;
                    }
                    pos[i] = p;
                }
            }
            for (int k = 0; frame_major && k < kBlock; ++k) {
                float sum_l = 0.0f, sum_r = 0.0f;
                for (int i = 0; i < kLayers; ++i) {
                    const float* s = clips[i]->samples.data();
                    uint64_t& p = pos[i];
                    sum_l += s[2 * p] * 0.7f;
                    sum_r += s[2 * p + 1] * 0.6f;
                    if (++p == static_cast<uint64_t>(clips[i]->length)) p = 0;
                }
                out_l[k] += sum_l;
                out_r[k] += sum_r;
            }
            benchmark::DoNotOptimize(out_l.data());
            benchmark::DoNotOptimize(out_r.data());
        }
    }
    ReportPerLayerFrame(state);
}

}  // namespace

// Arguments: 0 layer by layer or 1 frame by frame (the track's order); playback tempo in percent of
// the recorded one (100 reads whole frames, 105 interpolates every frame).
BENCHMARK(BM_LayerDirectPlayback)
    ->Args({0, 100})
    ->Args({1, 100})
    ->Args({0, 105})
    ->Args({1, 105})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLoopingMix)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
