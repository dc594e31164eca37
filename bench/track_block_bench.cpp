// Block time of a session's tracks: 12 audio tracks, each playing 16 looping layers (half mono, half
// stereo, spread across the stereo field) through the track's block routine, measured against the
// device block period. Single-threaded, as the core thread renders.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_config.h"
#include "song/audio_clip.h"
#include "song/song.h"
#include "tracks/layer.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

constexpr double kRate = 44100.0;
constexpr int kTracks = 12;
constexpr int kLayersPerTrack = 16;

class BenchAudioConfig : public IAudioConfig {
public:
    explicit BenchAudioConfig(int frames) : frames_(frames), silence_(2, std::vector<float>(frames, 0.0f)) {
        for (auto& c : silence_) pointers_.push_back(c.data());
    }
    double getSampleRate() const override { return kRate; }
    int getFramesPerBuffer() const override { return frames_; }
    int getNumInputChannels() const override { return 2; }
    int getNumOutputChannels() const override { return 2; }
    bool hasSelectedDevice() const override { return true; }
    const float* const* getInputBuffer() const override { return pointers_.data(); }
    float* const* getOutputBuffer() const override { return nullptr; }
    std::string getSelectedHostApiName() override { return {}; }
    std::string getSelectedInputName() override { return {}; }
    std::string getSelectedOutputName() override { return {}; }

private:
    int frames_;
    std::vector<std::vector<float>> silence_;
    std::vector<const float*> pointers_;
};

struct Session {
    explicit Session(int frames, bool eq) : config(frames) {
        for (int t = 0; t < kTracks; ++t) {
            auto track = std::make_unique<Track>(t, 1, 0);
            track->song = &song;
            track->audio_config = &config;
            track->onAudioReady();
            if (eq) track->set_eq_band(0, 0.7f);
            Scene* cell = track->current_scene_slot();
            for (int l = 0; l < kLayersPerTrack; ++l) {
                const int channels = l % 2 == 0 ? 2 : 1;
                const int frames_in_clip = static_cast<int>(kRate) * (2 + l % 3) + 17 * l;
                std::vector<float> samples(static_cast<size_t>(frames_in_clip) * channels);
                for (size_t i = 0; i < samples.size(); ++i)
                    samples[i] = 0.01f * std::sin(0.001f * static_cast<float>(i * (l + 1)));
                clips.push_back(std::make_unique<AudioClip>(std::move(samples), channels, frames_in_clip,
                                                            static_cast<int>(kRate)));
                Layer* layer = cell->layers[static_cast<size_t>(l)];
                layer->free = 0;
                layer->Id = l;
                layer->clip = clips.back().get();
                layer->set_pan(static_cast<float>(l) / (kLayersPerTrack - 1));
                layer->active = 1;
                layer->reset_playback();
            }
            track->playing = true;
            track->stopped = false;
            tracks.push_back(std::move(track));
        }
    }

    void Render(int frames) {
        for (auto& track : tracks) track->process_block(static_cast<uint64_t>(frames), nullptr, 0);
    }

    BenchAudioConfig config;
    Song song;
    std::vector<std::unique_ptr<AudioClip>> clips;
    std::vector<std::unique_ptr<Track>> tracks;
};

void TrackBlocks(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    const bool eq = state.range(1) != 0;
    Session session(frames, eq);
    for (int i = 0; i < 64; ++i) session.Render(frames);  // settle tempo trackers and caches
    double busy_us = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        session.Render(frames);
        benchmark::ClobberMemory();
        busy_us +=
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }
    const double period_us = frames / kRate * 1e6;
    const double block_us = busy_us / static_cast<double>(state.iterations());
    state.counters["period_us"] = period_us;
    state.counters["block_us"] = block_us;
    state.counters["period_pct"] = 100.0 * block_us / period_us;
    state.counters["layers"] = kTracks * kLayersPerTrack;
    state.SetLabel(std::to_string(kTracks) + " tracks x " + std::to_string(kLayersPerTrack) + " layers" +
                   (eq ? ", EQ on" : ""));
}

}  // namespace

BENCHMARK(TrackBlocks)->Args({64, 0})->Args({64, 1})->Args({256, 0})->Unit(benchmark::kMicrosecond);
