// The page's cheap requests during large imports, on the real program: the round trip of
// "getSelectedTrack" while two browsed files of 230 MB of samples each decode, against the same
// request with nothing else going on (the peer), with the imports' time and the program's peak
// resident memory. The measuring client is bench/import_latency_client.mjs (Node.js with the page's
// `ws` package). Target: under 100 ms for every round trip during the imports, on an idle machine.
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

// Runs the client and returns its JSON line (null when it printed none).
nlohmann::json RunClient() {
    int out[2];
    if (::pipe(out) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> text{
        "node", (std::filesystem::path(QUILLVAR_BENCH_DIR) / "import_latency_client.mjs").string(),
        QUILLVAR_BINARY};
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

void BM_CheapRequestDuringImports(benchmark::State& state) {
    nlohmann::json result;
    for (auto _ : state) result = RunClient();
    if (!result.is_object() || result.contains("error")) {
        state.SkipWithError(result.is_object()
                                ? result["error"].get<std::string>().c_str()
                                : "the client printed no result (is node and web/node_modules there?)");
        return;
    }
    const nlohmann::json& peer = result["peer"];
    const nlohmann::json& during = result["during_imports"];
    state.counters["peer_median_ms"] = peer.value("median_ms", 0.0);
    state.counters["peer_max_ms"] = peer.value("max_ms", 0.0);
    state.counters["import_median_ms"] = during.value("median_ms", 0.0);
    state.counters["import_p99_ms"] = during.value("p99_ms", 0.0);
    state.counters["import_max_ms"] = during.value("max_ms", 0.0);
    state.counters["imports_ms"] = result.value("imports_ms", 0.0);
    state.counters["peak_rss_MiB"] = result.value("peak_rss_MiB", 0.0);
    std::printf(
        "getSelectedTrack round trip: alone (peer) median %.2f ms, p99 %.2f, max %.2f over %d; during two "
        "imports of 230 MB of samples (%.0f ms) median %.2f ms, p99 %.2f, max %.2f over %d (target under "
        "100 ms); the slowest during the imports is %.2f times the peer's slowest; peak resident %.0f MiB\n",
        peer.value("median_ms", 0.0), peer.value("p99_ms", 0.0), peer.value("max_ms", 0.0),
        peer.value("n", 0), result.value("imports_ms", 0.0), during.value("median_ms", 0.0),
        during.value("p99_ms", 0.0), during.value("max_ms", 0.0), during.value("n", 0),
        peer.value("max_ms", 0.0) > 0.0 ? during.value("max_ms", 0.0) / peer.value("max_ms", 0.0) : 0.0,
        result.value("peak_rss_MiB", 0.0));
}

}  // namespace

BENCHMARK(BM_CheapRequestDuringImports)->Iterations(1)->Unit(benchmark::kMillisecond);
