#!/usr/bin/env bash
# Builds the benchmarks (release, no sanitizers) and runs each of them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" test
# The page (and its npm packages): the start-up benchmark connects to the real program as the page does.
"$root/scripts/web.sh"
build="$root/build/bench"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLVAR_TESTS=OFF -DQUILLVAR_BENCH=ON
# A benchmark that finds a fault (the checkpoint benchmark does) ends non-zero; the others still run.
failed=()
for b in "$build"/bench/*_bench; do
    echo "== $(basename "$b")"
    "$b" "$@" || failed+=("$(basename "$b")")
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "failed: ${failed[*]}"
    exit 1
fi
