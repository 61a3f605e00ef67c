#!/usr/bin/env bash
# The program opens three documents: each tab prints the server's "find",
# "connect" and "ready" progress lines and the admission lines that follow.
# "close 1" on standard input closes the first tab, whose document (its broker
# and kit threads) ends while the others stay; SIGTERM then ends the program with
# status 0 after each remaining tab has printed its "close: " line.
set -u
program=$1
work=$2
rm -rf "$work"
mkdir -p "$work/data"
printf 'First paragraph\nSecond paragraph\n' > "$work/small doc.txt"
printf 'Other\n' > "$work/b.txt"
printf 'Third\n' > "$work/c.txt"
mkfifo "$work/commands"
# Held open read-write so that the program's standard input stays open.
exec 3<>"$work/commands"

XDG_DATA_HOME="$work/data" "$program" "$work/small doc.txt" "$work/b.txt" "$work/c.txt" \
    < "$work/commands" > "$work/out.txt" 2> "$work/err.txt" &
pid=$!

fail() {
    echo "FAIL: $1"
    echo "--- output"; cat "$work/out.txt"
    echo "--- errors"; cat "$work/err.txt"
    kill -KILL "$pid" 2>/dev/null
    exit 1
}

# The names of the program's threads.
threads() { cat /proc/"$pid"/task/*/comm 2>/dev/null; }

for _ in $(seq 300); do
    [ "$(grep -c '^documentsettingslive: true' "$work/out.txt")" -ge 3 ] && break
    kill -0 "$pid" 2>/dev/null || fail "the program ended early"
    sleep 0.1
done
for id in find connect ready; do
    [ "$(grep -c "progress: { \"id\":\"$id\" }" "$work/out.txt")" -eq 3 ] || fail "not three \"$id\" lines"
done
for line in '^perm: edit$' '^wopi: {"BaseFileName":"small doc.txt","UserCanWrite":true}$' '^lastmodtime: ' \
    '^userpresetsapplied: false$' '^documentsettingslive: true$'; do
    grep -q "$line" "$work/out.txt" || fail "no line matching $line"
done

# Each open document has a broker thread and a kit thread.
documents() { threads | grep -c "^$1"; }
[ "$(documents qvkit_main_)" -eq 3 ] || fail "not three kits"
echo "close 1" >&3
for _ in $(seq 300); do
    [ "$(documents qvkit_main_)" -lt 3 ] && [ "$(documents docbroker_)" -lt 3 ] && break
    sleep 0.1
done
grep -q '^closed: tab 1$' "$work/out.txt" || fail "tab 1 did not close"
[ "$(documents qvkit_main_)" -eq 2 ] || fail "not two kits left"
[ "$(documents docbroker_)" -eq 2 ] || fail "not two documents left"

kill -TERM "$pid"
for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "still running 30 s after SIGTERM"
wait "$pid"
status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
[ "$(grep -c '^close: recycling$' "$work/out.txt")" -eq 2 ] || fail "not two \"close: recycling\" lines"
for tab in 2 3; do
    grep -q "^closed: tab $tab$" "$work/out.txt" || fail "tab $tab did not print its end"
done
exec 3>&-
rm -rf "$work"
echo "PASS"
