#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every failure point of every operation the allocation-failure tests sweep
# (the everyday suite tries a sample of them): builds, then runs each test
# labelled "oom" with TEV_OOM_EXHAUSTIVE=1, two at a time, with no time
# limit, and sums the figures each sweep prints.
#
#   scripts/oom-exhaustive.sh [BUILD_DIR]
#
# BUILD_DIR: build (the default; configured by scripts/build.sh when
# missing) or any configured build tree, e.g. build-asan for the
# sanitizers (as scripts/test.sh configures it).  Each test's output is
# kept in BUILD_DIR/oom-exhaustive/.  The exit status is 1 when a test failed.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  if [ "$build" != build ]; then
    echo "oom-exhaustive: $build is not a configured build tree" >&2
    exit 2
  fi
  scripts/build.sh
fi
cmake --build "$build" -j2 >/dev/null

logs="$build/oom-exhaustive"
rm -rf "$logs"
mkdir -p "$logs"
# One line per test: its name, then its command (the program and its filter).
(cd "$build" && ctest --show-only=json-v1 -L oom) | python3 -c '
import json, sys
for test in json.load(sys.stdin)["tests"]:
    print("\t".join([test["name"]] + test["command"]))
' >"$logs/tests"
if [ ! -s "$logs/tests" ]; then
  echo "oom-exhaustive: no test labelled oom in $build" >&2
  exit 2
fi

start=$(date +%s)
export TEV_OOM_EXHAUSTIVE=1
# Each test in its own program run; "FAILED name" or "ok name" per line.
# A log is named after its test, without the parameter's note and with
# dots for the slashes of a parameterized name.
while IFS=$'\t' read -r name command; do
  printf '%s\t%s\n' "$name" "$command"
done <"$logs/tests" | xargs -d '\n' -P 2 -n 1 bash -c '
  name="${0%%$'"'"'\t'"'"'*}"; command="${0#*$'"'"'\t'"'"'}"
  IFS=$'"'"'\t'"'"' read -r -a words <<<"$command"
  log="${name%%  #*}"; log="${log//\//.}"
  if "${words[@]}" >"'"$logs"'/$log.log" 2>&1; then echo "ok      $name"; else echo "FAILED  $name"; fi
' | tee "$logs/outcome"
elapsed=$(( $(date +%s) - start ))

echo
echo "Failure points per operation (\"once\" mode; each also swept with every request from the point on):"
cat "$logs"/*.log | grep -h '^\[ oom      \] .*failure points' | sed 's/^\[ oom      \] /  /' | sort
cat "$logs"/*.log | grep -h '^\[ oom      \] .*failure points' | awk '
  { for (i = 1; i <= NF; i++) if ($i == "failure") { points += $(i - 1) } ; operations++ }
  END { printf "In all: %d failure points over %d operations\n", points, operations }'
echo "Elapsed: ${elapsed} s (logs in $logs)"
if grep -q '^FAILED' "$logs/outcome"; then
  exit 1
fi
