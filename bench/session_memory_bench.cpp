// Resident memory of a fresh default session: both UI bus rings, then a Song that a new project fills
// with 8 audio tracks and 4 return tracks over 12 scene rows, each cell with its layer pool (of which
// only the slots built ahead of hand-outs take memory). Reports the process's resident set (VmRSS)
// after each step; the session must stay under 256 MB, and its target is 40 MB (120 MB for an empty
// 64 x 16 session). Runs once: memory, not time, is the figure here.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "audio/session_engine_impl.h"
#include "foundation/ui_bus.h"
#include "song/song.h"
#include "tracks/layer.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

constexpr int kAudioTracks = 8;
constexpr int kReturnTracks = 4;
constexpr int kRows = 12;

// VmRSS of this process in bytes, 0 when it cannot be read.
double ResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
    }
    return 0.0;
}

constexpr double kMiB = 1024.0 * 1024.0;

// A private per-user folder so the Song's preference read touches nothing of the user's.
struct ScratchAppData {
    ScratchAppData() {
        char pattern[] = "/tmp/quillvar-bench-XXXXXX";
        base = ::mkdtemp(pattern);
        ::setenv("LOCALAPPDATA", base.c_str(), 1);
    }
    ~ScratchAppData() {
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    }
    std::string base;
};

// What a new project builds: the regular tracks 0 .. 7 and the return tracks 1000 .. 1003, each with
// one cell per row and the cell's layer pool for its quantize mode.
void BuildDefaultSession(Song& song) {
    if (!song.new_project(kAudioTracks, kRows, "")) std::fprintf(stderr, "new_project refused\n");
}

// What the core thread does between the first blocks: the cells get the rest of their ready slots.
// Measured after it, the figure is what the running session holds.
void TopUpLikeTheCoreThread(Song& song) {
    for (Track* track : song.tracks) {
        if (track != nullptr) track->top_up_layer_slots();
    }
}

void BM_FreshDefaultSessionResident(benchmark::State& state) {
    ScratchAppData app_data;
    double start = 0, rings = 0, session = 0;
    uint64_t slots = 0, built = 0;
    int tracks = 0, returns = 0;
    for (auto _ : state) {
        start = ResidentBytes();
        CreateUiBusQueues();
        rings = ResidentBytes();
        auto song = std::make_unique<Song>(ProcessSessionEngine());
        BuildDefaultSession(*song);
        TopUpLikeTheCoreThread(*song);
        session = ResidentBytes();
        slots = built = 0;
        tracks = returns = 0;
        for (Track* track : song->tracks) {
            ++(track->is_return_track() ? returns : tracks);
            for (Scene* scene : track->scenes) {
                slots += scene->slot_count();
                built += scene->layers.size();
            }
        }
        song.reset();
        DestroyUiBusQueues();
    }
    state.counters["rss_total_MiB"] = session / kMiB;
    state.counters["rings_MiB"] = (rings - start) / kMiB;
    state.counters["session_MiB"] = (session - rings) / kMiB;
    state.counters["layer_slots"] = static_cast<double>(slots);
    state.counters["built_slots"] = static_cast<double>(built);
    state.counters["layer_bytes"] = static_cast<double>(sizeof(Layer));
    state.counters["event_bytes"] = static_cast<double>(sizeof(UiEvent));
    std::printf(
        "fresh default session of %d tracks + %d return tracks x %d rows: %.1f MiB resident (rings %.1f MiB, "
        "session %.1f MiB, %llu layer slots of which %llu built, of %zu bytes, event cell %zu bytes); "
        "target 40 MB, limit 256 MB\n",
        tracks, returns, kRows, session / kMiB, (rings - start) / kMiB, (session - rings) / kMiB,
        static_cast<unsigned long long>(slots), static_cast<unsigned long long>(built), sizeof(Layer),
        sizeof(UiEvent));
    if (tracks != kAudioTracks || returns != kReturnTracks) state.SkipWithError("not the default session");
    if (session >= 256.0 * 1000.0 * 1000.0) state.SkipWithError("resident memory at or above 256 MB");
}

}  // namespace

// The same for an empty session of 64 tracks x 16 rows: what a large grid holds before anything is
// recorded.
void BM_FreshLargeSessionResident(benchmark::State& state) {
    ScratchAppData app_data;
    double start = 0, session = 0;
    double seconds = 0;
    for (auto _ : state) {
        CreateUiBusQueues();
        start = ResidentBytes();
        const auto began = std::chrono::steady_clock::now();
        auto song = std::make_unique<Song>(ProcessSessionEngine());
        if (!song->new_project(64, 16, "")) state.SkipWithError("new_project refused");
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        TopUpLikeTheCoreThread(*song);
        session = ResidentBytes();
        song.reset();
        DestroyUiBusQueues();
    }
    state.counters["session_MiB"] = (session - start) / kMiB;
    state.counters["build_ms"] = seconds * 1000.0;
    std::printf(
        "empty session of 64 tracks x 16 rows: %.1f MiB resident for the session (target 120 MB), built in "
        "%.0f ms (on the user-interface thread; the rest of the cells' ready slots follow on the core "
        "thread)\n",
        (session - start) / kMiB, seconds * 1000.0);
}

BENCHMARK(BM_FreshDefaultSessionResident)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshLargeSessionResident)->Iterations(1)->Unit(benchmark::kMillisecond);
