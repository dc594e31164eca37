#!/usr/bin/env bash
# Builds the page into web/dist (installs its npm packages first when they are missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ -f "$root/web/package.json" ] || exit 0
cd "$root/web"
[ -d node_modules ] || npm ci --no-audit --no-fund
npm run build --silent
