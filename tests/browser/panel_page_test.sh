#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The panel page in a real browser: headless Chromium over WebDriver
# (panel_page_test.py) against panel_web.
#
#   panel_page_test.sh BUILD_DIR demo     scripts/run.sh as a newcomer runs it
#                                         (root: the demo's private namespace)
#   panel_page_test.sh BUILD_DIR device   --read-only on a redis-server seeded
#                                         with a published panel
#
# The test runs in a network namespace of its own when it can (root), so
# its port is its own and the browser reaches nothing but it.  Screenshots
# go to BUILD_DIR/browser.  Skips (77) when Chromium is not installed, and
# the demo case without root.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR demo|device}
case=${2:?usage: $0 BUILD_DIR demo|device}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

. "$here/browser_test_support.sh"
need_chromium

. "$top/scripts/lib/world.sh"
enter_private_network "$@"

shots=$build/browser
mkdir -p "$shots"
browse() { # case url [redis-cli...]
  HOME=$work /usr/bin/python3 "$here/panel_page_test.py" "$1" "$2" "$shots" "${@:3}"
}

if [ "$case" = device ]; then
  work=$(mktemp -d /tmp/tev2ui-browser-test.XXXXXX)
  redis_pid="" web_pid=""
  finish() {
    local status=$?
    stop_processes $web_pid $redis_pid
    [ "$status" = 0 ] || { echo "--- panel_web:"; cat "$work/web.log" 2>/dev/null || true; }
    rm -rf "$work"
    exit "$status"
  }
  trap finish EXIT
  # The device's database as a tunnel would bring it: over TCP.
  redis_port=$(free_port)
  redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$work" --save "" --appendonly no \
    --daemonize no --loglevel warning >"$work/redis.log" 2>&1 &
  redis_pid=$!
  cli=(redis-cli -h 127.0.0.1 -p "$redis_port")
  for _ in $(seq 100); do
    "${cli[@]}" PING >/dev/null 2>&1 && break
    sleep 0.05
  done
  now=${EPOCHREALTIME/,/.}
  "${cli[@]}" HSET frontPanel.info line0 blinking line1 on ledBar usage ledBarLit 4 ledBarEdge TRUE \
    button released buttonHeld 0 panelAnswered TRUE lastChange "$((${now%.*} - 978307200)).${now#*.}" >/dev/null
  port=$(free_port)
  "$build/tools/panel_web" --read-only --database "127.0.0.1:$redis_port" --port "$port" >"$work/web.log" 2>&1 &
  web_pid=$!
  wait_serving "$work/web.log"
  browse device "http://127.0.0.1:$port/" "${cli[@]}"
  exit
fi

# The demo, started as scripts/run.sh starts it, its page on a port of
# its own.
. "$top/tests/demo/demo_test_support.sh" "$build"
[ -x "$build/tools/panel_web" ] || { echo "FAIL: $build/tools/panel_web is missing" >&2; exit 1; }
export TEV2UI_DEMO_PACE=0.5
port=$(free_port)
demo=""
finish() {
  end_demo $?
  if [ "$failed" != 0 ]; then
    echo "--- scripts/run.sh:"; cat "$work/run.txt" 2>/dev/null || true
    echo "--- panel_web:"; cat "$TEV2UI_DEMO_DIR/web.log" 2>/dev/null || true
    echo "--- the service's log (end):"; tail -30 "$TEV2UI_DEMO_DIR/service.log" 2>/dev/null || true
  fi
  rm -rf "$work"
  [ "$failed" = 0 ] || exit 1
}
trap finish EXIT

set -m
"$run" --plain --web-port "$port" >"$work/view.txt" 2>"$work/run.txt" </dev/null &
demo=$!
set +m
wait_until 15 has_line "$work/run.txt" "the panel in a browser: http://127.0.0.1:$port/" ||
  { fail "scripts/run.sh did not report the page"; exit 1; }
browse demo "http://127.0.0.1:$port/" || fail "the page in the browser"
