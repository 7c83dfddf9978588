#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What publishing the front panel ("frontPanel.info") costs the service,
# measured with bench/FrontPanelBench.cpp against a private redis-server
# (no root needed):
#
#   - commands per call (INFO commandstats) and time per call (Google
#     Benchmark): a steady panel, a panel that changes at every call, and
#     the whole 1 s tick of a quiet device;
#   - instructions (valgrind callgrind, repeatable): 1000 calls each (plus
#     the one 1 s tick before them that makes the first publication),
#     collected only inside the function named, per call.
#
#   bench/front-panel.sh
#
# Environment: TEV_BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TEV_BUILD_DIR:-build}
command -v valgrind >/dev/null || scripts/setup.sh test
cmake --build "$build" -j2 --target front_panel_bench >/dev/null
bench="$build/bench/front_panel_bench"
out="$build/front-panel"
mkdir -p "$out"

echo "Commands and time per call:"
"$bench" --benchmark_filter='^(publish_steady|publish_change|one_second_tick)$' 2>/dev/null

# Instructions per call of `function` in the run `benchmark`: its
# instructions over 2000 calls less those over 1000, per call (the first
# tick's publication before either run cancels out).
instructions() {
  local benchmark=$1 calls=$2 function=$3
  valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.$benchmark.$calls" --toggle-collect="$function" \
    "$bench" --benchmark_filter="^${benchmark}_counted/iterations:${calls}\$" >/dev/null \
    2>"$out/valgrind.$benchmark.$calls.log"
  sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$out/valgrind.$benchmark.$calls.log"
}
per_call() {
  local one two
  one=$(instructions "$1" 1000 "$2")
  two=$(instructions "$1" 2000 "$2")
  echo $(((two - one) / 1000))
}

echo
echo "Instructions (callgrind) ..."
steady=$(per_call publish_steady 'FrontPanelPublish()')
change=$(per_call publish_change 'FrontPanelPublish()')
tick=$(per_call one_second_tick '__UITimer1sCallBack*')
tick_publish=$(per_call one_second_tick 'FrontPanelPublish()')
printf '%-58s %10s\n' "instructions per call" ""
printf '%-58s %10d\n' "FrontPanelPublish, steady panel (nothing sent)" "$steady"
printf '%-58s %10d\n' "FrontPanelPublish, a change (one HSET)" "$change"
printf '%-58s %10d\n' "the whole 1 s tick of a quiet device" "$tick"
printf '%-58s %10d\n' "  of it FrontPanelPublish" "$tick_publish"
echo "Profiles: callgrind_annotate $out/callgrind.<run>.<calls>"
