// Engine soak: 64 tracks with 8 playing layers each at 128-frame blocks, driven by the core thread on
// the JACK dummy server (scripts/soak.sh starts one) for QUILLVAR_SOAK_SECONDS (default 60) seconds.
// Reports output underflows (start-up and steady state apart), the core thread's CPU load next to the
// share of time it spends rendering, and the distribution of its lateness against the block period.
// Lateness is how far past its render deadline each engine cycle's pacing step ran, so it includes the
// blocks that cycle rendered first; the device's own pauses and catch-up bursts are reported beside
// the underflows, because a device that stalls and then takes many blocks at once drains any lead.
// Skipped, with the reason, when no JACK server is reachable. Runs on the benchmark's main thread,
// which only samples counters while the core thread and the device callback run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "audio/audio_server.h"
#include "audio/device_enumeration.h"
#include "audio/master.h"
#include "audio/session_engine_impl.h"
#include "core/core_thread.h"
#include "foundation/ui_bus.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/metro.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

constexpr int kTracks = 64;
constexpr int kLayersPerTrack = 8;
constexpr int kBlock = 128;
// Underflows in the first second after the core thread starts belong to start-up (the ring holds only
// the stream's silent lead-in until the first renders); everything after is steady state.
constexpr auto kStartup = std::chrono::milliseconds(1000);
constexpr auto kSamplePeriod = std::chrono::milliseconds(5);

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

// One-minute load average of the machine; -1 when unreadable.
double LoadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = -1.0;
    if (!(in >> load)) return -1.0;
    return load;
}

// Underflows seen in one sampling slot, with the blocks the device took in that slot and how long it
// had taken none before it: a device that stalls and then catches up takes many blocks at once.
struct UnderflowBurst {
    int64_t atMs;
    uint64_t count;
    uint64_t deviceBlocks;
    int64_t deviceIdleMs;
};

void BM_CoreSoak(benchmark::State& state) {
    const char* env = std::getenv("QUILLVAR_SOAK_SECONDS");
    const int seconds = env != nullptr && std::atoi(env) > 1 ? std::atoi(env) : 60;
    CreateUiBusQueues();
    AudioServer* server = AudioServer::instance();
    if (!OpenJack(*server)) {
        state.SkipWithError("no JACK server reachable; start one with scripts/jack-dummy.sh start");
        DestroyUiBusQueues();
        return;
    }
    auto song = std::make_shared<Song>(ProcessSessionEngine());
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
        // The pool builds its slots on demand: these take the first places, as hand-outs would.
        while (cell->layers.size() < static_cast<size_t>(kLayersPerTrack) &&
               cell->build_free_slot() != nullptr) {
        }
        int layers = 0;
        for (Layer* layer : cell->layers) {
            if (layers == kLayersPerTrack) break;
            std::vector<float> samples(static_cast<size_t>(clipFrames) * 2);
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = 0.001f * static_cast<float>((i * 7 + t) % 97);
            clips.push_back(
                std::make_unique<AudioClip>(std::move(samples), 2, clipFrames, static_cast<int>(rate)));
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
    std::vector<UnderflowBurst> bursts;
    bursts.reserve(static_cast<size_t>(seconds) * 1000 / kSamplePeriod.count() + 1);
    for (auto _ : state) {
        const double loadBefore = LoadAverage();
        const AudioRingCounters before = server->counters();
        core.resumePreservingDeferredState();
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::seconds(seconds);
        // Sample the underflow counter so that the report can say when underflows happened.
        uint64_t seen = before.underflowsTotal;
        uint64_t framesSeen = before.framesPlayed;
        uint64_t deviceBurstMax = 0;
        int64_t deviceIdleMs = 0, deviceIdleMaxMs = 0;
        uint64_t atStartup = 0;
        bool startupDone = false;
        CoreCycleStats startupStats;
        auto startupAt = start;
        auto wake = start;
        while (std::chrono::steady_clock::now() < end) {
            wake += kSamplePeriod;
            std::this_thread::sleep_until(wake);
            const auto now = std::chrono::steady_clock::now();
            const AudioRingCounters c = server->counters();
            const uint64_t total = c.underflowsTotal;
            const uint64_t taken = (c.framesPlayed - framesSeen) / kBlock;
            framesSeen += taken * kBlock;
            if (!startupDone && now - start >= kStartup) {
                startupDone = true;
                atStartup = total;
                startupStats = core.stats();
                startupAt = now;
            }
            if (total != seen) {
                bursts.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count(),
                                  total - seen, taken, deviceIdleMs});
                seen = total;
            }
            if (startupDone) {
                deviceBurstMax = std::max(deviceBurstMax, taken);
                deviceIdleMaxMs = std::max(deviceIdleMaxMs, deviceIdleMs);
            }
            deviceIdleMs = taken == 0 ? deviceIdleMs + kSamplePeriod.count() : 0;
        }
        const auto stopAt = std::chrono::steady_clock::now();
        const CoreCycleStats stats = core.stats();
        // Read before the thread stops: once it stops rendering the device drains the ring.
        const AudioRingCounters after = server->counters();
        core.stop();
        const double loadAfter = LoadAverage();
        if (!startupDone) {
            atStartup = after.underflowsTotal;
            startupAt = stopAt;
        }

        const double steadyNs = std::chrono::duration<double, std::nano>(stopAt - startupAt).count();
        const uint64_t steadyUnderflows = after.underflowsTotal - atStartup;
        state.counters["underflows"] = static_cast<double>(after.underflowsTotal - before.underflowsTotal);
        state.counters["ufStartup"] = static_cast<double>(atStartup - before.underflowsTotal);
        state.counters["ufSteady"] = static_cast<double>(steadyUnderflows);
        const auto steadyBursts = std::count_if(bursts.begin(), bursts.end(), [](const UnderflowBurst& b) {
            return b.atMs >= std::chrono::duration_cast<std::chrono::milliseconds>(kStartup).count();
        });
        state.counters["ufBursts"] = static_cast<double>(steadyBursts);
        state.counters["blocks"] = static_cast<double>(stats.blocksRendered);
        state.counters["deviceBlocks"] =
            static_cast<double>(after.framesPlayed - before.framesPlayed) / kBlock;
        // The device's own regularity in steady state: the most blocks it took within one 5 ms slot
        // (two per slot is the norm) and its longest pause.
        state.counters["deviceBurstMax"] = static_cast<double>(deviceBurstMax);
        state.counters["deviceIdleMaxMs"] = static_cast<double>(deviceIdleMaxMs);
        state.counters["blockPeriodUs"] = 1e6 * kBlock / rate;
        // CPU: the thread's own CPU time, and the part of the wall time spent rendering blocks; both
        // over the steady state.
        if (steadyNs > 0.0) {
            state.counters["coreCpuLoad%"] =
                100.0 * static_cast<double>(stats.threadCpuNs - startupStats.threadCpuNs) / steadyNs;
            state.counters["renderLoad%"] =
                100.0 * static_cast<double>(stats.renderNs - startupStats.renderNs) / steadyNs;
        }
        const uint64_t steadyBlocks = stats.blocksRendered - startupStats.blocksRendered;
        state.counters["renderAvgUs"] =
            steadyBlocks > 0
                ? static_cast<double>(stats.renderNs - startupStats.renderNs) / 1000.0 / steadyBlocks
                : 0.0;
        state.counters["renderMaxUs"] = static_cast<double>(stats.maxRenderUs);
        state.counters["maxLateUs"] = static_cast<double>(stats.maxLatenessUs);
        uint64_t late = 0;
        for (int i = 0; i < kLatenessBuckets; ++i) late += stats.lateness[i] - startupStats.lateness[i];
        const char* names[kLatenessBuckets] = {"late<=0us", "late<=100us", "late<=250us", "late<=500us",
                                               "late<=1ms", "late<=2ms",   "late<=5ms",   "late>5ms"};
        for (int i = 0; i < kLatenessBuckets; ++i)
            state.counters[names[i]] =
                late > 0 ? 100.0 * static_cast<double>(stats.lateness[i] - startupStats.lateness[i]) / late
                         : 0.0;
        state.counters["realtime"] = core.scheduling().realtime ? 1.0 : 0.0;
        state.counters["load1Start"] = loadBefore;
        state.counters["load1End"] = loadAfter;

        char timeline[24 * 96 + 8] = "";
        size_t used = 0;
        for (size_t i = 0; i < bursts.size() && i < 24 && used < sizeof timeline; ++i)
            used += static_cast<size_t>(std::snprintf(
                timeline + used, sizeof timeline - used, " %lldms:+%llu(device took %llu after %lldms idle)",
                static_cast<long long>(bursts[i].atMs), static_cast<unsigned long long>(bursts[i].count),
                static_cast<unsigned long long>(bursts[i].deviceBlocks),
                static_cast<long long>(bursts[i].deviceIdleMs)));
        if (bursts.size() > 24 && used < sizeof timeline)
            std::snprintf(timeline + used, sizeof timeline - used, " ...");
        std::fprintf(stderr,
                     "soak: %ds wall, SCHED_FIFO %s, load average %.2f -> %.2f; underflows start-up %llu, "
                     "steady %llu; %zu bursts%s%s\n",
                     seconds, core.scheduling().realtime ? "granted" : "refused", loadBefore, loadAfter,
                     static_cast<unsigned long long>(atStartup - before.underflowsTotal),
                     static_cast<unsigned long long>(steadyUnderflows), bursts.size(),
                     bursts.empty() ? "" : " at", timeline);
    }
    server->stopStreamAndMarkNotReady();
    server->setSong(nullptr);
    DestroyUiBusQueues();
}
BENCHMARK(BM_CoreSoak)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
