#!/usr/bin/env bash
# Times `vqkill <id>` against the test broker and against the static floor client, alternating
# the two, and prints the ratio of their median wall times and of their peak memory; then the
# time vqkill takes to fail when no host listens and when the broker is silent.
#
# vqkill runs as it would at a site: qrn.conf holds the parameters a cluster sets, the product
# hosts file names the cluster's hosts, and the broker file lists several broker hosts by name,
# of which the first answers.
#
#   bench/vqkill.sh [build-dir] [runs]      (default build/release, 200 runs of each)
#
# With VQKILL_OLD set to another vqkill binary, that binary is timed in the same rounds too
# (old, new and floor alternate), so that a change can be judged under the same load.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
runs=${2:-200}
vqkill=$build/vqkill/vqkill
broker=$build/peers/broker
floor=$build/bench/floor
runner=$build/bench/runner
for f in "$vqkill" "$broker" "$floor" "$runner"; do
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

# write_conf <dir> <hosts> <port> <recv-timeout> <conn-timeout>: a site's configuration
# directory with qrn.conf, the product hosts file and the broker file qrn.quorbel.
write_conf() {
    local d=$1 site=$tmp/site
    mkdir -p "$d" "$site/etc" "$site/log" "$site/tmp" "$site/work"
    cat >"$d/qrn.conf" <<EOF
# QRN cluster configuration
QRN_CONFDIR=$d
QRN_SERVERDIR=$site/etc
QRN_LOGDIR=$site/log
QRN_LOG_MASK=LOG_WARNING
QRN_SERVER_HOSTS="vqm1 vqm2 vqm3"
QRN_MASTER_LIST="vqm1 vqm2"
QRN_KOD_PORT=7869
QRN_ROX_PORT=6878
QRN_TMPDIR=$site/tmp
QRN_STRIP_DOMAIN=.cluster.test
QRN_API_CONNTIMEOUT=10
QRN_API_RECVTIMEOUT=10
QRN_UNIT_FOR_LIMITS=MB
WYT_SHAREDIR=$site/work
EOF
    cat >"$d/hosts" <<EOF
127.0.0.1 vqd1.cluster.test vqd1
127.0.0.2 vqd2.cluster.test vqd2
127.0.0.3 vqd3.cluster.test vqd3
127.0.0.4 vqd4.cluster.test vqd4
127.0.0.11 vqm1.cluster.test vqm1
127.0.0.12 vqm2.cluster.test vqm2
127.0.0.13 vqm3.cluster.test vqm3
EOF
    cat >"$d/qrn.quorbel" <<EOF
# Quorbel broker client configuration
Begin Parameters
PORT = $3
HOSTS = $2
ADMIN = qnadmin
LIB_RECVTIMEOUT = $4
LIB_CONNTIMEOUT = $5
QN_LOG_MASK = LOG_WARNING
End Parameters
EOF
}

start_broker port
start_broker silent --mode silent
write_conf "$tmp/ok" "vqd1 vqd2 vqd3" "$port" 5 5
write_conf "$tmp/silent" "vqd1 vqd2 vqd3" "$silent" 1 5
# Ports that nothing listens on: taken from the kernel and released at once.
dead=$(python3 - <<'EOF'
import socket
ss = [socket.socket() for _ in range(4)]
for s in ss: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in ss))
EOF
)
set -- $dead
write_conf "$tmp/none1" vqd1 "$1" 5 5
write_conf "$tmp/none4" "vqd1 vqd2 vqd3 vqd4" "$1" 5 5

export PLAT_ROOT=$tmp/plat
mkdir -p "$PLAT_ROOT"
user=$(id -un)

python3 - "$vqkill" "$floor" "$port" "$runs" "$tmp" "$user" "$runner" <<'EOF'
import os, subprocess, sys, statistics
vqkill, floor, port, runs, tmp, user, runner = sys.argv[1:8]
runs = int(runs)

# The runner spawns and times every run itself and reports each child's peak memory.
def runs_of(cmds, rounds, envdir):
    env = dict(os.environ, QRN_ENVDIR=os.path.join(tmp, envdir))
    argv = [runner, str(rounds)]
    for i, c in enumerate(cmds):
        argv += (["--"] if i else []) + c
    out = subprocess.run(argv, env=env, capture_output=True, text=True, check=True).stdout
    res = [[] for _ in cmds]
    for line in out.splitlines():
        c, ms, kib, status, cpu = line.split()
        res[int(c)].append((float(ms), int(kib) / 1024.0, int(status), float(cpu)))
    return res

kill = [vqkill, "7"]
flr = [floor, port, user, "7"]
old = os.environ.get("VQKILL_OLD")
cmds = [kill, flr] + ([[old, "7"]] if old else [])
runs_of(cmds, 10, "ok")  # warm the page cache
res = runs_of(cmds, runs, "ok")
v, f = res[0], res[1]
for name, rs in zip(("vqkill", "floor", "old vqkill"), res):
    bad = [s for _, _, s, _ in rs if s != 0]
    if bad: sys.exit("%s failed with status %d" % (name, bad[0]))
mv, mf = statistics.median(r[0] for r in v), statistics.median(r[0] for r in f)
pv, pf = max(r[1] for r in v), max(r[1] for r in f)
cv, cf = statistics.median(r[3] for r in v), statistics.median(r[3] for r in f)
print("load average            %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
print("runs of each            %d (alternating)" % runs)
print("vqkill median wall      %.3f ms   peak memory %.2f MiB" % (mv, pv))
print("floor  median wall      %.3f ms   peak memory %.2f MiB" % (mf, pf))
if old:
    o = res[2]
    mo, po = statistics.median(r[0] for r in o), max(r[1] for r in o)
    print("old    median wall      %.3f ms   peak memory %.2f MiB   (ratio to floor %.2f)" % (mo, po, mo / mf))
    print("new/old wall ratio      %.3f" % (mv / mo))
print("wall-time ratio         %.2f   (target <= 1.5, stretch 1.3)" % (mv / mf))
print("peak-memory ratio       %.2f   (target <= 3)" % (pv / pf))
print("cpu-time medians        %.3f ms / %.3f ms (ratio %.2f; the kernel's clock ticks are coarse)" % (cv, cf, cv / cf if cf else float("nan")))

# The median time to fail, and the old binary's alongside when one is given.
def fail_time(envdir, n):
    cmds = [kill] + ([[old, "7"]] if old else [])
    meds = []
    for name, rs in zip(("vqkill", "old vqkill"), runs_of(cmds, n, envdir)):
        bad = [r[2] for r in rs if r[2] != 255]
        if bad: sys.exit("%s, %s: exited %d, expected 255" % (envdir, name, bad[0]))
        meds.append(statistics.median(r[0] for r in rs))
    return meds[0], (" (old %.3f ms)" % meds[1]) if old else ""
print("fail, no host listening (1 host)   %.3f ms%s   (target <= 6 ms)" % fail_time("none1", 20))
print("fail, no host listening (4 hosts)  %.3f ms%s   (target <= 9 ms)" % fail_time("none4", 20))
print("fail, silent broker (time-out 1 s) %.1f ms%s   (target 1000 +- 50 ms)" % fail_time("silent", 3))
EOF
