#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded time.
#   scripts/fuzz.sh [seconds-per-target] [extra libFuzzer options...]
# Environment: QUILLVAR_FUZZ_BUILD_DIR (default build-fuzz beside this script's repository),
# QUILLVAR_FUZZ_SECONDS (default 30; the first argument wins), QUILLVAR_FUZZ_JOBS (build jobs, default 4).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILLVAR_FUZZ_BUILD_DIR:-$repo/build-fuzz}"
seconds="${1:-${QUILLVAR_FUZZ_SECONDS:-30}}"
shift || true
jobs="${QUILLVAR_FUZZ_JOBS:-4}"

cmake -S "$repo" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQUILLVAR_FUZZ=ON -DQUILLVAR_TESTS=OFF
cmake --build "$build" --target qv_fuzz_all -j "$jobs"

# The targets run side by side, each for its own bounded time, and each writes its own log; a log is
# printed whole when its target failed, else only its final figures.
logs="$build/fuzz-logs"
mkdir -p "$logs"
names=()
pids=()
for src in "$repo"/fuzz/*.cpp; do
    name="$(basename "$src" .cpp)"
    corpus="$build/fuzz-corpus/$name"
    mkdir -p "$corpus"
    # Seeds kept in the tree join the working corpus.
    [ -d "$repo/fuzz/corpus/$name" ] && cp -n "$repo/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
    (cd "$build" && exec "$build/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 "$@" "$corpus") \
        >"$logs/$name.log" 2>&1 &
    names+=("$name")
    pids+=("$!")
done
status=0
for i in "${!names[@]}"; do
    name="${names[$i]}"
    if wait "${pids[$i]}"; then
        echo "== $name: ${seconds}s"
        grep -E '^(stat::|Done )' "$logs/$name.log" || true
    else
        echo "== $name FAILED (crash input is in $build; its log follows)" >&2
        cat "$logs/$name.log" >&2
        status=1
    fi
done
exit "$status"
