#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What tevfleet costs and how fast its state arrives, against a private
# redis-server (a socket in a temporary folder) and a private mosquitto
# (plain TCP on a free port of 127.0.0.1); no root needed:
#
#   - latency: from the service's write of "frontPanel.info" and its
#     announcement on "fleet.changed" (one script, as the service sends
#     them back to back) to the state message at a subscriber (mosquitto_sub's
#     receive time, %U), for N changes 20 ms apart: median, 99th percentile
#     and the largest;
#   - memory of the idle client (/proc/<pid>/smaps_rollup: resident,
#     private);
#   - wake-ups while nothing changes: its voluntary context switches over
#     IDLE seconds, then its poll calls (strace -c) over IDLE seconds more,
#     with a keep-alive of KEEPALIVE seconds.
#
#   bench/tevfleet.sh [N]            (default 200)
#
# Environment: TEV_BUILD_DIR (default build), IDLE (default 60),
# KEEPALIVE (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TEV_BUILD_DIR:-$(pwd)/build}
changes=${1:-200}
idle=${IDLE:-60}
keepalive=${KEEPALIVE:-10}
work=$(mktemp -d "${TMPDIR:-/tmp}/tevfleet-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
redis-server --port 0 --unixsocket "$work/redis.sock" --save '' --appendonly no --dir "$work" \
  >"$work/redis.log" 2>&1 & pids+=($!)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 & pids+=($!)
for _ in $(seq 100); do
  redis-cli -s "$work/redis.sock" PING >/dev/null 2>&1 && mosquitto_pub -p "$port" -t ping -m 1 2>/dev/null && break
  sleep 0.05
done
cli() { redis-cli -s "$work/redis.sock" "$@" >/dev/null; }
cli HSET fleet.config enabled TRUE broker 127.0.0.1 port "$port" keepalive "$keepalive"
cli HSET device.info serial TEV2-000A1B80
cli HSET frontPanel.info line0 on line1 blinking ledBar usage ledBarLit 4 lastChange 0

stdbuf -oL mosquitto_sub -p "$port" -t 'tev/+/state' -F '%U %p' >"$work/states" 2>&1 & pids+=($!)
sleep 0.3
"$build/src/fleet/tevfleet" --plain-tcp --database "$work/redis.sock" 2>"$work/tevfleet.log" & fleet=$!
pids+=("$fleet")
for _ in $(seq 100); do [ -s "$work/states" ] && break; sleep 0.05; done

# The write's moment is the server's clock (the same machine's), taken in
# the script that writes and announces.
announce="local t = redis.call('TIME')
redis.call('HSET', 'frontPanel.info', 'lastChange', t[1] .. '.' .. string.format('%06d', tonumber(t[2])))
redis.call('PUBLISH', 'fleet.changed', 'frontPanel.info')"
for _ in $(seq "$changes"); do
  cli EVAL "$announce" 0
  sleep 0.02
done
sleep 1
# Each state: received at %U, written at its "lastChange".
sed -n 's/^\([0-9.]*\) .*"lastChange":"\([0-9.]*\)".*/\1 \2/p' "$work/states" |
  awk '$2 > 0 { print ($1 - $2) * 1000 }' | sort -n >"$work/latencies"
awk -v n="$(wc -l <"$work/latencies")" -v want="$changes" '
  { v[NR] = $1 }
  END { if (n == 0) { print "no state arrived"; exit 1 }
        printf "state latency over %d of %d changes: median %.2f ms, 99th percentile %.2f ms, largest %.2f ms\n",
               n, want, v[int((n + 1) / 2)], v[int(n * 0.99 + 0.999)], v[n] }' "$work/latencies"

# Idle: nothing changes; only the keep-alive wakes it.
# First the context switches alone (strace's stops would add to them),
# then, over as long again, the poll calls that return.
before=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$fleet/status")
sleep "$idle"
after=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$fleet/status")
if command -v strace >/dev/null; then
  timeout "$idle" strace -c -f -p "$fleet" -o "$work/strace" 2>/dev/null || true
fi
polls=$(awk '$NF == "poll" { print $4 }' "$work/strace" 2>/dev/null || true)
echo "idle ${idle} s, keep-alive ${keepalive} s: $((after - before)) voluntary context switches, then ${polls:-0} poll calls"
awk '/^Rss:/ { rss = $2 } /^Private_Clean:/ { pc = $2 } /^Private_Dirty:/ { pd = $2 }
     END { printf "memory: resident %d KiB, private %d KiB (dirty %d KiB)\n", rss, pc + pd, pd }' \
  "/proc/$fleet/smaps_rollup"
