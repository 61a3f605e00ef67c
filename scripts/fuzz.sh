#!/usr/bin/env bash
# Runs the fuzz targets under libFuzzer, built with clang into build-fuzz/.
#
#   fuzz.sh SECONDS [target...]   explores each target (all when none is named) for SECONDS;
#                                 new corpus entries stay in build-fuzz/corpus/<target>.
#   fuzz.sh --ci [target...]      the same result on every run of the same tree: each target
#                                 replays its corpus, then runs a fixed number of inputs from
#                                 a fixed seed (two targets at a time). CI gates on this.
#
# Crash inputs land in build-fuzz/crashes/<target> (copy them into fuzz/corpus/<target>/
# once mended, so the replays keep them).
set -euo pipefail
usage() {
  echo "usage: $0 SECONDS [target...] | $0 --ci [target...]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
mode=$1
shift
case "$mode" in
  --ci) ;;
  *[!0-9]*|'') usage ;;
esac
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

common=(-rss_limit_mb=2048 -timeout=10 -print_final_stats=1)

# Inputs run after the replay in --ci, per target; the slower targets run fewer so that
# every target takes a few seconds and all of them one to two minutes on two cores.
ci_runs() {
  case "$1" in
    AIReplyFuzzer|DeltaFuzzer) echo 1500 ;;
    DetectorFuzzer|RuleFileFuzzer|RemoteReplyFuzzer|SettingsFileFuzzer) echo 4000 ;;
    *) echo 20000 ;;
  esac
}

# Explores one target for the given seconds, in the build folder as the replays run (a
# target may keep its files in the working folder).
explore() (
  local target=$1 corpus="$build/corpus/$1" crashes="$build/crashes/$1" log="$build/$1.log"
  mkdir -p "$corpus" "$crashes"
  cd "$build"
  "$build/fuzz/$target" "$corpus" "$root/fuzz/corpus/$target" -max_total_time="$seconds" \
    -artifact_prefix="$crashes/" "${common[@]}" >"$log" 2>&1
)

# Replays the saved corpus, then a fixed count of inputs from a fixed seed. What the
# mutations add goes to an emptied folder, so nothing of an earlier run is read again, and
# the folder is never read back while running (-reload=0). The comparisons libFuzzer records
# steer its mutations, and where a pointer is compared they hold addresses: so addresses are
# made the same on every run. Address randomisation is off, and the run gets no environment
# and paths relative to the build folder, since their lengths move the stack.
deterministic() (
  local target=$1 fresh="ci-corpus/$1" crashes="crashes/$1" log="$build/$1.log"
  local fixed=(setarch "$(uname -m)" -R)
  "${fixed[@]}" true 2>/dev/null || fixed=()
  cd "$build"
  rm -rf "$fresh"
  mkdir -p "$fresh" "$crashes"
  "./fuzz/$target" -runs=0 "../fuzz/corpus/$target" -artifact_prefix="$crashes/" \
    "${common[@]}" >"$log" 2>&1 &&
  env -i "${fixed[@]}" "./fuzz/$target" "$fresh" "../fuzz/corpus/$target" -seed=1 -reload=0 \
    -runs="$(ci_runs "$target")" -artifact_prefix="$crashes/" "${common[@]}" >>"$log" 2>&1
)

# Runs one target, then prints its outcome as one block.
run_one() {
  local target=$1 status=0 started=$SECONDS
  if [ "$mode" = --ci ]; then deterministic "$target" || status=1; else explore "$target" || status=1; fi
  {
    echo "== $target ($((SECONDS - started)) s)"
    [ $status -eq 0 ] || echo "   FAILED, see $build/$target.log and $build/crashes/$target/"
    grep -E "stat::number_of_executed_units|cov: " "$build/$target.log" | tail -2 | sed 's/^/   /'
  }
  return $status
}

status=0
if [ "$mode" = --ci ]; then
  export -f run_one deterministic ci_runs
  export mode build root
  export common_flags="${common[*]}"
  printf '%s\n' "${targets[@]}" |
    xargs -P 2 -I{} bash -c 'common=($common_flags); run_one "$1"' _ {} || status=1
else
  seconds=$mode
  for target in "${targets[@]}"; do
    run_one "$target" || status=1
  done
fi
exit $status
