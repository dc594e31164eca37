// Block time of a session's tracks through the track's block routine, measured against the device
// block period. Single-threaded, as the core thread renders.
// - TrackBlocks: 12 audio tracks, each playing 16 looping layers (half mono, half stereo, spread
//   across the stereo field).
// - IdleTrackBlock: tracks with nothing playing (stopped, every slot of the cell free), per track and
//   block, for the slot pool of quantize mode 0 (256 slots) and 3 (512 slots).
// - OneLayerTracks: 256 tracks each playing one stereo layer, at 128 frames.
// - PlayingLayers / PlainLoopMix: N playing stereo layers over 16 tracks at 128 frames, beside the
//   named peer, a plain loop that mixes N looping stereo buffers with a gain and pan per buffer; the
//   engine keeps up while period_pct stays under 100.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "audio/session_engine_impl.h"
#include "foundation/audio_config.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

constexpr double kRate = 44100.0;
constexpr int kTracks = 12;
constexpr int kLayersPerTrack = 16;
// Clips shared by the layers of the large sessions: each layer starts at its own place in its clip, so
// the reads spread over 32 MB of material as distinct clips would.
constexpr int kSharedClips = 16;
// 176400 frames; as stereo floats one clip takes 1411200 bytes.
constexpr int kSharedClipFrames = static_cast<int>(kRate) * 4;

// A stand-still device for the tracks: fixed rate, two channels each way, silent input and no
// output buffer. The pointer table refers to the object's own silence buffers, which are never
// resized after construction. A copy of the object would still point into the original's buffers.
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

// Builds 12 tracks of 16 layers by hand, 192 layers in all, where every layer owns a clip of its
// own. The constructor puts each slot straight into the playing state, so Render can be called at
// once.
struct Session {
    explicit Session(int frames, bool eq) : config(frames) {
        for (int t = 0; t < kTracks; ++t) {
            auto track = std::make_unique<Track>(t, 1, 0);
            // The track only borrows these addresses, so the session must stay where it was built
            // for as long as its tracks exist. Both are set before onAudioReady is called.
            track->song = &song;
            track->audio_config = &config;
            track->onAudioReady();
            if (eq) track->set_eq_band(0, 0.7f);
            Scene* cell = track->current_scene_slot();
            // The pool builds its slots on demand: these take the first places, as hand-outs would.
            while (cell->layers.size() < static_cast<size_t>(kLayersPerTrack) &&
                   cell->build_free_slot() != nullptr) {
            }
            // Indexing the slots relies on the loop above having built all 16; it also ends when
            // build_free_slot returns null, so the cell's capacity must be at least the layer
            // count.
            for (int l = 0; l < kLayersPerTrack; ++l) {
                const int channels = l % 2 == 0 ? 2 : 1;
                // Clips last 2, 3 or 4 seconds plus 17 frames per layer index, so no two layers of
                // a track loop at the same length. Layer 0 has 88200 frames, layer 4 has 132300 +
                // 68 = 132368.
                const int frames_in_clip = static_cast<int>(kRate) * (2 + l % 3) + 17 * l;
                std::vector<float> samples(static_cast<size_t>(frames_in_clip) * channels);
                for (size_t i = 0; i < samples.size(); ++i)
                    samples[i] = 0.01f * std::sin(0.001f * static_cast<float>(i * (l + 1)));
                // The vector may reallocate as it grows, but it holds owning pointers, so the
                // clips themselves do not move and the raw pointer each layer gets stays valid.
                clips.push_back(std::make_unique<AudioClip>(std::move(samples), channels, frames_in_clip,
                                                            static_cast<int>(kRate)));
                Layer* layer = cell->layers[static_cast<size_t>(l)];
                // A slot counts as taken once free is 0; the fields after it then make it a
                // sounding layer.
                layer->free = 0;
                layer->Id = l;
                layer->clip = clips.back().get();
                // Spreads the layers evenly from 0 for the first to 1 for the sixteenth.
                layer->set_pan(static_cast<float>(l) / (kLayersPerTrack - 1));
                layer->active = 1;
                layer->reset_playback();
            }
            track->playing = true;
            track->stopped = false;
            tracks.push_back(std::move(track));
        }
    }

    // Renders one block of every track in turn on the calling thread. The count should be the one
    // the session was built with, since the config reports that size and its input buffers are
    // only that long.
    void Render(int frames) {
        for (auto& track : tracks) track->process_block(static_cast<uint64_t>(frames), nullptr, 0);
    }

    // Members are destroyed in reverse order, so the tracks go first, then the clips, the song and
    // the config they point to. Keep the tracks last when adding members.
    BenchAudioConfig config;
    Song song{ProcessSessionEngine()};
    std::vector<std::unique_ptr<AudioClip>> clips;
    std::vector<std::unique_ptr<Track>> tracks;
};

// Tracks of `layers_per_track` playing stereo layers each (0: nothing playing), looping shared clips.
struct LayerSession {
    // Unlike Session, layers here share 16 stereo clips, which keeps thousands of layers
    // affordable in memory. The quantize mode decides how many slots a cell can hold, so
    // layers_per_track must fit the chosen mode. With no tracks at all the session is just a
    // holder of the clips.
    LayerSession(int frames, int track_count, int layers_per_track, int quantize_mode) : config(frames) {
        for (int c = 0; c < kSharedClips; ++c) {
            std::vector<float> samples(static_cast<size_t>(kSharedClipFrames) * 2);
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = 0.01f * std::sin(0.001f * static_cast<float>(i * static_cast<size_t>(c + 1)));
            clips.push_back(std::make_unique<AudioClip>(std::move(samples), 2, kSharedClipFrames,
                                                        static_cast<int>(kRate)));
        }
        // Numbers the layers across all tracks, not per track, so that neighbouring tracks do not
        // repeat the same clips, pans and start places.
        int serial = 0;
        for (int t = 0; t < track_count; ++t) {
            auto track = std::make_unique<Track>(t, 1, quantize_mode);
            track->song = &song;
            track->audio_config = &config;
            track->onAudioReady();
            Scene* cell = track->current_scene_slot();
            while (cell->layers.size() < static_cast<size_t>(layers_per_track) &&
                   cell->build_free_slot() != nullptr) {
            }
            for (int l = 0; l < layers_per_track; ++l, ++serial) {
                Layer* layer = cell->layers[static_cast<size_t>(l)];
                layer->free = 0;
                layer->Id = l;
                layer->clip = clips[static_cast<size_t>(serial % kSharedClips)].get();
                // Pans run over 17 steps from 0 to 1. Since clips repeat every 16 layers and pans
                // every 17, the same pair of clip and pan comes back only after 272 layers.
                layer->set_pan(static_cast<float>(serial % 17) / 16.0f);
                layer->active = 1;
                layer->reset_playback();
                // Scatters the start places: layer 1 starts at frame 7919, and layer 23 at 182137
                // - 176399 = 5738. The remainder keeps the start at 176398 or lower, inside the
                // clip. The seek follows reset_playback so that the reset cannot undo it.
                layer->seek_frame((serial * 7919) % (kSharedClipFrames - 1), true);
            }
            // Without layers the track is left stopped, which is the state the idle benchmark
            // wants to time.
            track->playing = layers_per_track > 0;
            track->stopped = layers_per_track == 0;
            tracks.push_back(std::move(track));
        }
    }

    void Render(int frames) {
        for (auto& track : tracks) track->process_block(static_cast<uint64_t>(frames), nullptr, 0);
    }

    BenchAudioConfig config;
    Song song{ProcessSessionEngine()};
    std::vector<std::unique_ptr<AudioClip>> clips;
    std::vector<std::unique_ptr<Track>> tracks;
};

// Runs `render` per iteration and reports its time against the block period.
template <typename Render>
void MeasureBlocks(benchmark::State& state, int frames, Render render) {
    // At 128 frames these untimed blocks cover 8192 frames, about 186 ms of audio.
    for (int i = 0; i < 64; ++i) render();  // settle tempo trackers and caches
    double busy_us = 0.0;
    for (auto _ : state) {
        // The clock is read right around the render call, so block_us leaves out the benchmark
        // library's own loop overhead.
        const auto start = std::chrono::steady_clock::now();
        render();
        benchmark::ClobberMemory();
        busy_us +=
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }
    // The time the device would allow for one block: 128 frames at 44100 Hz give about 2902
    // microseconds. A block that takes 1451 of them is reported as 50 percent.
    const double period_us = frames / kRate * 1e6;
    const double block_us = busy_us / static_cast<double>(state.iterations());
    state.counters["period_us"] = period_us;
    state.counters["block_us"] = block_us;
    state.counters["period_pct"] = 100.0 * block_us / period_us;
}

void IdleTrackBlock(benchmark::State& state) {
    constexpr int kFrames = 128;
    constexpr int kIdleTracks = 64;
    const int mode = static_cast<int>(state.range(0));
    // Zero layers per track: the slots stay free and the cost measured is that of visiting 64
    // stopped tracks.
    LayerSession session(kFrames, kIdleTracks, 0, mode);
    MeasureBlocks(state, kFrames, [&] { session.Render(kFrames); });
    // Reads back the counter that MeasureBlocks has just stored, so it has to come after that
    // call.
    state.counters["track_block_us"] = state.counters["block_us"] / kIdleTracks;
    state.SetLabel(std::to_string(kIdleTracks) + " tracks with nothing playing, quantize mode " +
                   std::to_string(mode) + " (" +
                   std::to_string(session.tracks[0]->current_scene_slot()->slot_capacity()) + " slots)");
}

void OneLayerTracks(benchmark::State& state) {
    constexpr int kFrames = 128;
    const int track_count = static_cast<int>(state.range(0));
    // One layer in each track makes the fixed cost per track weigh most, the opposite of
    // PlayingLayers, which packs many layers into few tracks.
    LayerSession session(kFrames, track_count, 1, 0);
    MeasureBlocks(state, kFrames, [&] { session.Render(kFrames); });
    state.SetLabel(std::to_string(track_count) + " tracks x 1 stereo layer");
}

constexpr int kLayerTracks = 16;

void PlayingLayers(benchmark::State& state) {
    constexpr int kFrames = 128;
    const int layers = static_cast<int>(state.range(0));
    // The layers are divided over 16 tracks, so 8000 means 500 in one cell. That fits the 512
    // slots of mode 3 but not the 256 of mode 0; a larger argument must stay within 16 x 512 =
    // 8192.
    LayerSession session(kFrames, kLayerTracks, layers / kLayerTracks, 3);
    MeasureBlocks(state, kFrames, [&] { session.Render(kFrames); });
    state.counters["layers"] = layers;
    state.SetLabel(std::to_string(layers) + " stereo layers over " + std::to_string(kLayerTracks) +
                   " tracks");
}

// The peer: N looping stereo buffers mixed with a gain and a pan pair each into a stereo block.
void PlainLoopMix(benchmark::State& state) {
    constexpr int kFrames = 128;
    const int layers = static_cast<int>(state.range(0));
    // Built with no tracks, only to get the same clip samples the engine's layers play. It must
    // outlive the voices, which keep raw pointers into those samples.
    LayerSession clips(kFrames, 0, 0, 0);
    struct Voice {
        const float* samples;
        int64_t position;
        float gain, left, right;
    };
    std::vector<Voice> voices;
    for (int v = 0; v < layers; ++v) {
        // Clips and start places follow the formulas of LayerSession, so both sides read memory in
        // a similar pattern. The pan pair moves in 17 steps from 0.5 and 1.0 to about 0.97 and
        // 0.53, always adding up to 1.5.
        voices.push_back({clips.clips[static_cast<size_t>(v % kSharedClips)]->samples.data(),
                          (v * 7919) % (kSharedClipFrames - 1), 0.7f, 0.5f + (v % 17) / 34.0f,
                          1.0f - (v % 17) / 34.0f});
    }
    std::vector<float> left(kFrames), right(kFrames);
    MeasureBlocks(state, kFrames, [&] {
        // The voices add into these buffers, so each block has to start from silence.
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        for (Voice& v : voices) {
            for (int k = 0; k < kFrames; ++k) {
                const float* frame = v.samples + 2 * v.position;
                left[static_cast<size_t>(k)] += frame[0] * v.gain * v.left;
                right[static_cast<size_t>(k)] += frame[1] * v.gain * v.right;
                // The position is checked after every frame, so a voice can wrap in the middle of
                // a block and never reads past the clip's last frame. It persists between blocks,
                // as a playing layer's does.
                if (++v.position == kSharedClipFrames) v.position = 0;
            }
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    });
    state.counters["layers"] = layers;
    state.SetLabel(std::to_string(layers) + " looping stereo buffers, plain mix (peer)");
}

// Times whole blocks of Session in the same way as MeasureBlocks, with the block size and the
// equalizer switch as its arguments. At 64 frames the period is about 1451 microseconds, at 256
// about 5805.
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

// The first two runs differ only in the equalizer, so their difference is its cost; the first and
// third show the effect of the block size.
BENCHMARK(TrackBlocks)->Args({64, 0})->Args({64, 1})->Args({256, 0})->Unit(benchmark::kMicrosecond);
BENCHMARK(IdleTrackBlock)->Arg(0)->Arg(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(OneLayerTracks)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(PlayingLayers)->Arg(1000)->Arg(2500)->Arg(5000)->Arg(8000)->Unit(benchmark::kMicrosecond);
// The peer has no slot pool, so it can also run 10000 buffers, beyond the 8192 layers that 16
// tracks of 512 slots can hold.
BENCHMARK(PlainLoopMix)
    ->Arg(1000)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(8000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
