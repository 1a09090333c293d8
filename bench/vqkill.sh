#!/usr/bin/env bash
# Times `vqkill <id>` against the test broker and against the static floor client, alternating
# the two, and prints the ratio of their median wall times and of their peak memory; then the
# time vqkill takes to fail when no host listens and when the broker is silent.
#
#   bench/vqkill.sh [build-dir] [runs]      (default build/release, 200 runs of each)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
runs=${2:-200}
vqkill=$build/vqkill/vqkill
broker=$build/peers/broker
floor=$build/bench/floor
for f in "$vqkill" "$broker" "$floor"; do
    [ -x "$f" ] || { echo "missing $f (build the release preset first)" >&2; exit 2; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT

# start_broker <name> <args...>: starts a broker, sets the variable <name> to its port.
start_broker() {
    local var=$1; shift
    "$broker" --lifetime 600 "$@" >"$tmp/$var.port" &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$tmp/$var.port" ] && break; sleep 0.02; done
    printf -v "$var" '%s' "$(head -n1 "$tmp/$var.port")"
}

# write_conf <dir> <hosts> <port> <recv-timeout> <conn-timeout>
write_conf() {
    mkdir -p "$1"
    printf 'QRN_CONFDIR=%s\n' "$1" >"$1/qrn.conf"
    cat >"$1/qrn.quorbel" <<EOF
Begin Parameters
PORT = $3
HOSTS = $2
ADMIN = qnadmin
LIB_RECVTIMEOUT = $4
LIB_CONNTIMEOUT = $5
End Parameters
EOF
}

start_broker port
start_broker silent --mode silent
write_conf "$tmp/ok" 127.0.0.1 "$port" 5 5
write_conf "$tmp/silent" 127.0.0.1 "$silent" 1 5
# Ports that nothing listens on: taken from the kernel and released at once.
dead=$(python3 - <<'EOF'
import socket
ss = [socket.socket() for _ in range(4)]
for s in ss: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in ss))
EOF
)
set -- $dead
write_conf "$tmp/none1" 127.0.0.1 "$1" 5 5
write_conf "$tmp/none4" "127.0.0.1 127.0.0.2 127.0.0.3 127.0.0.4" "$1" 5 5

export PLAT_ROOT=$tmp/plat
mkdir -p "$PLAT_ROOT"
user=$(id -un)

python3 - "$vqkill" "$floor" "$port" "$runs" "$tmp" "$user" <<'EOF'
import os, sys, time, statistics
vqkill, floor, port, runs, tmp, user = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6]
devnull = os.open(os.devnull, os.O_WRONLY)

def run(argv, envdir=None):
    env = dict(os.environ)
    if envdir:
        env["QRN_ENVDIR"] = envdir
    fa = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
    t0 = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=fa)
    _, status, ru = os.wait4(pid, 0)
    t1 = time.perf_counter()
    return (t1 - t0) * 1000.0, ru.ru_maxrss / 1024.0, os.waitstatus_to_exitcode(status)

ok = os.path.join(tmp, "ok")
for _ in range(10):  # warm the page cache
    run([vqkill, "7"], ok); run([floor, port, user, "7"])
vt, vm, ft, fm = [], [], [], []
for i in range(runs):
    order = [0, 1] if i % 2 == 0 else [1, 0]
    for which in order:
        if which == 0:
            t, m, rc = run([vqkill, "7"], ok)
            if rc != 0: sys.exit("vqkill failed with status %d" % rc)
            vt.append(t); vm.append(m)
        else:
            t, m, rc = run([floor, port, user, "7"])
            if rc != 0: sys.exit("floor failed with status %d" % rc)
            ft.append(t); fm.append(m)
mv, mf = statistics.median(vt), statistics.median(ft)
pv, pf = max(vm), max(fm)
print("runs of each            %d" % runs)
print("vqkill median wall      %.3f ms   peak memory %.2f MiB" % (mv, pv))
print("floor  median wall      %.3f ms   peak memory %.2f MiB" % (mf, pf))
print("wall-time ratio         %.2f   (target <= 1.5, stretch 1.2)" % (mv / mf))
print("peak-memory ratio       %.2f   (target <= 4)" % (pv / pf))

def fail_time(envdir, n):
    ts = []
    for _ in range(n):
        t, _, rc = run([vqkill, "7"], os.path.join(tmp, envdir))
        if rc != 255: sys.exit("%s: vqkill exited %d, expected 255" % (envdir, rc))
        ts.append(t)
    return statistics.median(ts)
print("fail, no host listening (1 host)   %.3f ms   (target <= 6 ms)" % fail_time("none1", 20))
print("fail, no host listening (4 hosts)  %.3f ms   (target <= 9 ms)" % fail_time("none4", 20))
print("fail, silent broker (time-out 1 s) %.1f ms   (target 1000 +- 50 ms)" % fail_time("silent", 3))
EOF
