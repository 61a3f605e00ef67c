#!/usr/bin/env bash
# The host on a document whose page is driven through the bridge: the page receives
# the server's progress and admission lines, the handshake's answer, the document's
# status and a tile as scripts, and the last window's end stops the program with
# status 0. The environment's table keeps its place and variables from the end of start-up
# on, and no write is refused.
set -u
program=$1
work=$2
rm -rf "$work"
mkdir -p "$work/data" "$work/config"
printf 'First paragraph\nSecond paragraph\n' > "$work/small doc.txt"

XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" TARNWICK_REGISTRY_FILE="$work/registry" \
    "$program" "$work/small doc.txt" > "$work/out.txt" 2> "$work/err.txt" &
pid=$!

. "$(dirname "$0")/../../../../platform/host/test/program_run.sh"

finished
for id in find connect ready; do
    grep -q "^text: progress: { \"id\":\"$id\" }" "$work/out.txt" || fail "no \"$id\" line"
done
for line in '^text: perm: edit$' '^text: wopi: {"BaseFileName":"small doc.txt","UserCanWrite":true}$' \
    '^text: documentsettingslive: true$' '^text: mirlserver {' '^text: status: ' '^binary: tile: nviewid=' \
    '^closed: tab ' '^environment: kept$'; do
    grep -q "$line" "$work/out.txt" || fail "no line matching $line"
done
# Once start-up is over, no part of the program adds or removes a variable.
grep -q 'processenv: caller error' "$work/err.txt" && fail "a write would have reshaped the environment"
# The run takes its jail root, which holds document content, along.
for root in "$(dirname "$program")/jails/$pid-"*; do
    [ -e "$root" ] && fail "the jail root outlived the run: $root"
done
rm -rf "$work"
echo "PASS"
