// Cost of a diagnostic log call site: switched off, filtered by the level, and building and
// committing its line with the writer running. Also counts heap allocations per call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "foundation/logging.h"

namespace {

thread_local uint64_t t_allocations = 0;

// Points the per-user folder at a private temporary folder for the whole run and removes it after.
struct TempLogFolder {
    std::string path;
    TempLogFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv_log_bench_XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
            setenv("LOCALAPPDATA", path.c_str(), 1);
        }
    }
    ~TempLogFolder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

void EnsureTempLogFolder() { static TempLogFolder folder; }

void ReportAllocations(benchmark::State& state, uint64_t before) {
    state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(t_allocations - before) /
                                                           static_cast<double>(state.iterations()));
}

void LogCallSite(int64_t i) {
    QV_LOG(2) << "[BENCH] i=" << i << " gain=" << 0.5 << " name="
              << "track" << std::endl;
}

void BM_LogCallSiteOff(benchmark::State& state) {
    ExchangeDiagnosticLoggingEnabled(false);
    const uint64_t before = t_allocations;
    int64_t i = 0;
    for (auto _ : state) LogCallSite(i++);
    ReportAllocations(state, before);
}
BENCHMARK(BM_LogCallSiteOff);

void BM_LogCallSiteFilteredByLevel(benchmark::State& state) {
    ExchangeDiagnosticLoggingEnabled(true);
    StoreDiagnosticLogLevel(1);
    const uint64_t before = t_allocations;
    int64_t i = 0;
    for (auto _ : state) LogCallSite(i++);
    ReportAllocations(state, before);
    ExchangeDiagnosticLoggingEnabled(false);
}
BENCHMARK(BM_LogCallSiteFilteredByLevel);

// 8000 calls fit in the ring, so every line is built and committed and none is dropped.
void BM_LogCallSiteOn(benchmark::State& state) {
    EnsureTempLogFolder();
    StoreDiagnosticLogLevel(3);
    ExchangeDiagnosticLoggingEnabled(true);
    StartDiagnosticLogWriter();
    const uint64_t before = t_allocations;
    int64_t i = 0;
    for (auto _ : state) LogCallSite(i++);
    ReportAllocations(state, before);
    ExchangeDiagnosticLoggingEnabled(false);
    StopDiagnosticLogWriter();
    StoreDiagnosticLogLevel(1);
}
BENCHMARK(BM_LogCallSiteOn)->Iterations(8000)->Repetitions(5);

// Calls without a bound outrun the writer's 2 ms passes: the ring fills and most lines, though
// built, are dropped at the commit.
void BM_LogCallSiteOnSaturated(benchmark::State& state) {
    EnsureTempLogFolder();
    StoreDiagnosticLogLevel(3);
    ExchangeDiagnosticLoggingEnabled(true);
    StartDiagnosticLogWriter();
    const uint64_t before = t_allocations;
    int64_t i = 0;
    for (auto _ : state) LogCallSite(i++);
    ReportAllocations(state, before);
    ExchangeDiagnosticLoggingEnabled(false);
    StopDiagnosticLogWriter();
    StoreDiagnosticLogLevel(1);
}
BENCHMARK(BM_LogCallSiteOnSaturated);

}  // namespace

// Counting replacements of the plain allocation functions; the benchmark loops above use no other.
void* operator new(std::size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The compiler pairs an inlined new-expression with these frees and warns; they do match malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
