# Sourced by the tests that run a program in the background as $pid, with its output in
# $work/out.txt and its errors in $work/err.txt: fail, await and finished.

# Shows the output and errors, kills the program and ends the test.
fail() {
    echo "FAIL${case:+ ($case)}: $1"
    echo "--- output"; grep -v '^tile:\|^delta:' "$work/out.txt" | cut -c1-200
    echo "--- errors"; tail -30 "$work/err.txt"
    kill -KILL "$pid" 2>/dev/null
    exit 1
}

# Waits up to 60 s for a line matching the pattern in the file given (the output by default).
await() {
    for _ in $(seq 600); do
        grep -q "$1" "${2:-$work/out.txt}" && return 0
        kill -0 "$pid" 2>/dev/null || fail "ended before a line matching $1"
        sleep 0.1
    done
    fail "no line matching $1"
}

# Waits up to the seconds given (60 by default) for the end and checks status 0.
finished() {
    for _ in $(seq $(( ${1:-60} * 10 ))); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && fail "still running after ${1:-60} s"
    wait "$pid"
    status=$?
    [ "$status" -eq 0 ] || fail "exit status $status"
}
