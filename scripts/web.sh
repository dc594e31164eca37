#!/usr/bin/env bash
# Builds the page into web/dist (installs its npm packages first when they are missing or older
# than the lock file, so that a checkout that gained a package builds without a manual step).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ -f "$root/web/package.json" ] || exit 0
cd "$root/web"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund
fi
npm run build --silent
