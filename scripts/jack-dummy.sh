#!/usr/bin/env bash
# Starts or stops a JACK server with the dummy backend (real-time paced, no sound card) for the audio
# stream tests.
#   jack-dummy.sh start   prints the server's PID once it accepts clients; exits 1 when none can start.
#                         A JACK server that is already running is used as it is (nothing is printed).
#   jack-dummy.sh stop    stops the server this script started, and only that one.
# The PID is kept in $QUILLVAR_JACK_PID_FILE (default: $TMPDIR or /tmp, quillvar-jackd.pid).
set -euo pipefail

pid_file="${QUILLVAR_JACK_PID_FILE:-${TMPDIR:-/tmp}/quillvar-jackd.pid}"
log_file="${pid_file%.pid}.log"
# Never let a client (jack_wait included) start a server of its own with default settings.
export JACK_NO_START_SERVER=1
# No desktop session to ask for the device, and none is needed for the dummy backend.
export JACK_NO_AUDIO_RESERVATION=1

server_running() {
    # jack_wait -c exits 0 either way; its answer is what it prints.
    [ "$(jack_wait -c 2>/dev/null)" = "running" ]
}

# A JACK server killed outright keeps its entry in JACK's shared registry, which holds eight servers; a
# server of the same name reclaims the entry when it starts and gives it back when it ends cleanly. The
# tests' private servers have names of their own, so each name left behind is started and stopped once.
reclaim_dead_servers() {
    local running name shm pid
    running=$(pgrep -a -x jackd | awk '{n="default"; for (i=2;i<NF;i++) if ($i=="-n") n=$(i+1); print n}' || true)
    for shm in /dev/shm/jack_*_0_0; do
        [ -e "$shm" ] || continue
        name=${shm#/dev/shm/jack_}
        name=${name%_0_0}
        if printf '%s\n' "$running" | grep -qxF -- "$name"; then continue; fi
        jackd -n "$name" --no-realtime -d dummy -r 44100 -p 256 -C 2 -P 2 >/dev/null 2>&1 &
        pid=$!
        sleep 0.5
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}

start() {
    if ! command -v jackd >/dev/null 2>&1 || ! command -v jack_wait >/dev/null 2>&1; then
        echo "jack-dummy: jackd or jack_wait is not installed (package jackd2)" >&2
        exit 1
    fi
    reclaim_dead_servers
    if server_running; then
        echo "jack-dummy: a JACK server is already running; using it" >&2
        exit 0
    fi
    # Without real-time scheduling the server competes for the processor with every test beside it; a
    # server held up for a few seconds times out its clients' notifications one by one and stops
    # answering for up to half a minute, which no program it serves can get round. Where the
    # priority cannot be raised, nice says so and starts the server as it is.
    # Each line of the server's log gets the time it was written, to be read beside the programs' logs
    # (mawk, Debian's own awk, reads line by line only when asked to).
    if command -v mawk >/dev/null 2>&1; then
        nice -n -10 jackd --no-realtime -d dummy -r 44100 -p 256 -C 2 -P 2 \
            > >(mawk -W interactive '{ print strftime("%H:%M:%S"), $0 }' >"$log_file" 2>&1) 2>&1 &
    else
        nice -n -10 jackd --no-realtime -d dummy -r 44100 -p 256 -C 2 -P 2 >"$log_file" 2>&1 &
    fi
    local pid=$!
    echo "$pid" >"$pid_file"
    if ! jack_wait -w -t 10 >/dev/null 2>&1 || ! kill -0 "$pid" 2>/dev/null; then
        echo "jack-dummy: the JACK server did not start; see $log_file" >&2
        kill "$pid" 2>/dev/null || true
        rm -f "$pid_file"
        exit 1
    fi
    echo "$pid"
}

stop() {
    [ -f "$pid_file" ] || exit 0
    local pid
    pid=$(cat "$pid_file")
    rm -f "$pid_file"
    # Only a jackd this script started: the PID may have been reused since.
    if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "jackd" ]; then
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null || true
    fi
}

case "${1:-}" in
    start) start ;;
    stop) stop ;;
    *) echo "usage: jack-dummy.sh start|stop" >&2; exit 2 ;;
esac
