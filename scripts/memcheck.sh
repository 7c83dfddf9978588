#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs Tev2UI-sim under valgrind memcheck through a scripted scenario on a
# clock ten times as fast as real time: SD cards inserted and taken out
# (the transfer tool started and reaped), button holds that ask for an
# erase and a reset, network recovery helpers, reachability and VPN state
# changing.  Fails on any invalid access, any leak, or allocations left
# open in the service's test allocator.
#
#   scripts/memcheck.sh [real-seconds]     (default 40; service time is 10x)
#
# Environment: TEV_BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${TEV_BUILD_DIR:-$top/build}
seconds=${1:-40}
rate=10
. scripts/lib/world.sh

command -v valgrind >/dev/null || scripts/setup.sh test
begin_scripted_run memcheck "Tev2UI-sim panel_board_control standin" "$@"

cli HSET device.info serial "TEV2-000A1B80"
cli HSET logger.state usage 55 lastPacketAccess "$(absolute_now)"
cli HSET network.config ipRecoveryInterval 1.0 ipRecoveryEnabled TRUE
cli HSET network.state reachability local
cli HSET vpn.config enabled TRUE
cli HSET vpn.state state CONNECTED
cli HSET sdCard.state sdCardPresent FALSE sdCardWritable FALSE

echo "memcheck: ${seconds} s of real time, $((seconds * rate)) s of service time ..."
PATH="$build/tests/standin/bin:$PATH" STANDIN_LOG="$work/helpers.log" STANDIN_SLEEP_MS=300 \
TEV2UI_CLOCK_RATE=$rate TEV2UI_RUN_SECONDS=$((seconds * rate)) TEV2UI_PANEL_BOARD="$board" \
  valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=99 --track-origins=yes \
    --log-file="$out/valgrind.log" "$build/src/service/Tev2UI-sim" -v 2>"$out/service.log" &
service=$!

# One step of the scenario about every second of real time (10 s of service time).
step=0
while kill -0 $service 2>/dev/null; do
  sleep 1
  step=$((step + 1))
  case $((step % 8)) in
    1) cli HSET sdCard.state sdCardPresent TRUE sdCardWritable TRUE ;;
    2) cli HSET sdCard.state sdCardPresent FALSE ;;
    3) cli HSET sdCard.state sdCardPresent TRUE sdCardWritable FALSE ;;
    4) cli HSET sdCard.state sdCardPresent FALSE ;;
    5) control press; sleep 0.65; control release ;;  # 6 to 7 s: erase
    6) control press; sleep 1.2; control release ;;  # 12 s: reset
    7) cli HSET network.state reachability global; cli HSET vpn.state state DISCONNECTED ;;
    0) cli HSET network.state reachability local; cli HSET vpn.state state CONNECTED
       cli HSET logger.state usage $((RANDOM % 101)) lastPacketAccess "$(absolute_now)" ;;
  esac
done
status=0
wait $service || status=$?

helpers=$(wc -l <"$work/helpers.log" 2>/dev/null || echo 0)
errors=$(sed -n 's/^==[0-9]*== ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$out/valgrind.log" | tail -1)
echo "service exit status: $status"
echo "helper and tool starts: $helpers (erase: $(grep -c -- '--erase-data' "$work/helpers.log" || true)," \
     "reset: $(grep -c -- '--reset-to-factory' "$work/helpers.log" || true)," \
     "transfers: $(grep -c 'TevTransfer' "$work/helpers.log" || true)," \
     "recovery: $(grep -c -- '--recover-ip\|--update-network' "$work/helpers.log" || true))"
grep -E 'definitely lost|indirectly lost|possibly lost|ERROR SUMMARY' "$out/valgrind.log" | sed 's/^==[0-9]*== /  /'
grep -h 'in use at exit' "$out/valgrind.log" | sed 's/^==[0-9]*== /  /'
if grep -q 'OBTestAllocator:' "$out/service.log"; then
  echo "the service's test allocator reports open allocations:"
  grep -A20 'OBTestAllocator:' "$out/service.log"
  status=98
fi
echo "logs: $out/valgrind.log, $out/service.log"
if [ "$status" -ne 0 ] || [ "${errors:-1}" != 0 ]; then
  echo "memcheck: FAILED"
  exit 1
fi
echo "memcheck: clean"
