#!/usr/bin/env bash
# Engine soak: builds the benchmarks (release, no sanitizers), starts a JACK server with the dummy
# backend and runs the core-thread soak (64 tracks x 8 playing layers, 128-frame blocks) for
# QUILLVAR_SOAK_SECONDS seconds (default 60). Prints underflows (start-up and steady state), the
# core thread's CPU load next to its rendering load, the lateness distribution against the block
# period and the machine's load average; the figures also go to <build-dir>/core_soak.json.
# Exits 1 when any output underflow occurred.
#   soak.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$root/build/soak}"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLVAR_TESTS=OFF -DQUILLVAR_BENCH=ON
# jack-dummy.sh prints a PID only for a server it started; only that one is stopped afterwards, never a
# server that was already running for someone else.
if ! jack_pid=$("$root/scripts/jack-dummy.sh" start); then
    echo "soak: no JACK server could start" >&2
    exit 1
fi
if [ -n "$jack_pid" ]; then
    trap '"$root/scripts/jack-dummy.sh" stop' EXIT
fi
out="$build/core_soak.json"
"$build/bench/core_soak_bench" --benchmark_counters_tabular=true --benchmark_out="$out" \
    --benchmark_out_format=json
if ! command -v jq >/dev/null 2>&1; then
    echo "soak: jq is not installed; no verdict (figures in $out)" >&2
    exit 0
fi
underflows=$(jq -r '.benchmarks[0].underflows // "missing"' "$out")
if [ "$underflows" = "missing" ]; then
    echo "soak: no figures (the benchmark was skipped; see above)" >&2
    exit 1
fi
jq -r '.benchmarks[0] | "soak: underflows \(.underflows) (start-up \(.ufStartup), steady \(.ufSteady)); " +
    "core CPU \(."coreCpuLoad%" | floor)% of which rendering \(."renderLoad%" | floor)%; " +
    "load average \(.load1Start) -> \(.load1End)"' "$out"
[ "$underflows" = "0" ]
