// The page's cheap requests during large imports, on the real program: the round trip of
// "getSelectedTrack" while two browsed files of 230 MB of samples each decode, against the same
// request with nothing else going on (the peer), with the imports' time and the program's peak
// resident memory. The measuring client is bench/import_latency_client.mjs (Node.js with the page's
// `ws` package). Target: under 100 ms for every round trip during the imports, on an idle machine.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "node_client.h"

namespace {

void BM_CheapRequestDuringImports(benchmark::State& state) {
    nlohmann::json result;
    for (auto _ : state) result = RunNodeClient("import_latency_client.mjs", {QUILLVAR_BINARY});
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
