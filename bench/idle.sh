#!/usr/bin/env bash
# Idle cost: the connected agent, the terminal front end and the tray agent, side
# by side with an empty Qt program with a status icon, over the same period (60
# seconds unless IDLE_SECONDS says otherwise). The tray agent runs on a private X
# display with a tray (Xvfb and trayer) next to the empty program on the same
# display; the terminal agent runs on Qt's offscreen platform next to the empty
# program on that platform. Prints RSS at the end, CPU seconds and context
# switches (all threads) per idle minute. IDLE_SMAPS=1 also lists the largest
# resident mappings of each.
#
#   bench/idle.sh [BUILD_DIR]     (default build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-bench}")
if [ -z "${SENTREL_BENCH_BUS:-}" ]; then
  SENTREL_BENCH_BUS=1 exec dbus-run-session -- "$0" "$build"
fi
source bench/agent-env.sh
seconds=${IDLE_SECONDS:-60}

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
sleep 1
DISPLAY=$display trayer --edge top --align right --widthtype request >/dev/null 2>&1 &
trayer_pid=$!
sleep 1
pids=()
stop_all() {
  for p in "${pids[@]}" "$trayer_pid" "$xvfb_pid"; do
    { kill -9 "$p" && wait "$p"; } 2>/dev/null || true
  done
  cleanup
}
trap stop_all EXIT

# The terminal agent's input is a pipe that stays open: closed input would end it.
tail -f /dev/null | QT_QPA_PLATFORM=offscreen "$build/src/sentrel" --terminal >"$work/terminal.out" 2>&1 &
terminal_pid=$!
pids+=("$terminal_pid")
for _ in $(seq 1 300); do grep -q "Status: Connected" "$work/terminal.out" && break; sleep 0.1; done
grep -q "Status: Connected" "$work/terminal.out" || { echo "terminal agent did not connect" >&2; cat "$work/terminal.out" >&2; exit 1; }

sessions_before=$(grep -c NACSessionConfig "$work/requests.jsonl" || true)
DISPLAY=$display QT_QPA_PLATFORM=xcb "$build/src/sentrel" >"$work/tray.out" 2>&1 &
tray_pid=$!
pids+=("$tray_pid")
for _ in $(seq 1 300); do
  [ "$(grep -c NACSessionConfig "$work/requests.jsonl" || true)" -gt "$sessions_before" ] && break
  sleep 0.1
done
[ "$(grep -c NACSessionConfig "$work/requests.jsonl" || true)" -gt "$sessions_before" ] || { echo "tray agent did not connect" >&2; cat "$work/tray.out" >&2; exit 1; }

DISPLAY=$display QT_QPA_PLATFORM=xcb "$build/bench/sentrel-bench-emptyqt" $((seconds + 60)) >/dev/null 2>&1 &
empty_tray_pid=$!
QT_QPA_PLATFORM=offscreen "$build/bench/sentrel-bench-emptyqt" $((seconds + 60)) >/dev/null 2>&1 &
empty_offscreen_pid=$!
pids+=("$empty_tray_pid" "$empty_offscreen_pid")
sleep 2

# CPU seconds (user and system) and context switches of all threads of a process.
figures() {
  local pid=$1 ticks switches=0 t
  ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  for t in /proc/"$pid"/task/*/status; do
    switches=$((switches + $(awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print s}' "$t")))
  done
  echo "$ticks $switches"
}
declare -A start
for name in terminal empty_offscreen tray empty_tray; do
  pid_var=${name}_pid
  start[$name]=$(figures "${!pid_var}")
done
sleep "$seconds"
if [ -n "${IDLE_SMAPS:-}" ]; then
  for name in terminal empty_offscreen tray empty_tray; do
    pid_var=${name}_pid
    echo "== $name: largest resident mappings (kB)"
    awk '/^[0-9a-f]+-[0-9a-f]+ / {file = $6 == "" ? "[anon]" : $6} /^Rss:/ {rss[file] += $2}
      END {for (f in rss) print rss[f], f}' "/proc/${!pid_var}/smaps" | sort -rn | head -25
  done
fi
hz=$(getconf CLK_TCK)
printf '\nidle %s s              RSS MB   CPU s/min   switches/min\n' "$seconds"
declare -A rss
for name in terminal empty_offscreen tray empty_tray; do
  pid_var=${name}_pid
  pid=${!pid_var}
  read -r t0 s0 <<<"${start[$name]}"
  read -r t1 s1 <<<"$(figures "$pid")"
  rss[$name]=$(awk '/^VmRSS/ {print $2 / 1024}' "/proc/$pid/status")
  awk -v n="$name" -v r="${rss[$name]}" -v c="$(((t1 - t0)))" -v s="$((s1 - s0))" -v hz="$hz" -v sec="$seconds" \
    'BEGIN {printf "  %-18s %8.1f %11.3f %14.0f\n", n, r, c / hz * 60 / sec, s * 60 / sec}'
done
awk -v a="${rss[terminal]}" -v e="${rss[empty_offscreen]}" -v b="${rss[tray]}" -v f="${rss[empty_tray]}" 'BEGIN {
  printf "terminal agent / empty Qt program (offscreen), RSS: %.2fx (target at most 1.3x)\n", a / e
  printf "tray agent / empty Qt program (X display with a tray), RSS: %.2fx (target at most 1.3x)\n", b / f }'
