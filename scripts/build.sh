#!/usr/bin/env bash
# Configures and builds one build folder. Usage: build.sh <folder> [cmake options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
# One compiler takes up to about 1.5 GB here: on a shared machine the job count also follows the
# memory that is free, so parallel builds slow down instead of being killed for want of memory.
jobs=${QUILLVAR_BUILD_JOBS:-}
if [ -z "$jobs" ]; then
    avail_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
    jobs=$((avail_kb / 1500000))
    [ "$jobs" -gt "$(nproc)" ] && jobs=$(nproc)
    [ "$jobs" -lt 1 ] && jobs=1
fi
cmake --build "$build" -j"$jobs"
