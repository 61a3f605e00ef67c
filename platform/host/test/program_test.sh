#!/usr/bin/env bash
# The program opens a document: its tab prints the server's "find", "connect"
# and "ready" progress lines, the admission lines that follow, the handshake's
# answer, the loaded document's status and the tiles of its first screen; SIGTERM
# closes its window, the tab closes, and the last window's end stops it with status 0.
set -u
program=$1
work=$2
rm -rf "$work"
mkdir -p "$work/data" "$work/config"
printf 'First paragraph\nSecond paragraph\n' > "$work/small doc.txt"

XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" TARNWICK_REGISTRY_FILE="$work/registry" \
    "$program" "$work/small doc.txt" > "$work/out.txt" 2> "$work/err.txt" &
pid=$!

fail() {
    echo "FAIL: $1"
    echo "--- output"; cat "$work/out.txt"
    echo "--- errors"; cat "$work/err.txt"
    kill -KILL "$pid" 2>/dev/null
    exit 1
}

for _ in $(seq 300); do
    grep -q '^loaded: ' "$work/out.txt" && break
    kill -0 "$pid" 2>/dev/null || fail "the program ended early"
    sleep 0.1
done
for id in find connect ready; do
    grep -q "progress: { \"id\":\"$id\" }" "$work/out.txt" || fail "no \"$id\" line"
done
for line in '^perm: edit$' '^wopi: {"BaseFileName":"small doc.txt","UserCanWrite":true}$' '^lastmodtime: ' \
    '^userpresetsapplied: false$' '^documentsettingslive: true$' '^mirlserver {' '^qvkitversion ' \
    '^status: ' '^loaded: '; do
    grep -q "$line" "$work/out.txt" || fail "no line matching $line"
done

# The tab asks for its first screen as a page does and gets its tiles.
for _ in $(seq 300); do
    grep -q '^tile: nviewid=' "$work/out.txt" && break
    sleep 0.1
done
grep -q '^tile: nviewid=.* \[+[0-9]* bytes\]$' "$work/out.txt" || fail "no tile line"

kill -TERM "$pid"
for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "still running 30 s after SIGTERM"
wait "$pid"
status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
grep -q '^closed: ' "$work/out.txt" || fail "the tab did not close"
rm -rf "$(dirname "$program")/jails/$pid-"*
rm -rf "$work"
echo "PASS"
