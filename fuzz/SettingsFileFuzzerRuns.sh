#!/usr/bin/env bash
# Runs of the SettingsFileFuzzer replay in one working folder keep their own data
# folders: a run held between two inputs (the second is a FIFO) goes on unharmed after
# another ran whole beside it, and a run that finds every folder held fails clearly
# and touches none of them.
#
#   SettingsFileFuzzerRuns.sh REPLAY SEED
set -euo pipefail
replay=$1 seed=$2
work=$(mktemp -d "$PWD/SettingsFileFuzzerRuns.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

mkfifo held
"$replay" "$seed" held >first.log 2>&1 &
first=$!
# The open waits for the first run to read the FIFO: its first input is done.
exec 3>held
held=$(ls -d SettingsFileFuzzer*.data/data 2>/dev/null || true)
[ -n "$held" ] || fail "the first run holds no data folder"
"$replay" "$seed" >second.log 2>&1 || fail "the second run: $(cat second.log)"
cat "$seed" >&3
exec 3>&-
wait "$first" || fail "the first run, after the second: $(cat first.log)"
left=$(ls -d SettingsFileFuzzer*.data 2>/dev/null || true)
[ -z "$left" ] || fail "data folders left behind: $left"

# Every folder held by others, as ten runs would hold them.
for slot in 0 1 2 3 4 5 6 7 8 9; do
  mkdir "SettingsFileFuzzer.$slot.data"
  echo kept >"SettingsFileFuzzer.$slot.data/other"
  exec {fd}>"SettingsFileFuzzer.$slot.lock"
  flock -n "$fd" || fail "cannot hold folder $slot"
done
status=0
"$replay" "$seed" >third.log 2>&1 || status=$?
[ $status -eq 2 ] || fail "a run without a folder ended with $status: $(cat third.log)"
grep -q "all 10 data folders of this working folder are in use" third.log || fail "unclear: $(cat third.log)"
for slot in 0 1 2 3 4 5 6 7 8 9; do
  [ "$(cat "SettingsFileFuzzer.$slot.data/other")" = kept ] || fail "folder $slot was touched"
done
echo "passed"
