#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How smoothly the fleet page draws a large fleet: fleet_web on a broker
# of its own (mosquitto, plain TCP), the fake fleet of tests/fleet with
# DEVICES devices of which CHANGES a second change their panel, and the
# page in headless Chromium, whose frame times (the intervals between
# animation frames) are taken over SECONDS of changes, with the time the
# page spent drawing each batch.  Not a test: it prints the figures
# (docs/fleet.md, "fleet_web").
#
#   bench/fleet-page.sh [devices] [changes-per-second] [seconds]   (1000 200 20)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${TEV_BUILD_DIR:-$top/build}
devices=${1:-1000}
changes=${2:-200}
seconds=${3:-20}
for program in /usr/bin/chromium /usr/bin/chromedriver /usr/sbin/mosquitto "$build/tools/fleet_web"; do
  [ -x "$program" ] || { echo "bench/fleet-page.sh: $program is missing (scripts/setup.sh, then a build)" >&2; exit 1; }
done
. scripts/lib/world.sh
enter_private_network "$@"

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
work=$(mktemp -d /tmp/tev2ui-fleet-page.XXXXXX)
pids=()
finish() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT

broker_port=$(free_port)
port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 100000\n' \
  "$broker_port" >"$work/broker.conf"
/usr/sbin/mosquitto -c "$work/broker.conf" >"$work/broker.log" 2>&1 &
pids+=($!)
"$build/tools/fleet_web" --plain --broker 127.0.0.1 --broker-port "$broker_port" --port "$port" \
  --client-id fleet-web-bench >"$work/web.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'serving http' "$work/web.log" && break; sleep 0.05; done
HOME=$work /usr/bin/python3 bench/fleet_page_frames.py "http://127.0.0.1:$port/" "$broker_port" \
  "$devices" "$changes" "$seconds" || { cat "$work/web.log" "$work/broker.log" >&2; exit 1; }
