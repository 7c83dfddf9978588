#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One simulated device of the fleet tests, as root in a mount namespace of
# its own (unshare -m), so that its redis-server takes the service's fixed
# endpoint "/tmp/redis.sock" in a /tmp of its own: its own database,
# Tev2UI-sim on a simulated board, and tevfleet with the device's
# certificates, all at the device's real endpoints.
#
#   unshare -m --propagation private fleet_device.sh BUILD_DIR SOURCE_DIR DIR SERIAL KEEPALIVE
#
# DIR (under /tmp, kept visible) holds the device's files: its tls/ (ca.crt,
# device.crt, device.key), and what this script writes: pids (a line
# "NAME PID" per process), *.log.  A process started later in the device
# (nsenter -m -t PID) sees the same /tmp.  Runs until its processes are
# killed; SIGTERM ends them in order.
set -euo pipefail
build=$1 source_dir=$2 dir=$3 serial=$4 keepalive=$5

. "$source_dir/scripts/lib/world.sh"
private_world_inside "$dir"

cli() { redis-cli -s /tmp/redis.sock "$@" >/dev/null; }
redis-server --port 0 --unixsocket /tmp/redis.sock --unixsocketperm 700 --dir "$dir" --save "" --appendonly no \
  --daemonize no --loglevel warning >"$dir/redis.log" 2>&1 &
echo "redis $!" >"$dir/pids"
wait_until 10 redis-cli -s /tmp/redis.sock PING >/dev/null 2>&1

cli HSET device.info serial "$serial"
cli HSET network.config ipRecoveryEnabled FALSE ipRecoveryInterval 60.0
cli HSET network.state reachability global
cli HSET vpn.config enabled TRUE
cli HSET vpn.state state CONNECTED
cli HSET logger.state usage 42
cli HSET sdCard.state sdCardPresent FALSE sdCardWritable FALSE
cli HSET fleet.config enabled TRUE broker localhost port 8883 keepalive "$keepalive"

start_service() {
  TEV2UI_PANEL_BOARD=$dir/board "$build/src/service/Tev2UI-sim" >>"$dir/service.log" 2>&1 </dev/null &
  echo "service $!" >>"$dir/pids"
}
start_service
"$build/src/fleet/tevfleet" -v --tls-dir "$dir/tls" --retry-window 1 >>"$dir/tevfleet.log" 2>&1 </dev/null &
echo "tevfleet $!" >>"$dir/pids"

# SIGTERM: every process of the device, the service first; SIGUSR1: the
# service stopped in order and started again (its stop and start events).
pids() { awk -v name="$1" '$1 == name { pid = $2 } END { print pid }' "$dir/pids"; }
stop() {
  local name pid
  for name in service tevfleet redis sleep; do
    pid=$(pids "$name")
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  exit 0
}
restart_service() {
  local pid
  pid=$(pids service)
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  start_service
  echo restarted >>"$dir/restarts"
}
trap stop TERM INT
trap restart_service USR1
echo ready >"$dir/ready"
while :; do
  sleep 1000 &
  echo "sleep $!" >>"$dir/pids"
  wait $! || true
done
