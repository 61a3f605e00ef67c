#!/usr/bin/env bash
# The program started on files that cannot be opened before a good one: a folder, a missing
# file, a name the server refuses (a control character in it) and a FIFO. Each failure is told
# (the page hears why, standard error says it) and the good file queued after them still opens;
# SIGTERM then ends the program with status 0.
set -u
program=$1
work=$2
rm -rf "$work"
mkdir -p "$work/data" "$work/config" "$work/a folder.odt"
good="$work/good #1 100% ü.txt"
printf 'First paragraph\n' > "$good"
refused="$work/tab"$'\t'"name.odt"
printf 'First paragraph\n' > "$refused"
mkfifo "$work/fifo.odt"
: > "$work/steps"

NIMB_TEST_DATA_DIR="$work/data" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
    TARNWICK_REGISTRY_FILE="$work/registry" TARNWICK_PAGE_STEPS="$work/steps" \
    NIMB_TEST_DOCUMENTS_DIR="$work/documents" \
    "$program" "$work/a folder.odt" "$work/missing.odt" "$refused" "$work/fifo.odt" "$good" \
    > "$work/out.txt" 2> "$work/err.txt" &
pid=$!

. "$(dirname "$0")/../../../platform/host/test/program_run.sh"

await '^status: '
await "^error: Cannot open '.*/a folder.odt': Is a directory$" "$work/err.txt"
await "^error: Cannot open '.*/missing.odt': No such file or directory$" "$work/err.txt"
await "^error: Cannot open '.*/fifo.odt': it is not a regular file$" "$work/err.txt"
await '^error: cmd=storage kind=loadfailed errordetail=.*control%20character'
kill -TERM "$pid"
finished 30
grep -q '^closed: file://.*/good #1 100% ü.txt$' "$work/out.txt" || fail "the good file was not shown"
[ "$(cat "$good")" = 'First paragraph' ] || fail "the good file changed"
rm -rf "$work"
echo "PASS"
