# SPDX-License-Identifier: MIT
# demo_test_support.sh - what the demo tests share (sourced, not run).
#
# Each test runs scripts/run.sh as a newcomer would, from the build tree
# given as its argument (TEV2UI_BUILD_DIR: no install, no build) and with
# the demo's files in a directory of its own (TEV2UI_DEMO_DIR).  Every
# process of the demo carries TEV2UI_DEMO_DIR in its environment, so the
# tests can tell whether any of them is left behind.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR}
build=$(cd "$build" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
run="$top/scripts/run.sh"
. "$top/scripts/lib/world.sh"

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; failed=1; }

if ! private_world_possible; then
  skip "the demo test needs root (a private mount and network namespace for the demo's Redis)"
fi
for program in src/service/Tev2UI-sim tools/panel_view; do
  [ -x "$build/$program" ] || { echo "FAIL: $build/$program is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/tev2ui-demo-test.XXXXXX)
export TEV2UI_BUILD_DIR=$build
export TEV2UI_DEMO_DIR=$work/demo
failed=0

# Processes of this test's demo that still run (pids, one a line).
demo_processes() {
  local environ
  for environ in $(grep -lzxF "TEV2UI_DEMO_DIR=$TEV2UI_DEMO_DIR" /proc/[0-9]*/environ 2>/dev/null); do
    environ=${environ#/proc/}
    [ "${environ%/environ}" = $$ ] || echo "${environ%/environ}"
  done
}

# Checks that the demo left nothing running; ends what it left.
expect_nothing_left() {
  local left
  left=$(demo_processes)
  if [ -n "$left" ]; then
    fail "processes of the demo still run: $(for pid in $left; do tr '\0' ' ' </proc/$pid/cmdline 2>/dev/null; echo " ($pid);"; done)"
    for pid in $left; do kill -KILL "$pid" 2>/dev/null || true; done
  fi
  [ ! -e "$TEV2UI_DEMO_DIR/demo.pid" ] || fail "demo.pid left behind"
}

# The start of a test's EXIT trap, for a demo started as the process group
# $demo: takes the test's status (not 0: failed), stops the demo as
# Ctrl-C does if it still runs, and checks that nothing of it is left.
end_demo() { # status
  [ "$1" = 0 ] || failed=1
  if [ -n "$demo" ] && kill -0 "$demo" 2>/dev/null; then
    kill -INT -- "-$demo" 2>/dev/null || true
    wait_until 15 eval '! kill -0 "$demo" 2>/dev/null' || kill -KILL -- "-$demo" 2>/dev/null || true
  fi
  expect_nothing_left
}

# True when the file has a line matching the extended regular expression.
has_line() { # file regex
  grep -Eq -- "$2" "$1" 2>/dev/null
}
