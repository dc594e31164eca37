#!/usr/bin/env bash
# Builds with ThreadSanitizer and runs the concurrency tests (test names containing "Concurrency").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" test
build="${QUILLVAR_TSAN_BUILD:-$root/build/tsan}"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1 -pipe" \
    -DQUILLVAR_SANITIZE=thread
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -R Concurrency
