#!/usr/bin/env bash
# Runs each fuzz target (all when none is named) for SECONDS under libFuzzer,
# built with clang into build-fuzz/. New corpus entries stay in
# build-fuzz/corpus/<target>; crash inputs land in build-fuzz/crashes/<target>
# (copy them into fuzz/corpus/<target>/ once mended, so the replay keeps them).
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 SECONDS [target...]" >&2
  exit 2
fi
seconds=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
"$root/scripts/install-deps.sh" --fuzz
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja -DTARNWICK_FUZZ=ON >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # Every target registers the replay of its corpus as the test fuzz.<target>.
  mapfile -t targets < <(ctest --test-dir "$build" -N -R '^fuzz\.' | sed -n 's/^ *Test *#[0-9]*: fuzz\.//p')
  if [ ${#targets[@]} -eq 0 ]; then
    echo "no fuzz targets found in $build" >&2
    exit 1
  fi
fi
cmake --build "$build" --target "${targets[@]}"
status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  crashes="$build/crashes/$target"
  mkdir -p "$corpus" "$crashes"
  log="$build/$target.log"
  echo "== $target: ${seconds}s"
  if ! "$build/fuzz/$target" "$corpus" "$root/fuzz/corpus/$target" -max_total_time="$seconds" \
       -artifact_prefix="$crashes/" -print_final_stats=1 -rss_limit_mb=2048 -timeout=10 >"$log" 2>&1; then
    status=1
    echo "   FAILED, see $log and $crashes/"
  fi
  grep -E "stat::number_of_executed_units|cov: " "$log" | tail -2 | sed 's/^/   /'
done
exit $status
