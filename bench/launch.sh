#!/usr/bin/env bash
# Launch to connected: `sentrel --terminal` with an approved fingerprint and a
# saved password, from exec until it prints "Status: Connected", against its
# floor: the protocol's five exchanges made by curl in one process plus the start
# of an empty Qt program with a status icon. Runs hyperfine and prints the ratio.
#
#   bench/launch.sh [BUILD_DIR]     (default build-bench; RUNS=N hyperfine runs)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-bench}")
if [ -z "${SENTREL_BENCH_BUS:-}" ]; then
  SENTREL_BENCH_BUS=1 exec dbus-run-session -- "$0" "$build"
fi
source bench/agent-env.sh
export QT_QPA_PLATFORM=offscreen
runs=${RUNS:-20}
quoted_curl=$(printf '%q ' "${curl_five[@]}")
json=$work/launch.json
hyperfine --style basic --warmup 2 --runs "$runs" --export-json "$json" \
  -n agent "$build/bench/sentrel-bench-launch 'Status: Connected' $build/src/sentrel --terminal" \
  -n floor "$quoted_curl && $build/bench/sentrel-bench-emptyqt" \
  -n curl-five "$quoted_curl" \
  -n empty-qt "$build/bench/sentrel-bench-emptyqt"
python3 - "$json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
agent, floor = r["agent"]["median"], r["floor"]["median"]
print(f"\nlaunch to connected, medians: agent {agent*1000:.0f} ms, floor {floor*1000:.0f} ms "
      f"(curl five {r['curl-five']['median']*1000:.0f} ms + empty Qt {r['empty-qt']['median']*1000:.0f} ms)")
print(f"agent / floor: {agent/floor:.2f}x (target at most 1.2x)")
PY
