#!/usr/bin/env bash
# Installs the Debian packages Quillvar needs when any is missing. `deps.sh run` for building and
# running the program, `deps.sh test` for the tests as well; `--list` only prints the names.
set -euo pipefail

build_pkgs=(build-essential cmake ninja-build ccache lld pkg-config libboost-dev nlohmann-json3-dev
    libsndfile1-dev portaudio19-dev libportmidi-dev libavcodec-dev libavformat-dev libavutil-dev libswscale-dev
    libswresample-dev libx11-dev libxext-dev ffmpeg)
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev jackd2 sox clang libclang-rt-14-dev chromium librubberband-dev libsoundtouch-dev libfftw3-dev libjack-jackd2-dev xvfb openbox libxtst-dev openssl dpf-plugins-vst libgl1-mesa-dri libglx-mesa0)

what=run
list=0
for a in "$@"; do
    case "$a" in
        --list) list=1 ;;
        run|test) what=$a ;;
        *) echo "usage: deps.sh [run|test] [--list]" >&2; exit 2 ;;
    esac
done

pkgs=("${build_pkgs[@]}")
if [ "$what" = test ]; then pkgs+=("${test_pkgs[@]}"); fi
if ! command -v node >/dev/null 2>&1; then pkgs+=(nodejs npm); fi

if [ "$list" = 1 ]; then echo "${pkgs[@]}"; exit 0; fi

missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
