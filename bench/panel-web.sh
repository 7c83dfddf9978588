#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the panel page costs and how soon it shows a change of the board:
#
#   - latency: the button of the simulated board is pressed and let go
#     (panel_board_control, a process of its own), and the time until the
#     page in headless Chromium has the change (its window.panelHistory,
#     stamped on arrival) is taken, SAMPLES times each way; the clock is the
#     machine's wall clock on both sides, so each figure includes starting
#     panel_board_control;
#   - cost: CPU time and resident memory of panel_web over a span of real
#     time with no page open, then with one page open.
#
# Tev2UI-sim drives the board, against a redis-server at the service's
# endpoint in a private mount and network namespace (root).
#
#   bench/panel-web.sh [real-seconds] [samples]     (default 20 and 40)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${TEV_BUILD_DIR:-$top/build}
real_seconds=${1:-20}
samples=${2:-40}

. scripts/lib/world.sh
{ [ -x /usr/bin/chromium ] && [ -x /usr/bin/chromedriver ]; } || scripts/setup.sh test
begin_scripted_run panel-web "Tev2UI-sim panel_web panel_board_control" "$@"

cli HSET device.info serial "TEV2-000A1B80"
cli HSET logger.state usage 42 lastPacketAccess "$(absolute_now)"
cli HSET network.config ipRecoveryInterval 15.0 ipRecoveryEnabled FALSE
cli HSET network.state reachability global
cli HSET vpn.config enabled TRUE
cli HSET vpn.state state DISCONNECTED
cli HSET sdCard.state sdCardPresent FALSE sdCardWritable FALSE

TEV2UI_PANEL_BOARD=$board "$build/src/service/Tev2UI-sim" >/dev/null 2>&1 &
service=$!
"$build/tools/panel_web" --port 8080 --board "$board" --database /tmp/redis.sock >"$out/web.log" 2>&1 &
web=$!
trap 'kill $web $service 2>/dev/null; wait $web $service 2>/dev/null; stop_redis; rm -rf "$work"' EXIT
sleep 2

# Nanoseconds on CPU of all threads of a process (the server's workers
# come and go with the browser's connections; a thread that ended is no
# longer counted, so the page's figure is a floor).
cpu_ns() {
  cat /proc/"$1"/task/*/schedstat | awk '{ ns += $1 } END { printf "%d", ns }'
}

# CPU time in ms per second and resident memory, over real_seconds.
cost() {
  local pid=$1 c0 c1
  c0=$(cpu_ns "$pid")
  sleep "$real_seconds"
  c1=$(cpu_ns "$pid")
  awk -v c="$((c1 - c0))" -v t="$real_seconds" -v rss="$(sed -n 's/^VmRSS:[[:space:]]*//p' "/proc/$pid/status")" \
    'BEGIN { printf "%.2f ms CPU a second, resident %s", c / 1e6 / t, rss }'
}

echo "panel_web, no page open:  $(cost $web)"
HOME=$work /usr/bin/python3 bench/panel_web_latency.py "http://127.0.0.1:8080/" "$build/bench/panel_board_control" \
  "$board" "$samples" "$((real_seconds + 8))" &
browser=$!
sleep 6 # the browser up, the page live
echo "panel_web, one page open: $(cost $web)"
wait $browser
