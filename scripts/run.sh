#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it on the given files.
# Ctrl+C (or SIGTERM) shuts it down.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -eq 0 ]; then
  echo "Usage: $0 <file>..." >&2
  exit 2
fi
"$root/scripts/install-deps.sh"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" --target tarnwick
# Chromium shows the pages when it is installed (headless without a display).
if [ -x /usr/bin/chromium ]; then
  export TARNWICK_WEBVIEW2_BROWSER=chromium
fi
exec "$root/build/platform/host/tarnwick" "$@"
