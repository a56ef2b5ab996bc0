# Sourced by launch.sh and idle.sh: a simulator and an agent home under a
# temporary directory, with the simulator's fingerprint approved, the user name
# saved and the password in a keyring on a private session bus, so that the
# agent connects without asking anything. Expects $build (the build directory)
# and must run inside dbus-run-session (the scripts re-run themselves so).
# Sets: work, sim_pid, port, agent_env (an env(1) prefix for the agent).

work=$(mktemp -d /tmp/sentrel-bench-agent-XXXXXX)
(umask 077 && mkdir -p "$work/pdp" "$work/config/Sentrel" "$work/data/Sentrel" "$work/runtime")
printf 'bench:bench-password\n' >"$work/users"
"$build/tools/pdp-sim/sentrel-pdp-sim" --state-dir "$work/pdp" --port 0 --users-file "$work/users" \
  --record "$work/requests.jsonl" >"$work/sim.out" 2>"$work/sim.log" &
sim_pid=$!
cleanup() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^listening on [^ ]*:\([0-9][0-9]*\)$/\1/p' "$work/sim.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the simulator did not start" >&2; cat "$work/sim.log" >&2; exit 1; }
fingerprint=$(sed -n 's/^fingerprint: //p' "$work/sim.out")
cn=$(sed -n 's/^cn: //p' "$work/sim.out")

# Logging as it is by default, server and user name as a user leaves them.
cat >"$work/config/Sentrel/settings.json" <<JSON
{"Server Mode": 1, "Server Address": "127.0.0.1", "Server Port": $port, "DefaultUserName": "bench"}
JSON
cat >"$work/data/Sentrel/Database.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CN2Fingerprint</key><dict><key>$cn</key><string>$fingerprint</string></dict><key>Host2Info</key><dict><key>127.0.0.1</key><dict><key>cn</key><string>$cn</string></dict></dict></dict></plist>
PLIST

export HOME=$work XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime
printf 'bench-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
printf 'bench-password' | secret-tool store --label=NAC label NAC description UserPwd account bench

# Five requests as curl makes them in one process: HTTP/1.0, TLS session reuse.
# Each is a hello; the agent's five differ in content, not in their cost.
cat >"$work/hello.body" <<BODY
(CCCclientRequest
    :RequestHeader (
        :id (1)
        :session_id ()
        :type (NACHello)
        :protocol_version (100)
    )
    :RequestData (
        :ClientIP (127.0.0.1)
        :BatchMode (Start)
        :ClientVersion (1.0)
        :ClientOS (MacOS)
        :isSentrel (3)
    )
)
BODY
for _ in 1 2 3 4 5; do
  printf 'url = "https://%s:%s/_SentrelAgent/ccc"\noutput = "/dev/null"\n' "$cn" "$port"
done >"$work/curl5.cfg"
curl_five=(curl --silent --show-error --fail --http1.0 --cacert "$work/pdp/ca.crt"
  --resolve "$cn:$port:127.0.0.1" -H "Content-Type:" -H "Accept:" -H "User-Agent:"
  --data-binary "@$work/hello.body" --config "$work/curl5.cfg")
