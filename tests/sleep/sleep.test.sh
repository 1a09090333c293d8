#!/bin/bash
# The sleep program as users run it: waits, messages and exit statuses.
# $1 is the build directory.
set -u
bin="$1/sleep/sleep"
fail=0
usage='usage: sleep time'
illegal='illegal time value
usage: sleep time'

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# run <expected status> <expected stderr> <min ms> <max ms> args...
run() {
    local want_rc="$1" want_err="$2" min="$3" max="$4"
    shift 4
    local t0 t1 rc out err dir
    dir=$(mktemp -d)
    t0=$(now_ms)
    "$bin" "$@" >"$dir/out" 2>"$dir/err"
    rc=$?
    t1=$(now_ms)
    out=$(cat "$dir/out")
    err=$(cat "$dir/err")
    rm -rf "$dir"
    local took=$(( t1 - t0 ))
    if [[ $rc != "$want_rc" || "$err" != "$want_err" || -n "$out" || $took -lt $min || $took -gt $max ]]; then
        echo "FAIL: sleep $*: status $rc (want $want_rc), ${took} ms (want $min..$max)"
        echo "  stderr: [$err]"
        echo "  stdout: [$out]"
        fail=1
    fi
}

run 0 "" 2000 15000 2
run 0 "" 1000 15000 1x
run 0 "" 1000 15000 " +1"
run 255 "$illegal" 0 1500 0
run 255 "$illegal" 0 1500 -3
run 255 "$illegal" 0 1500 abc
run 255 "$illegal" 0 1500 ""
run 255 "$usage" 0 1500
run 255 "$usage" 0 1500 1 2

# A number beyond the int range saturates: the program waits instead of refusing it.
"$bin" 99999999999999999999 2>/dev/null &
pid=$!
sleep 0.5
if ! kill -0 "$pid" 2>/dev/null; then
    echo "FAIL: an overflowing number did not start a wait"
    fail=1
fi
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null

# Being stopped and continued does not end the wait early.
t0=$(now_ms)
"$bin" 2 &
pid=$!
sleep 0.3
kill -STOP "$pid"
kill -CONT "$pid"
wait "$pid"
rc=$?
took=$(( $(now_ms) - t0 ))
if [[ $rc != 0 || $took -lt 2000 ]]; then
    echo "FAIL: stop/continue: status $rc after ${took} ms"
    fail=1
fi

exit $fail
