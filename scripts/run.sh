#!/usr/bin/env bash
# Builds Quillvar (release) and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" run
"$root/scripts/web.sh"
"$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLVAR_TESTS=OFF
exec "$root/build/release/src/app/quillvar" "$@"
