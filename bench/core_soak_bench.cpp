// Engine soak: 64 tracks with 8 playing layers each at 128-frame blocks, driven by the core thread on
// the JACK dummy server (scripts/soak.sh starts one) for QUILLVAR_SOAK_SECONDS (default 60) seconds.
// Reports output underflows, the core thread's CPU load and the distribution of its lateness against
// the block period. Skipped, with the reason, when no JACK server is reachable.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "audio/audio_server.h"
#include "audio/device_enumeration.h"
#include "audio/master.h"
#include "audio/metro.h"
#include "core/core_thread.h"
#include "foundation/ui_bus.h"
#include "song/audio_clip.h"
#include "song/song.h"
#include "tracks/layer.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

constexpr int kTracks = 64;
constexpr int kLayersPerTrack = 8;
constexpr int kBlock = 128;

bool OpenJack(AudioServer& server) {
    if (!server.ensurePortAudioInitialized()) return false;
    for (const PaHostApiRecord& host : ListPaHostApis()) {
        if (host.type != kHostTypeJack || host.deviceCount < 1) continue;
        if (!server.selectHostApiByName(host.name)) return false;
        for (const PaDeviceRecord& d : listPaDevicesOfHostApi(host.index)) {
            if (d.maxOutputChannels <= 0) continue;
            server.selectOutputDevice(d.index);
            if (!server.reconfigure(d.defaultSampleRate, kBlock)) return false;
            server.setChannelMaps({}, {}, {}, {});
            return true;
        }
    }
    return false;
}

void BM_CoreSoak(benchmark::State& state) {
    const char* env = std::getenv("QUILLVAR_SOAK_SECONDS");
    const int seconds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 60;
    CreateUiBusQueues();
    AudioServer* server = AudioServer::instance();
    if (!OpenJack(*server)) {
        state.SkipWithError("no JACK server reachable; start one with scripts/jack-dummy.sh start");
        DestroyUiBusQueues();
        return;
    }
    auto song = std::make_shared<Song>();
    song->audio_config = server;
    server->setSong(song);
    const double rate = server->getSampleRate();
    song->master->ensure_block_capacity(kBlock);
    song->metro->set_sample_rate(static_cast<float>(rate));
    song->metro->set_is_muted(true);

    std::vector<std::unique_ptr<AudioClip>> clips;
    const int clipFrames = static_cast<int>(rate) * 2;
    for (int t = 0; t < kTracks; ++t) {
        Track* track = new Track(t + 1, 1, 0);
        track->song = song.get();
        for (Scene* scene : track->scenes) scene->song = song.get();
        track->audio_config = server;
        track->onAudioReady();
        track->set_ready(true);
        Scene* cell = track->current_scene_slot();
        int layers = 0;
        for (Layer* layer : cell->layers) {
            if (layers == kLayersPerTrack) break;
            std::vector<float> samples(static_cast<size_t>(clipFrames) * 2);
            for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.001f * static_cast<float>((i * 7 + t) % 97);
            clips.push_back(std::make_unique<AudioClip>(std::move(samples), 2, clipFrames, static_cast<int>(rate)));
            layer->free = 0;
            layer->Id = layers;
            layer->clip = clips.back().get();
            layer->FadeIn = layer->FadeOut = 0;
            layer->Volume = 0.1f;
            layer->active = 1;
            layer->reset_playback();
            ++layers;
        }
        track->playing = true;
        track->stopped = false;
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        song->tracks.push_back(track);
        song->rebuild_audio_track_snapshot();
    }
    song->transport_running.store(true);
    song->set_transport_run_state(1);
    song->metro->start();
    song->metro->set_is_muted(true);

    if (server->start_audio() != 0) {
        state.SkipWithError("the JACK stream did not start");
        DestroyUiBusQueues();
        return;
    }
    CoreThread core(song.get(), server, song->midi_server, server);
    const uint64_t underflowsBefore = server->counters().underflowsTotal;
    for (auto _ : state) {
        core.resumePreservingDeferredState();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double wallNs =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        const CoreCycleStats stats = core.stats();
        core.stop();
        state.counters["underflows"] = static_cast<double>(server->counters().underflowsTotal - underflowsBefore);
        state.counters["coreCpuLoad%"] = 100.0 * static_cast<double>(stats.threadCpuNs) / wallNs;
        state.counters["blocks"] = static_cast<double>(stats.blocksRendered);
        state.counters["blockPeriodUs"] = 1e6 * kBlock / rate;
        state.counters["maxLateUs"] = static_cast<double>(stats.maxLatenessUs);
        uint64_t late = 0;
        for (uint64_t n : stats.lateness) late += n;
        const char* names[kLatenessBuckets] = {"late<=0us", "late<=100us", "late<=250us", "late<=500us",
                                                "late<=1ms", "late<=2ms", "late<=5ms", "late>5ms"};
        for (int i = 0; i < kLatenessBuckets; ++i)
            state.counters[names[i]] = late > 0 ? 100.0 * static_cast<double>(stats.lateness[i]) / late : 0.0;
    }
    server->stopStreamAndMarkNotReady();
    server->setSong(nullptr);
    DestroyUiBusQueues();
}
BENCHMARK(BM_CoreSoak)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
