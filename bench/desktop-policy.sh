#!/usr/bin/env bash
# A desktop policy of 10,000 rules loaded by sentrel-tunnel-helper, in a network
# namespace of its own: how long from the policy's arrival to "in force" (parse,
# build, one nftables transaction), and how long a configuration update sent
# right behind it takes to be answered while the load runs, next to the same
# update with no load under way.
#   bench/desktop-policy.sh BUILD_DIR [RULES]
set -euo pipefail
build=${1:?usage: bench/desktop-policy.sh BUILD_DIR [RULES]}
rules=${2:-10000}
# As root without a user namespace: libnftables raises its netlink socket's
# send buffer for a large transaction with SO_SNDBUFFORCE, which needs
# CAP_NET_ADMIN of the first user namespace (as the installed helper has it).
if [ -z "${SENTREL_BENCH_NETNS:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "desktop-policy: skipped, needs root (a network namespace and a large nftables transaction)"
    exit 0
  fi
  exec env SENTREL_BENCH_NETNS=1 unshare -n "$0" "$@"
fi
helper=$build/tools/tunnel/helper/sentrel-tunnel-helper
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/system_bus_socket
ip link set lo up

now() { date +%s.%N; }
framed() { printf '0x%08x\n' "$(stat -c %s "$1")"; cat "$1"; }
# Waits until the helper's error output holds the text N times; prints the time.
wait_for() {
  while [ "$(grep -c -- "$1" "$work/err" || true)" -lt "$2" ]; do
    if grep -q -- "refused" "$work/err"; then cat "$work/err" >&2; exit 1; fi
    sleep 0.005
  done
  now
}
config() {
  printf 'lifetime=0x5f5e1000\npeer=0xc0000201\nlocal-addr=0x0a000002\nudpport=4500\nauth-alg=SHA1\n'
  printf 'crypt-alg=AES-256\nenc-spi=0x00000001\nenc-authkey=00ff\nenc-enckey=a1b2\ndec-spi=0x00000002\n'
  printf 'dec-authkey=1122\ndec-enckey=3344\nnet-conf=true\nom-addr=10.77.0.%s\nom-addr-mask=255.255.0.0\n' "$1"
  printf 'dns-search=\ndns-primary=0.0.0.0\ndns-secondary=0.0.0.0\ndns-optional=0.0.0.0\nroutes=-net 10.9.0.0 netmask 255.255.0.0\n'
}

python3 - "$rules" > "$work/policy" <<'PY'
import random, sys
random.seed(7)
n = int(sys.argv[1])
print("policy id=bench control-port=443")
anywhere = "0.0.0.0-255.255.255.255"
for i in range(n):
    a, b, c = random.randrange(1, 223), random.randrange(256), random.randrange(256)
    kind = i % 20
    direction = "in" if i % 4 == 0 else "out"
    action = ("block", "accept", "encrypt")[i % 3]
    track = "log" if i % 5 == 0 else "none"
    port = 1 + i % 65000
    if kind < 14:      # one host, one service
        peer, services = f"{a}.{b}.{c}.{1 + i % 254}", f"tcp/{port}"
    elif kind < 17:    # a network, TCP and UDP
        peer, services = f"{a}.{b}.{c}.0-{a}.{b}.{c}.255", f"tcp/{port},udp/1000-2000/53"
    elif kind < 19:    # three hosts: a chain of their own
        peer = ",".join(f"{a}.{b}.{c}.{h}" for h in (1, 5, 9))
        services = f"tcp/{port},icmp/8"
    else:              # everything but two services, outside a network
        peer, services = f"!{a}.{b}.0.0-{a}.{b}.255.255", f"!tcp/22,udp/53"
    print(f"rule {direction} {action} {track} local={anywhere} peer={peer} services={services} name=:rule{i}")
PY

mkfifo "$work/config" "$work/policies"
"$helper" --ifname sbench0 --policy-file "$work/policies" < "$work/config" 2> "$work/err" &
pid=$!
exec 3> "$work/config" 4> "$work/policies"
config 1 > "$work/c1"; config 2 > "$work/c2"; config 3 > "$work/c3"
framed "$work/c1" >&3
wait_for "sbench0 is up" 1 > /dev/null

# The update alone.
t0=$(now); framed "$work/c2" >&3; t1=$(wait_for "sbench0 updated" 1)
alone=$(echo "($t1 - $t0) * 1000" | bc)

# The policy, then an update right behind it.
t0=$(now); framed "$work/policy" >&4; t1=$(now); framed "$work/c3" >&3
t2=$(wait_for "sbench0 updated" 2)
t3=$(wait_for "in force in table" 1)
sent=$(echo "($t1 - $t0) * 1000" | bc)
during=$(echo "($t2 - $t1) * 1000" | bc)
load=$(echo "($t3 - $t0) * 1000" | bc)
lines=$(nft list table inet sentrel-sbench0 | wc -l)
chains=$(nft list table inet sentrel-sbench0 | grep -c '^	chain ')

printf 'policy of %s rules: %s bytes; in force after %.0f ms (%s lines, %s chains in the table)\n' \
  "$rules" "$(stat -c %s "$work/policy")" "$load" "$lines" "$chains"
printf '  read and checked by the helper (until the whole text was taken): %.0f ms\n' "$sent"
printf 'configuration update: %.1f ms with no load under way, %.1f ms while the policy loads\n' "$alone" "$during"
exec 3>&- 4>&-
wait "$pid"
