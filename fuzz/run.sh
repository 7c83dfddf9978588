#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz and runs each for the given
# number of seconds, two at a time, starting from its corpus in
# fuzz/corpus/<target>.  New inputs go to build-fuzz/corpus/<target>;
# with --merge, those that add coverage are merged into fuzz/corpus.
#
#   fuzz/run.sh [seconds] [--merge] [target ...]     (default 20 s, all targets)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${TEV_FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=20
merge=0
targets=()
for argument in "$@"; do
  case $argument in
    --merge) merge=1 ;;
    [0-9]*) seconds=$argument ;;
    *) targets+=("$argument") ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(strings format database)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTEV_BUILD_FUZZ=ON -DTEV_BUILD_TESTS=OFF -DTEV_BUILD_BENCH=OFF -DTEV_WERROR=ON \
  -DTEV_SANITIZE=address,undefined,fuzzer-no-link >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null

run_one() {
  local target=$1
  local corpus="$top/fuzz/corpus/$target" scratch="$build/corpus/$target" log="$build/fuzz-$target.log"
  mkdir -p "$corpus" "$scratch"
  if "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$build/crash-$target-" "$scratch" "$corpus" >"$log" 2>&1; then
    echo "fuzz_$target: clean, $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") inputs in ${seconds} s," \
         "coverage $(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)"
  else
    echo "fuzz_$target: FAILED (see $log)"
    grep -m5 -E 'ERROR|check failed|SUMMARY' "$log" || true
    return 1
  fi
  if [ $merge = 1 ]; then
    "$build/fuzz/fuzz_$target" -merge=1 "$corpus" "$scratch" >>"$log" 2>&1
  fi
}

status=0
pids=()
for target in "${targets[@]}"; do
  run_one "$target" &
  pids+=($!)
  if [ ${#pids[@]} -eq 2 ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[1]}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
