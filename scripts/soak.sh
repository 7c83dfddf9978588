#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A long run of Tev2UI-sim in real time against a busy database: values
# change every 100 ms, the button is held for an erase or a reset, SD cards
# go in and out.  Every 30 s it samples the service's resident memory, its
# open descriptors and the open allocations of its test allocator; at the
# end it prints the samples and whether they stayed flat.  Not part of CI.
#
#   scripts/soak.sh [minutes]        (default 30)
#
# Environment: TEV_BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${TEV_BUILD_DIR:-$top/build}
minutes=${1:-30}
. scripts/lib/world.sh

begin_scripted_run soak "Tev2UI-sim panel_board_control standin" "$@"
report="$work/allocations"
service=""
feeder=""
feeder_cli=""
cleanup() {
  [ -n "$feeder" ] && kill "$feeder" 2>/dev/null
  [ -n "$feeder_cli" ] && kill "$feeder_cli" 2>/dev/null
  [ -n "$service" ] && kill -TERM "$service" 2>/dev/null && wait "$service" 2>/dev/null
  stop_redis
  rm -rf "$work"
}
trap cleanup EXIT

cli HSET device.info serial "TEV2-000A1B80"
cli HSET network.config ipRecoveryInterval 1.0 ipRecoveryEnabled TRUE
cli HSET vpn.config enabled TRUE
cli HSET sdCard.state sdCardPresent FALSE sdCardWritable FALSE

PATH="$build/tests/standin/bin:$PATH" STANDIN_LOG="$work/helpers.log" STANDIN_SLEEP_MS=2000 \
TEV2UI_PANEL_BOARD="$board" TEV2UI_ALLOCATION_REPORT="$report" \
  "$build/src/service/Tev2UI-sim" -v 2>"$out/service.log" &
service=$!

# The database side: one redis-cli fed a change every 100 ms through a fifo.
feed() {
  local i=0 levels=(none local home global)
  while :; do
    i=$((i + 1))
    echo "HSET logger.state usage $((i % 101)) lastPacketAccess $(absolute_now)"
    echo "HSET network.state reachability ${levels[$((i / 7 % 4))]}"
    echo "HSET vpn.state state $([ $((i / 13 % 2)) = 0 ] && echo CONNECTED || echo DISCONNECTED)"
    sleep 0.1
  done
}
mkfifo "$work/feed"
redis-cli -s /tmp/redis.sock <"$work/feed" >/dev/null &
feeder_cli=$!
feed >"$work/feed" &
feeder=$!

echo "soak: ${minutes} min; samples every 30 s in $out/samples"
echo "second rss_kB fds open_allocations" >"$out/samples"
start=$(date +%s)
end=$((start + minutes * 60))
next_sample=$start
step=0
while [ "$(date +%s)" -lt "$end" ]; do
  kill -0 $service 2>/dev/null || { echo "soak: the service ended early"; exit 1; }
  now=$(date +%s)
  if [ "$now" -ge "$next_sample" ]; then
    echo "$((now - start)) $(process_figures $service "$report")" >>"$out/samples"
    next_sample=$((next_sample + 30))
  fi
  step=$((step + 1))
  case $((step % 6)) in
    1) cli HSET sdCard.state sdCardPresent TRUE sdCardWritable $([ $((step % 12)) = 1 ] && echo TRUE || echo FALSE)
       sleep 5 ;;
    2) cli HSET sdCard.state sdCardPresent FALSE; sleep 3 ;;
    3) control press; sleep 6.5; control release; sleep 2 ;;    # erase
    4) control press; sleep 11.5; control release; sleep 2 ;;   # reset
    *) sleep 3 ;;
  esac
done
echo "$(( $(date +%s) - start )) $(process_figures $service "$report")" >>"$out/samples"
kill -TERM $service
status=0
wait $service || status=$?
service=""

column -t "$out/samples"
echo "helper and tool starts: $(wc -l <"$work/helpers.log" 2>/dev/null || echo 0)"
echo "service exit status: $status"
grep -q 'OBTestAllocator:' "$out/service.log" && { echo "open allocations at exit:"; grep -A10 'OBTestAllocator:' "$out/service.log"; status=1; }
# Flat: after the first two samples (start-up), descriptors and open
# allocations never exceed what they were then, and memory grows by less than 64 kB.
awk 'NR == 4 { rss = maxrss = $2; fds = maxfds = $3; open = maxopen = $4 }
     NR > 4 { if ($2 > maxrss) maxrss = $2; if ($3 > maxfds) maxfds = $3; if ($4 > maxopen) maxopen = $4 }
     END { printf "after warm-up: rss %d -> max %d kB, fds %d -> max %d, open allocations %s -> max %s\n", rss, maxrss, fds, maxfds, open, maxopen
           if (maxrss > rss + 64 || maxfds > fds || maxopen > open + 0) exit 1 }' "$out/samples" || status=1
[ "$status" -eq 0 ] && echo "soak: flat" || { echo "soak: NOT flat or not clean"; exit 1; }
