#!/usr/bin/env bash
# The host-name service against the system resolver, inside a private network namespace where a
# dnsmasq on 127.0.0.1:53 answers from a test file and logs every query it receives. Counting the
# queries shows what the caches let through. No query can leave the machine.
set -uo pipefail
build=$1
probe=$build/helpers/nsprobe
if ! unshare --mount --net true 2>/dev/null; then
    echo "SKIPPED: network namespaces are refused here"
    exit 77
fi
havednsmasq=1
if ! command -v dnsmasq >/dev/null 2>&1 && [ ! -x /usr/sbin/dnsmasq ]; then
    havednsmasq=0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '127.0.0.1 localhost\n' > "$tmp/hosts"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' > "$tmp/resolv.conf"
printf 'hosts: files dns\n' > "$tmp/nsswitch.conf"
printf '127.0.0.11 alpha.test\n127.0.0.12 beta.test\n' > "$tmp/dns-hosts"

unshare --mount --net bash -s "$tmp" "$probe" "$havednsmasq" <<'INNER'
set -uo pipefail
tmp=$1 probe=$2 havednsmasq=$3
PATH=$PATH:/usr/sbin
# The resolver's files of this namespace: a private copy of /etc, so that the machine's own
# (perhaps missing) hosts file, resolver and name-service settings play no part.
mkdir "$tmp/etc" && cp -a /etc/. "$tmp/etc/" 2>/dev/null
rm -f "$tmp/etc/hosts" "$tmp/etc/resolv.conf" "$tmp/etc/nsswitch.conf"
cp "$tmp/hosts" "$tmp/resolv.conf" "$tmp/nsswitch.conf" "$tmp/etc/" || exit 1
mount --bind "$tmp/etc" /etc || exit 1
ip link set lo up || exit 1
fail=0
check() {  # name expected actual
    if [ "$2" != "$3" ]; then echo "FAIL: $1: expected <$2>, got <$3>"; fail=1; else echo "ok: $1"; fi
}
queries() { grep -c "query\[A\] $1 " "$tmp/dnsmasq.log" || true; }

dnsmasq --no-daemon --no-resolv --no-hosts --addn-hosts="$tmp/dns-hosts" \
    --listen-address=127.0.0.1 --bind-interfaces --bogus-priv --local=/test/ \
    --ptr-record=13.0.0.127.in-addr.arpa,alpha.test \
    --log-queries --log-facility="$tmp/dnsmasq.log" --user=root --pid-file= &
dpid=$!
for _ in $(seq 50); do
    grep -q "started" "$tmp/dnsmasq.log" 2>/dev/null && break
    sleep 0.1
done

# The system resolver answers from the hosts file alone; the name comes back lower-cased.
out=$("$probe" canon LOCALHOST)
echo "$out"
check "localhost through the system resolver" "canon LOCALHOST -> localhost 127.0.0.1 err=0" "$out"
if [ "$havednsmasq" = 0 ]; then
    [ $fail -ne 0 ] && exit 1
    echo "SKIPPED: dnsmasq is not installed (the rest needs it)"
    exit 77
fi

out=$("$probe" fwd alpha.test fwd ALPHA.test clock 86399 fwd alpha.test fresh alpha.test \
      clock 86399 fwd alpha.test clock 172801 fwd alpha.test)
echo "$out"
check "answer" "fwd alpha.test -> 127.0.0.11 err=0" "$(echo "$out" | head -1)"
check "positive lifetime and fresh lookups" 3 "$(queries alpha.test)"

out=$("$probe" fwd nothere.test clock 19 fwd nothere.test clock 21 fwd nothere.test)
echo "$out"
check "unknown name" "fwd nothere.test -> none err=11001" "$(echo "$out" | head -1)"
check "negative lifetime" 2 "$(queries nothere.test)"

out=$(NS_PTTL=0 NS_NTTL=0 "$probe" fwd beta.test fwd beta.test fwd gone.test fwd gone.test)
echo "$out"
check "no caching with zero lifetimes" "2 2" "$(queries beta.test) $(queries gone.test)"

out=$("$probe" rev 127.0.0.11 rev 127.0.0.13)
echo "$out"
check "reverse name confirmed by its addresses" "rev 127.0.0.11 -> alpha.test err=0" \
    "$(echo "$out" | sed -n 1p)"
check "reverse name whose addresses lack the address" "rev 127.0.0.13 -> none err=-1" \
    "$(echo "$out" | sed -n 2p)"

kill "$dpid"; wait "$dpid" 2>/dev/null

# A server that never answers: the time-out is remembered as 11002 for the negative lifetime.
python3 - "$tmp/sink.count" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
n = 0
while True:
    s.recvfrom(4096)
    n += 1
    open(sys.argv[1], "w").write(str(n))
PY
spid=$!
for _ in $(seq 50); do
    python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(("127.0.0.1",53))' 2>/dev/null || break
    sleep 0.1
done
# The sink counts a query some time after it arrives: a count is read once it has stood still for
# half a second (at most 10 s).
settled_count() {
    local last=-1 now same=0
    for _ in $(seq 100); do
        now=$(cat "$tmp/sink.count" 2>/dev/null || echo 0)
        if [ "$now" = "$last" ]; then
            same=$((same + 1)); [ $same -ge 5 ] && break
        else
            same=0; last=$now
        fi
        sleep 0.1
    done
    echo "$last"
}
out=$("$probe" fwd slow.test)
one=$(settled_count)
out2=$("$probe" fwd slow.test fwd slow.test clock 21 fwd slow.test)
two=$(settled_count)
echo "$out"; echo "$out2"
check "time-out code" "fwd slow.test -> none err=11002" "$out"
check "time-out remembered" "fwd slow.test -> none err=11002" "$(echo "$out2" | sed -n 2p)"
check "queries past the negative lifetime only" "$((one * 3))" "$two"
kill "$spid"; wait "$spid" 2>/dev/null
exit $fail
INNER
