// Start-up and idle of the real program: the time from the exec to the "Quillvar UI:" line, from that
// line to the first "sessionInit" a page gets, and the program's processor use and resident memory
// while a session idles (transport stopped, nothing playing) at 256-frame blocks. Sessions: the
// default 8 x 12 and an empty 64 x 16, on the built-in silent output ("None (no audio device)") and,
// when a JACK server runs, on it. The measuring client is bench/startup_client.mjs (Node.js with the
// page's `ws` package; scripts/bench.sh builds the page first, which the program serves).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::filesystem::path BenchSourceDir() { return QUILLVAR_BENCH_DIR; }

bool JackServerRunning() {
    FILE* p = ::popen("JACK_NO_START_SERVER=1 jack_wait -c 2>/dev/null", "r");
    if (p == nullptr) return false;
    char line[64] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    ::pclose(p);
    return got && std::string(line).rfind("running", 0) == 0;
}

// Runs the client and returns its JSON line (null when it printed none).
nlohmann::json RunClient(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> text{"node", (BenchSourceDir() / "startup_client.mjs").string()};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return nullptr;
    }
    std::string output;
    char buf[4096];
    for (ssize_t r; (r = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<size_t>(r));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return nlohmann::json::parse(output, nullptr, false);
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
        result = RunClient({QUILLVAR_BINARY, std::to_string(tracks), std::to_string(scenes), device, "5"});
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
        result.value("ui_line_ms", 0.0),
        result.value("session_init_after_ui_ms", 0.0), result.value("idle_cpu_pct", 0.0),
        result.value("idle_cpu_pct_page", 0.0), result.value("idle_wakeups_per_s", 0.0),
        result.value("idle_wakeups_per_s_page", 0.0), result.value("rss_MiB", 0.0),
        result.value("anon_MiB", 0.0), result.value("shmem_MiB", 0.0),
        result.value("page_messages_per_s", nlohmann::json::object()).dump().c_str());
}

}  // namespace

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
