#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" test
"$root/scripts/web.sh"
build="${QUILLVAR_TEST_BUILD:-$root/build/test}"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1 -pipe" \
    -DQUILLVAR_SANITIZE=address,undefined
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Real audio without a sound card: a JACK server with the dummy backend for the stream tests.
if "$root/scripts/jack-dummy.sh" start >/dev/null; then
    trap '"$root/scripts/jack-dummy.sh" stop' EXIT
else
    echo "No JACK server could start: the JACK stream test will be skipped" >&2
fi
# The tests that measure the program's real-time output on the JACK server run two at a time after the
# rest: beside seven other sanitizer builds the dummy server's clock outruns a loaded machine and the
# captured output shows gaps that are the machine's, not the program's. Two of them use about half a
# core between them (most of their time is the songs playing in real time), and those that play on JACK
# start a server of their own. The same holds for the engine
# test that counts the silent output's under-runs while a real core thread paces it, and for the video
# recording test that plays its master audio at the real-time pace: a push held up for a quarter of a
# second is placed where the wall clock has got to, as the recorder keeps sound and picture together.
realtime='^([A-Za-z0-9_]+/)?((LayerParamEndToEnd|MasterRequestsEndToEnd|SessionRecordEndToEnd|NativeEffectsEndToEnd|PluginSlotsEndToEnd|ProjectLoadEndToEnd|RecordOverdubEndToEnd|DeadJackServerEndToEnd|StructureEdits|VideoCaptureEndToEnd|Vst2ProjectsEndToEnd|ProjectSaveMidSetEndToEnd|CheckpointLiveSoundEndToEnd|LoopBarGridEndToEnd|XvfbRecording)\.|EngineCycle\.(AnIdleEngineOnTheSilentOutput|AStoppedSessionOnTheSilentOutputRests))'
# When a pass fails, what the JACK server said meanwhile, less its lines for each late cycle: a server
# held up by a loaded machine times its clients out one by one, and a failing end-to-end test may be
# what that did.
jack_pid_file="${QUILLVAR_JACK_PID_FILE:-${TMPDIR:-/tmp}/quillvar-jackd.pid}"
server_said() {
    local log="${jack_pid_file%.pid}.log"
    [ -f "$log" ] || return 0
    echo "--- the JACK server's log, last 60 lines without the late cycles ---" >&2
    grep -v -e "ProcessGraphAsyncMaster" -e "XRun" -e "was not finished" "$log" | tail -n 60 >&2 || true
}
# Last of all, the failed checks themselves: a failing end-to-end test prints the program's log first,
# and a reader who sees only the end of the output must still see what failed.
failed_checks() {
    local log="$build/Testing/Temporary/LastTest.log"
    [ -f "$log" ] || return 0
    echo "--- the failed checks ---" >&2
    grep -a -A 10 -e ': Failure$' -e 'Failure in test' -e 'ERROR: AddressSanitizer' -e 'runtime error:' "$log" |
        cut -c1-400 | head -n 120 >&2 || true
}
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300 -E "$realtime" ||
    { rc=$?; server_said; failed_checks; exit "$rc"; }
ctest --test-dir "$build" --output-on-failure -j2 --timeout 300 -R "$realtime" ||
    { rc=$?; server_said; failed_checks; exit "$rc"; }
if [ -f "$root/web/package.json" ]; then
    (cd "$root/web" && npm test --silent)
    # The same browser tests against the program just built, playing on the JACK server started
    # above; the screenshot of the grid is kept as a build artefact.
    QUILLVAR_WEB_ARTIFACTS="${QUILLVAR_WEB_ARTIFACTS:-$root/build/web-artifacts}" \
        node "$root/web/tests/browser/run-program.mjs" "$build/src/app/quillvar"
fi
