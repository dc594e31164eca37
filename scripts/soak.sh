#!/usr/bin/env bash
# Engine soak: builds the benchmarks (release, no sanitizers), starts a JACK server with the dummy
# backend and runs the core-thread soak (64 tracks x 8 playing layers, 128-frame blocks) for
# QUILLVAR_SOAK_SECONDS seconds (default 60). Prints underflows, core-thread CPU load and the lateness
# distribution against the block period.
#   soak.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$root/build/soak}"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLVAR_TESTS=OFF -DQUILLVAR_BENCH=ON
if "$root/scripts/jack-dummy.sh" start >/dev/null; then
    trap '"$root/scripts/jack-dummy.sh" stop' EXIT
else
    echo "soak: no JACK server could start" >&2
    exit 1
fi
"$build/bench/core_soak_bench" --benchmark_counters_tabular=true
