#!/usr/bin/env bash
# Tunnel throughput, CPU and latency, side by side in one run: two network
# namespaces joined by a veth pair, and iperf3 (TCP) and ping through
#   (a) the veth pair itself (the limit),
#   (b) wireguard-go, user-space WireGuard over TUN (the user-space anchor),
#   (c) sentrel-tunnel with its helper, AES-GCM-256, the simulator's gateway
#       (--gw-tun) on the far end,
#   (d) the same with AES-256/SHA1.
# CPU is the user and system time of the processes of each case (both tunnel
# ends and both iperf3 ends), per gigabyte carried. Latency is ping's average
# round trip at idle, and what each tunnel adds to the veth pair's.
# Prints the ratios against wireguard-go at the end. Needs root.
#
#   bench/tunnel.sh [BUILD_DIR]     (default build-bench)
#   TUNNEL_SECONDS=10 (iperf3 run), TUNNEL_PINGS=100
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-bench}")
seconds=${TUNNEL_SECONDS:-10}
pings=${TUNNEL_PINGS:-100}
[ "$(id -u)" = 0 ] || { echo "tunnel.sh: needs root (network namespaces)" >&2; exit 2; }
for p in iperf3 wireguard-go wg ping; do
  command -v "$p" >/dev/null || { echo "tunnel.sh: $p is missing (scripts/bootstrap installs it)" >&2; exit 2; }
done

tag=sb$$
a=$tag-a
b=$tag-b
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do { kill "$p" && wait "$p"; } 2>/dev/null || true; done
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$a"
ip netns add "$b"
ip -n "$a" link set lo up
ip -n "$b" link set lo up
ip link add "$tag-va" netns "$a" type veth peer name "$tag-vb" netns "$b"
ip -n "$a" addr add 192.168.90.1/24 dev "$tag-va"
ip -n "$b" addr add 192.168.90.2/24 dev "$tag-vb"
ip -n "$a" link set "$tag-va" up
ip -n "$b" link set "$tag-vb" up
# The servers behind the simulator's gateway: an address of the far namespace.
ip -n "$b" addr add 10.60.0.1/32 dev lo

# CPU seconds (user + system, all threads) of the processes named, from /proc.
cpu_of() {
  local total=0 p t
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    t=$(awk '{print $14 + $15}' "/proc/$p/stat")
    total=$((total + t))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

# measure NAME DESTINATION PID... : iperf3 through DESTINATION and ping, with the
# CPU of the given processes (tunnel ends) and of both iperf3 ends.
results=()
measure() {
  local name=$1 dst=$2
  shift 2
  ip netns exec "$b" iperf3 -s -1 -B "$dst" >/dev/null 2>&1 &
  local server=$!
  sleep 0.5
  local before
  before=$(cpu_of "$@" "$server")
  ip netns exec "$a" iperf3 -c "$dst" -t "$seconds" -J >"$work/$name.json" &
  local client=$!
  # The client's CPU is read from its own report; the server's from /proc while it lives.
  local serverBefore
  serverBefore=$(cpu_of "$server")
  wait "$client"
  local after
  after=$(cpu_of "$@" "$server")
  wait "$server" 2>/dev/null || true
  python3 - "$work/$name.json" "$name" "$before" "$after" "$hz" >>"$work/rows" <<'PY'
import json, sys
path, name, before, after, hz = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
r = json.load(open(path))
end = r["end"]
bits = end["sum_received"]["bits_per_second"]
gigabytes = end["sum_received"]["bytes"] / 1e9
client_cpu = end["cpu_utilization_percent"]["host_total"] / 100 * end["sum_sent"]["seconds"]
cpu = (after - before) / hz + client_cpu
print(name, "%.1f" % (bits / 1e6), "%.3f" % (cpu / gigabytes), "%d" % end["sum_sent"].get("retransmits", 0))
PY
  local rtt
  rtt=$(ip netns exec "$a" ping -q -c "$pings" -i 0.02 "$dst" | sed -n 's|.* = [0-9.]*/\([0-9.]*\)/.*|\1|p')
  echo "$rtt" >"$work/$name.rtt"
  echo "  $name done ($(tail -1 "$work/rows"), rtt $rtt ms)"
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"

# (a) The veth pair.
measure veth 192.168.90.2

# (b) wireguard-go at both ends.
export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
umask 077
wg genkey >"$work/a.key"
wg genkey >"$work/b.key"
ip netns exec "$a" wireguard-go -f wga >"$work/wga.log" 2>&1 &
wga=$!
pids+=("$wga")
ip netns exec "$b" wireguard-go -f wgb >"$work/wgb.log" 2>&1 &
wgb=$!
pids+=("$wgb")
sleep 1
ip netns exec "$a" wg set wga listen-port 51820 private-key "$work/a.key" \
  peer "$(wg pubkey <"$work/b.key")" endpoint 192.168.90.2:51820 allowed-ips 10.9.0.2/32
ip netns exec "$b" wg set wgb listen-port 51820 private-key "$work/b.key" \
  peer "$(wg pubkey <"$work/a.key")" endpoint 192.168.90.1:51820 allowed-ips 10.9.0.1/32
ip -n "$a" addr add 10.9.0.1/24 dev wga
ip -n "$b" addr add 10.9.0.2/24 dev wgb
ip -n "$a" link set wga up
ip -n "$b" link set wgb up
ip netns exec "$a" ping -q -c 3 -i 0.2 10.9.0.2 >/dev/null
measure wireguard-go 10.9.0.2 "$wga" "$wgb"
kill "$wga" "$wgb"
wait "$wga" "$wgb" 2>/dev/null || true

# (c), (d) sentrel-tunnel against the simulator's gateway.
printf '10.60.0.0 10.60.0.255\n' >"$work/ranges"
printf 'correct horse\n' >"$work/password"
sentrel() {
  local name=$1 encalg=$2 authalg=$3
  mkdir -p "$work/$name"
  ip netns exec "$b" "$build/tools/pdp-sim/sentrel-pdp-sim" --state-dir "$work/$name" --listen 192.168.90.2 \
    --port 4443 --user "alice:correct horse" --gw-ranges "$work/ranges" --gw-tun gwtun \
    --gw-office-network 10.200.0.0/24 --gw-encalg "$encalg" --gw-authalg "$authalg" \
    >"$work/$name/sim.out" 2>"$work/$name/sim.err" &
  local sim=$!
  pids+=("$sim")
  for _ in $(seq 100); do grep -q '^listening' "$work/$name/sim.out" && break; sleep 0.1; done
  ip netns exec "$a" "$build/tools/tunnel/sentrel-tunnel" connect --host 192.168.90.2 --port 4443 \
    --fingerprint "$(sed -n 's/^fingerprint: //p' "$work/$name/sim.out")" \
    --cn "$(sed -n 's/^cn: //p' "$work/$name/sim.out")" --user alice --password-file "$work/password" \
    --helper "$build/tools/tunnel/helper/sentrel-tunnel-helper" --helper-arg --ifname --helper-arg stun0 \
    >"$work/$name/client.out" 2>"$work/$name/client.err" &
  local client=$!
  pids+=("$client")
  for _ in $(seq 100); do grep -qs "carries ESP" "$work/$name/client.err" && break; sleep 0.1; done
  local helper
  helper=$(pgrep -P "$client")
  ip netns exec "$a" ping -q -c 3 -i 0.2 10.60.0.1 >/dev/null
  measure "$name" 10.60.0.1 "$helper" "$sim"
  kill "$client"
  wait "$client" 2>/dev/null || true
  kill "$sim"
  wait "$sim" 2>/dev/null || true
}
sentrel sentrel-gcm256 AES-GCM-256 SHA1
sentrel sentrel-aes256-sha1 AES-256 SHA1

echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-22s %12s %14s %10s %9s\n' case Mbit/s "CPU s per GB" "rtt ms" retrans
while read -r name mbit cpu retrans; do
  printf '%-22s %12s %14s %10s %9s\n' "$name" "$mbit" "$cpu" "$(cat "$work/$name.rtt")" "$retrans"
done <"$work/rows"
python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
rows = {l.split()[0]: l.split()[1:] for l in open(work + "/rows")}
rtt = {n: float(open("%s/%s.rtt" % (work, n)).read()) for n in rows}
wg, veth = rows["wireguard-go"], rows["veth"]
print()
for name in ("sentrel-gcm256", "sentrel-aes256-sha1"):
    r = rows[name]
    added = (rtt[name] - rtt["veth"]) / max(rtt["wireguard-go"] - rtt["veth"], 1e-6)
    print("%s vs wireguard-go: throughput %.2fx, CPU per GB %.2fx, added idle latency %.2fx" %
          (name, float(r[0]) / float(wg[0]), float(r[1]) / float(wg[1]), added))
PY
