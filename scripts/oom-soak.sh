#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tev2UI-sim running in real time while every Nth allocation of the
# process is refused for 8 s (libfailingallocation.so preloaded), with a
# card inserted and pulled and the button held for an erase meanwhile.
# For each N (7, 61 and 997 unless given) it checks that the service is
# still running after the window, that the panel it drives and the panel it
# publishes ("frontPanel.info") are the normal ones again, and that SIGTERM
# ends it in order with nothing of its test allocator open.  About 20 s
# for each N.  Not part of CI.
#
#   scripts/oom-soak.sh [N...]
#
# Environment: TEV_BUILD_DIR (default build, configured as it is).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${TEV_BUILD_DIR:-$top/build}
. scripts/lib/world.sh

if [ "${TEV2UI_PRIVATE_WORLD:-}" != 1 ]; then
  [ -f "$build/CMakeCache.txt" ] || { echo "oom-soak: $build is not a configured build tree" >&2; exit 2; }
  cmake --build "$build" -j2 --target Tev2UI-sim panel_board_control standin failingallocation >/dev/null
fi
enter_private_world "$@"
periods=("$@")
[ ${#periods[@]} -gt 0 ] || periods=(7 61 997)

work=$(mktemp -d /tmp/oom-soak.XXXXXX)
out="$build/oom-soak"
mkdir -p "$out"
board="$work/board"
service=""
cleanup() {
  [ -n "$service" ] && kill -KILL "$service" 2>/dev/null && wait "$service" 2>/dev/null
  stop_redis
  rm -rf "$work"
}
trap cleanup EXIT
start_redis "$work"
library=$(ls "$build"/tests/support/libfailingallocation.so)

# What the panel shows once the window is over: reachable, no VPN wanted
# (line 0 dark, line 1 steady), 42 % as four segments, the logger idle.
normal_lines="lines 0 1"
normal_segments="segments 0x3c0"
normal_published="button=released buttonHeld=0 ledBar=usage ledBarEdge=FALSE ledBarLit=4 line0=off line1=on panelAnswered=TRUE"
published() {
  redis-cli -s /tmp/redis.sock HGETALL frontPanel.info | paste -d= - - | grep -v '^lastChange=' | sort | paste -sd' '
}

status=0
printf '%-6s %-9s %-8s %-7s %-9s %s\n' every refused running panel published exit
for period in "${periods[@]}"; do
  cli FLUSHALL
  cli HSET device.info serial "TEV2-000A1B80"
  cli HSET network.config ipRecoveryInterval 1.0 ipRecoveryEnabled TRUE
  cli HSET network.state reachability global
  cli HSET vpn.config enabled FALSE
  cli HSET logger.state usage 42 lastPacketAccess 0.0
  cli HSET sdCard.state sdCardPresent FALSE sdCardWritable FALSE
  log="$out/service-every-$period.log"
  rm -f "$board"
  PATH="$build/tests/standin/bin:$PATH" STANDIN_LOG="$work/helpers.log" STANDIN_SLEEP_MS=2000 \
  TEV2UI_PANEL_BOARD="$board" LD_PRELOAD="$library" TEV_FAIL_ALLOC_MODE=every TEV_FAIL_ALLOC_NTH="$period" \
  TEV_FAIL_ALLOC_DELAY=2 TEV_FAIL_ALLOC_DURATION=8 TEV_FAIL_ALLOC_REPORT=1 \
    "$build/src/service/Tev2UI-sim" -v 2>"$log" &
  service=$!
  # In the window (2 s to 10 s): a card in and out, the button held 6.5 s.
  sleep 3
  cli HSET sdCard.state sdCardPresent TRUE sdCardWritable TRUE
  control press
  sleep 3
  cli HSET sdCard.state sdCardPresent FALSE
  sleep 3.5
  control release
  sleep 4.5 # the window is over; a few ticks with memory to spare
  running=no panel=no shown=no code=-
  if kill -0 "$service" 2>/dev/null; then
    running=yes
    sleep 1.5 # the erase's stand-in and the next publication
    show=$("$build/bench/panel_board_control" "$board" show)
    [[ "$show" == "$normal_lines $normal_segments "* ]] && panel=yes
    [ "$(published)" = "$normal_published" ] && shown=yes
    kill -TERM "$service"
  fi
  code=0
  wait "$service" || code=$?
  service=""
  refused=$(sed -n 's/^FailingAllocation: pid [0-9]*: [0-9]* requests counted, \([0-9]*\) refused$/\1/p' "$log")
  printf '%-6s %-9s %-8s %-7s %-9s %s\n' "$period" "${refused:-?}" "$running" "$panel" "$shown" "$code"
  if [ "$running" != yes ] || [ "$panel" != yes ] || [ "$shown" != yes ] || [ "$code" != 0 ] ||
     grep -q 'OBTestAllocator:' "$log"; then
    status=1
    echo "  see $log" >&2
    [ "$panel" = yes ] || echo "  panel: ${show:-none}" >&2
    [ "$shown" = yes ] || echo "  published: $(published)" >&2
  fi
done
[ "$status" -eq 0 ] && echo "oom-soak: ran through every window, the panel normal after each" ||
  echo "oom-soak: NOT survived (see above)"
exit "$status"
