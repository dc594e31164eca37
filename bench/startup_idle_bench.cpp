// Start-up and idle of the real program: the time from the exec to the "Quillvar UI:" line, from that
// line to the first "sessionInit" a page gets, and the program's processor use and resident memory
// while a session idles (transport stopped, nothing playing) at 256-frame blocks. Sessions: the
// default 8 x 12 and an empty 64 x 16, on the built-in silent output ("None (no audio device)") and,
// when a JACK server runs, on it. The measuring client is bench/startup_client.mjs (Node.js with the
// page's `ws` package; scripts/bench.sh builds the page first, which the program serves).
//
// Beside its peer: the default session on a JACK dummy server of its own (44.1 kHz, 256 frames) next
// to `jack_metro`, a trivial client of the same server, both measured over the same windows; the
// program's wake-ups and processor use are given as ratios to the peer's (the aim: at most twice).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "node_client.h"

namespace {

bool JackServerRunning() {
    FILE* p = ::popen("JACK_NO_START_SERVER=1 jack_wait -c 2>/dev/null", "r");
    if (p == nullptr) return false;
    char line[64] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    ::pclose(p);
    return got && std::string(line).rfind("running", 0) == 0;
}

void BM_StartupAndIdle(benchmark::State& state, int tracks, int scenes, const char* device,
                       bool damaged_recovery = false) {
    if (std::string(device) == "jack" && !JackServerRunning()) {
        state.SkipWithError("no JACK server; start one with scripts/jack-dummy.sh start");
        return;
    }
    if (damaged_recovery) ::setenv("QV_BENCH_DAMAGED_RECOVERY", "1", 1);
    nlohmann::json result;
    for (auto _ : state) {
        result = RunNodeClient("startup_client.mjs", {QUILLVAR_BINARY, std::to_string(tracks),
                                                      std::to_string(scenes), device, "5"});
    }
    ::unsetenv("QV_BENCH_DAMAGED_RECOVERY");
    if (!result.is_object() || result.contains("error")) {
        state.SkipWithError(result.is_object()
                                ? result["error"].get<std::string>().c_str()
                                : "the client printed no result (is node and web/node_modules there?)");
        return;
    }
    for (const char* key :
         {"ui_line_ms", "session_init_after_ui_ms", "idle_cpu_pct", "idle_cpu_pct_page", "idle_wakeups_per_s",
          "idle_wakeups_per_s_page", "rss_MiB", "anon_MiB", "shmem_MiB"}) {
        if (result.contains(key)) state.counters[key] = result[key].get<double>();
    }
    std::printf(
        "%d x %d on %s%s: UI line %.0f ms after exec, sessionInit %.0f ms later (targets 250 ms, 500 ms for "
        "64 x 16, and 100 ms); idle %.2f %% of a core (%.2f %% with the page connected, target 2 %%), %.1f "
        "wake-ups a second (%.1f with the page, target 30); resident %.1f MiB (anonymous %.1f, shared %.1f; "
        "targets 40 MB default, 120 MB 64 x 16)\n  page messages a second while idle: %s\n",
        tracks, scenes, device, damaged_recovery ? " with a damaged recovery copy" : "",
        result.value("ui_line_ms", 0.0), result.value("session_init_after_ui_ms", 0.0),
        result.value("idle_cpu_pct", 0.0), result.value("idle_cpu_pct_page", 0.0),
        result.value("idle_wakeups_per_s", 0.0), result.value("idle_wakeups_per_s_page", 0.0),
        result.value("rss_MiB", 0.0), result.value("anon_MiB", 0.0), result.value("shmem_MiB", 0.0),
        result.value("page_messages_per_s", nlohmann::json::object()).dump().c_str());
}

// Starts a helper process with its output discarded; 0 when it could not be started.
pid_t SpawnQuiet(std::vector<std::string> text) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : 0;
}

// Exit status of a helper run to its end (-1 when it could not be started).
int RunQuiet(std::vector<std::string> text) {
    const pid_t pid = SpawnQuiet(std::move(text));
    if (pid == 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void EndHelper(pid_t pid) {
    if (pid == 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

void BM_IdleBesideJackMetro(benchmark::State& state) {
    // A server of the bench's own: other clients of a shared server (tests connecting ports) would
    // wake both processes with notifications that are neither's cost.
    const std::string server = "qv-idle-bench-" + std::to_string(::getpid());
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    const pid_t jackd = SpawnQuiet({"jackd", "-n", server, "--no-realtime", "-d", "dummy", "-r", "44100",
                                    "-p", "256", "-C", "2", "-P", "2"});
    if (jackd == 0 || RunQuiet({"jack_wait", "-s", server, "-w", "-t", "10"}) != 0) {
        EndHelper(jackd);
        state.SkipWithError("no JACK dummy server could be started (jackd2)");
        return;
    }
    ::setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    const pid_t metro = SpawnQuiet({"jack_metro", "-b", "120"});
    nlohmann::json result;
    if (metro != 0) {
        for (auto _ : state) {
            result = RunNodeClient("startup_client.mjs",
                                   {QUILLVAR_BINARY, "8", "12", "jack", "10", std::to_string(metro)});
        }
    }
    EndHelper(metro);
    ::unsetenv("JACK_DEFAULT_SERVER");
    EndHelper(jackd);
    if (metro == 0) {
        state.SkipWithError("jack_metro could not be started (jackd2)");
        return;
    }
    if (!result.is_object() || result.contains("error") || !result.contains("peer_idle_wakeups_per_s")) {
        state.SkipWithError(result.is_object() && result.contains("error")
                                ? result["error"].get<std::string>().c_str()
                                : "the client printed no result (is node and web/node_modules there?)");
        return;
    }
    const auto ratio = [](double a, double b) { return b > 0.0 ? a / b : 0.0; };
    const double w = result.value("idle_wakeups_per_s", 0.0),
                 pw = result.value("peer_idle_wakeups_per_s", 0.0);
    const double c = result.value("idle_cpu_pct", 0.0), pc = result.value("peer_idle_cpu_pct", 0.0);
    const double wp = result.value("idle_wakeups_per_s_page", 0.0);
    const double pwp = result.value("peer_idle_wakeups_per_s_page", 0.0);
    const double cp = result.value("idle_cpu_pct_page", 0.0),
                 pcp = result.value("peer_idle_cpu_pct_page", 0.0);
    state.counters["wakeups_ratio"] = ratio(w, pw);
    state.counters["cpu_ratio"] = ratio(c, pc);
    state.counters["wakeups_ratio_page"] = ratio(wp, pwp);
    state.counters["cpu_ratio_page"] = ratio(cp, pcp);
    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf(
        "8 x 12 stopped on a JACK dummy server (44.1 kHz, 256 frames) beside jack_metro, load average %.2f "
        "%.2f %.2f:\n  without a page: %.1f wake-ups/s against %.1f (ratio %.2f, aim 2), %.2f %% of a core "
        "against %.2f %% (ratio %.2f, aim 2)\n  with a page:    %.1f wake-ups/s against %.1f (ratio %.2f), "
        "%.2f %% against %.2f %% (ratio %.2f)\n  the program's wake-ups by thread: %s; with the page: %s\n",
        load[0], load[1], load[2], w, pw, ratio(w, pw), c, pc, ratio(c, pc), wp, pwp, ratio(wp, pwp), cp, pcp,
        ratio(cp, pcp), result.value("wakeups_per_s_by_thread", nlohmann::json::object()).dump().c_str(),
        result.value("wakeups_per_s_by_thread_page", nlohmann::json::object()).dump().c_str());
}

}  // namespace

BENCHMARK(BM_IdleBesideJackMetro)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StartupAndIdle, default_silent, 8, 12, "none")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StartupAndIdle, default_silent_damaged_recovery, 8, 12, "none", true)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StartupAndIdle, grid64x16_silent, 64, 16, "none")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StartupAndIdle, default_jack, 8, 12, "jack")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
