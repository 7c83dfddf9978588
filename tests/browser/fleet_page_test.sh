#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The fleet page in a real browser: headless Chromium over WebDriver
# (fleet_page_test.py) against fleet_web, fed by a broker of the test's
# own (mosquitto, plain TCP on a free port) and the fake fleet of
# tests/fleet.
#
#   fleet_page_test.sh BUILD_DIR
#
# Runs in a network namespace of its own when it can (root).  Screenshots
# go to BUILD_DIR/browser.  Skips (77) when Chromium or mosquitto is not
# installed.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

. "$here/browser_test_support.sh"
need_chromium
[ -x /usr/sbin/mosquitto ] || skip "mosquitto is not installed (scripts/setup.sh installs it)"

. "$top/scripts/lib/world.sh"
enter_private_network "$@"

work=$(mktemp -d /tmp/tev2ui-fleet-browser.XXXXXX)
broker_pid="" web_pid=""
finish() {
  local status=$?
  stop_processes $web_pid $broker_pid
  [ "$status" = 0 ] || { echo "--- fleet_web:"; cat "$work/web.log" 2>/dev/null || true;
                         echo "--- mosquitto:"; cat "$work/broker.log" 2>/dev/null || true; }
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

broker_port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$broker_port" >"$work/broker.conf"
/usr/sbin/mosquitto -c "$work/broker.conf" >"$work/broker.log" 2>&1 &
broker_pid=$!
port=$(free_port)
"$build/tools/fleet_web" --plain --broker 127.0.0.1 --broker-port "$broker_port" --port "$port" \
  --client-id "fleet-web-test" >"$work/web.log" 2>&1 &
web_pid=$!
wait_serving "$work/web.log"
mkdir -p "$build/browser"
HOME=$work /usr/bin/python3 "$here/fleet_page_test.py" "http://127.0.0.1:$port/" "$broker_port" "$build/browser"
