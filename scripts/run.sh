#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service on a simulated panel
# against a private redis-server at the service's own endpoints
# ("/tmp/redis.sock", 127.0.0.1:6379).  As root this happens in a private
# mount and network namespace, so a Redis the machine runs is not disturbed.
# Ctrl-C stops the service with SIGTERM, then the server.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

if [ "${TEV2UI_PRIVATE_WORLD:-}" != 1 ]; then
  scripts/setup.sh
  scripts/build.sh
  if [ "$(id -u)" -eq 0 ] && unshare -mn true 2>/dev/null; then
    exec unshare -mn --propagation private env TEV2UI_PRIVATE_WORLD=1 "$0" "$@"
  fi
  if [ -e /tmp/redis.sock ] || (exec 3<>/dev/tcp/127.0.0.1/6379) 2>/dev/null; then
    echo "run.sh: a Redis server already uses /tmp/redis.sock or 127.0.0.1:6379, and without root" >&2
    echo "        no private namespace can be made for the demo. Stop that server or run as root." >&2
    exit 1
  fi
else
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  ip link set lo up 2>/dev/null || true
fi

workdir=$(mktemp -d /tmp/tev2ui-run.XXXXXX)
redis-server --port 6379 --bind 127.0.0.1 --unixsocket /tmp/redis.sock --dir "$workdir" \
  --save "" --appendonly no --daemonize no --loglevel warning &
redis_pid=$!
service_pid=""

stop() {
  trap - INT TERM EXIT
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  kill -TERM "$redis_pid" 2>/dev/null || true
  wait "$redis_pid" 2>/dev/null || true
  rm -rf "$workdir"
}
trap stop INT TERM EXIT

for _ in $(seq 100); do
  redis-cli -s /tmp/redis.sock PING >/dev/null 2>&1 && break
  sleep 0.05
done

cli() { redis-cli -s /tmp/redis.sock "$@" >/dev/null; }
cli HSET device.info serial "TEV2-000A1B80"
cli HSET logger.state usage 42
cli HSET network.state reachability global
cli HSET vpn.config enabled TRUE
cli HSET vpn.state state CONNECTED
cli HSET sdCard.state sdCardPresent FALSE sdCardWritable FALSE

# The service runs in a session of its own: Ctrl-C reaches this script only,
# which then stops the service in order with SIGTERM.
setsid "$top/build/src/service/Tev2UI-sim" -v "$@" &
service_pid=$!
wait "$service_pid" || true
service_pid=""
