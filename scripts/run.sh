#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the service on this PC: Tev2UI-sim on a simulated front panel, with
# a live view of the panel in this terminal and a page in the browser.
#
#   scripts/run.sh [-v] [--plain] [--web-port N | --no-web] [service options]
#                                               install what is missing, build, run
#   scripts/run.sh cli ARGUMENTS...             redis-cli on the running demo's database
#   scripts/run.sh button press|release         press / let go the front-panel button
#   scripts/run.sh log                          follow the service's log
#
# The demo starts a private redis-server at the service's own endpoints
# ("/tmp/redis.sock", 127.0.0.1:6379), seeds it, starts the service with
# stand-ins for TevSudo and TevTransfer (tools/demo) and shows the panel.
# As root all this happens in a private mount and network namespace, so a
# Redis the machine runs is not disturbed; otherwise those endpoints must
# be free.  Ctrl-C (or q in the view) stops the service with SIGTERM, the
# helpers it left running, the server and everything else started here.
#
# The service logs at its default level, the lines a person reads; -v
# adds its verbose lines (each tick's readings).
# --plain prints the panel's changes line by line instead of drawing it.
# The page is served on http://127.0.0.1:8080/ (--web-port N: another
# port; --no-web: no page).
# TEV2UI_BUILD_DIR: run from this build tree as it is (no install, no build).
# TEV2UI_DEMO_DIR: where the demo keeps its files (default <build>/demo):
#   service.log, commands.log (the stand-ins' log), redis.log, panel.board,
#   web.log (the page's server), logger.paused (while the page has stopped
#   the logger loop), demo.pid.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
self="$top/scripts/run.sh"

build=${TEV2UI_BUILD_DIR:-$top/build}
rundir=${TEV2UI_DEMO_DIR:-$build/demo}
pidfile=$rundir/demo.pid

. scripts/lib/world.sh   # the private world, cli, absolute_now

say() { printf 'run.sh: %s\n' "$*" >&2; }
die() { say "$@"; exit 1; }

# ---- Reaching a running demo from another terminal ----

# Prints "<pid> <ns|host>" of the running demo, or fails.
running_demo() {
  local pid mode
  [ -r "$pidfile" ] && read -r pid mode <"$pidfile" && [ -d "/proc/$pid" ] || return 1
  printf '%s %s\n' "$pid" "$mode"
}

demo_cli() {
  local pid mode
  read -r pid mode < <(running_demo) || die "no demo is running (start one with scripts/run.sh)"
  if [ "$mode" = ns ]; then
    # The demo's Redis lives in its private namespace: enter it.
    if [ "$(id -u)" -ne 0 ]; then
      exec sudo env TEV2UI_BUILD_DIR="$build" TEV2UI_DEMO_DIR="$rundir" "$self" cli "$@"
    fi
    # --root: the demo's own root, which is not the namespace's where the
    # demo runs in a chroot.
    exec nsenter --target "$pid" --mount --net --root -- redis-cli -s /tmp/redis.sock "$@"
  fi
  exec redis-cli -s /tmp/redis.sock "$@"
}

case "${1:-}" in
  cli) shift; demo_cli "$@" ;;
  button)
    [ $# -eq 2 ] && { [ "$2" = press ] || [ "$2" = release ]; } || die "usage: scripts/run.sh button press|release"
    running_demo >/dev/null || die "no demo is running (start one with scripts/run.sh)"
    if [ ! -w "$rundir/panel.board" ] && [ "$(id -u)" -ne 0 ]; then
      exec sudo env TEV2UI_BUILD_DIR="$build" TEV2UI_DEMO_DIR="$rundir" "$self" button "$2"
    fi
    exec "$build/tools/panel_view" --board "$rundir/panel.board" --button "$2" ;;
  log)
    [ -r "$rundir/service.log" ] || die "no service log at $rundir/service.log"
    exec tail -n 40 -f "$rundir/service.log" ;;
  -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$self"; exit 0 ;;
esac

plain=()
verbose=()
web_port=8080
web_asked="" # a port given with --web-port
while [ $# -gt 0 ]; do
  case "$1" in
    --plain) plain=(--plain) ;;
    -v | --verbose) verbose=(-v) ;;
    --no-web) web_port="" ;;
    --web-port)
      [[ "${2:-}" =~ ^[0-9]+$ ]] && [ "$2" -ge 1 ] && [ "$2" -le 65535 ] || die "--web-port needs a port number"
      web_port=$2
      web_asked=1
      shift ;;
    *) break ;;
  esac
  shift
done
# ---- Outside: install, build, choose where the demo runs ----

# Starts the page's server (unless --no-web) with the database at $1; sets
# web_pid.  It outlives no demo: setpriv gives it a SIGTERM when this
# script ends.
web_pid=""
start_web() {
  [ -n "$web_port" ] || return 0
  TEV2UI_DEMO_DIR="$rundir" setpriv --pdeathsig TERM "$build/tools/panel_web" --port "$web_port" \
    --board "$rundir/panel.board" --commands "$rundir/commands.log" --service-log "$rundir/service.log" \
    --logger-pause "$rundir/logger.paused" --database "$1" --database-name "the demo's database" \
    >"$rundir/web.log" 2>&1 </dev/null &
  web_pid=$!
}

endpoints_taken() {
  [ -e /run/redis/redis-server.sock ] || [ -e /tmp/redis.sock ] || (exec 3<>/dev/tcp/127.0.0.1/6379) 2>/dev/null
}

# Sets web_options, the page's switches for the run inside the namespace.
check_programs() {
  local program
  for program in src/service/Tev2UI-sim tools/panel_view; do
    [ -x "$build/$program" ] || die "$build/$program is missing (build it first)"
  done
  # A build without cpp-httplib (the device's cross build run under
  # emulation, say) has no page server: the demo runs without the page
  # unless a port was asked for.
  if [ -n "$web_port" ] && [ ! -x "$build/tools/panel_web" ]; then
    [ -z "$web_asked" ] || die "$build/tools/panel_web is missing (build it first)"
    say "no page in a browser: $build/tools/panel_web is not built here (it needs cpp-httplib)"
    web_port=""
  fi
  web_options=(--no-web)
  [ -z "$web_port" ] || web_options=(--web-port "$web_port")
}

if [ "${TEV2UI_PRIVATE_WORLD:-}" != 1 ]; then
  if demo=$(running_demo); then
    die "a demo already runs (pid ${demo% *}); stop it first (Ctrl-C in its terminal)"
  fi
  if [ -z "${TEV2UI_BUILD_DIR:-}" ]; then
    scripts/setup.sh demo
    say "building Tev2UI-sim, the panel view and the panel page into $build ..."
    # A new tree leaves out the tests and benchmarks, whose packages the
    # demo group does not install; a tree already there keeps its settings.
    without_tests=()
    [ -f "$build/CMakeCache.txt" ] || without_tests=(-DTEV_BUILD_TESTS=OFF -DTEV_BUILD_BENCH=OFF)
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${without_tests[@]}" >/dev/null
    cmake --build "$build" -j"$(nproc)" --target Tev2UI-sim panel_view panel_web >/dev/null
  fi
  check_programs
  mkdir -p "$rundir"
  # A fresh start: the page's server, which starts before the service, must
  # not show the last run's commands or board.
  : >"$rundir/commands.log"
  : >"$rundir/service.log"
  rm -f "$rundir/panel.board" "$rundir/logger.paused"
  if private_world_possible; then
    echo "$$ ns" >"$pidfile"
    # The page's server stays out here, where the browser can reach it:
    # a server listening on loopback inside the demo's network namespace
    # would be out of the browser's reach.  It reads the board and the logs
    # in $rundir, which both sides see, and reaches the demo's Redis through
    # the namespace's root as this process (which keeps its pid through
    # exec) sees it: a Unix socket is reached through its path, from any
    # mount or network namespace that can see the path.
    start_web "/proc/$$/root/tmp/redis.sock"
    exec_in_private_world \
      TEV2UI_BUILD_DIR="$build" TEV2UI_DEMO_DIR="$rundir" TEV2UI_WEB_PID="$web_pid" \
      "$self" "${plain[@]}" "${verbose[@]}" "${web_options[@]}" "$@"
  fi
  if endpoints_taken; then
    say "a Redis server already uses /run/redis/redis-server.sock, /tmp/redis.sock or"
    say "127.0.0.1:6379, the endpoints the service connects to, and the demo will not"
    say "disturb it."
    if [ "$(id -u)" -eq 0 ]; then
      say "No private namespace can be made here (unshare -mn failed: a container without"
      say "CAP_SYS_ADMIN?).  Stop that server, or run the demo where namespaces are allowed."
    else
      say "As root the demo runs in a private namespace instead: sudo scripts/run.sh"
      say "(or stop that server)."
    fi
    exit 1
  fi
  echo "$$ host" >"$pidfile"
  start_web /tmp/redis.sock
else
  web_pid=${TEV2UI_WEB_PID:-}
  unset TEV2UI_WEB_PID
  # In the private namespace: a fresh /tmp of our own, in which the
  # directories the demo needs that lie under /tmp stay visible.
  private_world_inside "$top" "$build" "$rundir" || exit 1
  check_programs
fi

# ---- The demo ----

# Says where the page is, once its server listens (or why it does not).
report_web() {
  [ -n "$web_pid" ] || return 0
  for _ in $(seq 40); do
    grep -q 'serving http' "$rundir/web.log" 2>/dev/null && break
    kill -0 "$web_pid" 2>/dev/null || break
    sleep 0.05
  done
  if grep -q 'serving http' "$rundir/web.log" 2>/dev/null; then
    say "the panel in a browser: http://127.0.0.1:$web_port/"
  elif kill -0 "$web_pid" 2>/dev/null; then
    say "the panel page is not up yet (see $rundir/web.log)"
  else
    say "the panel page did not start: $(tail -1 "$rundir/web.log" 2>/dev/null)"
    web_pid=""
  fi
}

export TEV2UI_DEMO_DIR="$rundir"   # every process of the demo carries it
export TEV2UI_DEMO_LOG="$rundir/commands.log"
export TEV2UI_PANEL_BOARD="$rundir/panel.board"
export PATH="$top/tools/demo:$PATH" # "TevSudo --lazy-reconfigure-vpn" is looked up in PATH
service_log=$rundir/service.log

redis_dir=$(mktemp -d /tmp/tev2ui-redis.XXXXXX)
redis_pid="" feeder_pid="" service_pid="" view_pid=""

# Ends a process the demo started: SIGTERM, then SIGKILL if it is still
# there after `tenths` tenths of a second.  A negative id is a process
# group.  Polls instead of using `wait`, which can hang when a child ended
# while a trap ran.
end_process() { # pid tenths what
  local i
  kill -TERM -- "$1" 2>/dev/null || return 0
  for ((i = 0; i < $2; i++)); do
    kill -0 -- "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  say "$3 still running after SIGTERM: SIGKILL"
  kill -KILL -- "$1" 2>/dev/null || true
}

stop() {
  local status=$1
  # A second Ctrl-C must not cut the stop short.
  trap '' INT TERM HUP
  trap - EXIT
  [ -z "$view_pid" ] || end_process "$view_pid" 30 "the panel view"
  say "stopping the demo ..."
  [ -z "$web_pid" ] || end_process "$web_pid" 30 "the panel page's server"
  [ -z "$feeder_pid" ] || end_process "$feeder_pid" 30 "the logger loop"
  if [ -n "$service_pid" ]; then
    end_process "$service_pid" 50 "the service"
    # Helpers the service started and left running share its process
    # group (setsid made the service the leader of a group of its own).
    end_process "-$service_pid" 30 "a helper of the service"
  fi
  [ -z "$redis_pid" ] || end_process "$redis_pid" 50 "redis-server"
  rm -rf "$redis_dir"
  rm -f "$pidfile"
  say "stopped: the service, its helpers, redis-server; nothing of the demo is left."
  say "the service's log stays in $service_log"
  exit "$status"
}

# A signal only takes note: the script stops everything at its next step
# (waiting inside a trap handler can hang bash).
signalled=""
trap 'signalled=130' INT
trap 'signalled=143' TERM
trap 'signalled=129' HUP
trap 'stop 1' EXIT

# In a session of its own, like the service: Ctrl-C reaches this script
# and the view only, and they stop the rest in order.  Should this script
# be killed outright, the server, the service and the view still get a
# SIGTERM (setpriv --pdeathsig), and the logger loop ends by itself.
setsid setpriv --pdeathsig TERM redis-server --port 6379 --bind 127.0.0.1 --unixsocket /tmp/redis.sock --unixsocketperm 700 \
  --dir "$redis_dir" --save "" --appendonly no --daemonize no --loglevel warning \
  >"$rundir/redis.log" 2>&1 </dev/null &
redis_pid=$!

for _ in $(seq 100); do
  [ -z "$signalled" ] || stop "$signalled"
  cli PING 2>/dev/null && break
  sleep 0.05
done
cli PING || die "redis-server did not come up (see $rundir/redis.log)"

# A realistic device: the stand-ins as its helpers, a VPN that is enabled
# but not connected yet, the IP check every minute (15 on a device).
cli HSET device.info serial "TEV2-000A1B80"
cli HSET device.environment sudoPath "$top/tools/demo/TevSudo" sudoCommand "$top/tools/demo/TevSudo" \
  transferCommand "$top/tools/demo/TevTransfer"
cli HSET network.config ipRecoveryEnabled TRUE ipRecoveryInterval 1.0
cli HSET network.state reachability global
cli HSET vpn.config enabled TRUE
cli HSET vpn.state state DISCONNECTED
cli HSET logger.state usage 42 lastPacketAccess "$(absolute_now)"
cli HSET sdCard.state sdCardPresent FALSE sdCardWritable FALSE

# The logger, as far as the panel sees it: a packet every second, unless
# the page has stopped it (logger.paused).  It waits on a FIFO that never
# delivers (read -t, a builtin), so that no sleep of its own is left
# behind when it is stopped.
feed_logger() {
  local tick
  mkfifo "$redis_dir/tick"
  exec {tick}<>"$redis_dir/tick"
  trap 'exit 0' TERM
  while [ -d "/proc/$$" ]; do
    [ -e "$rundir/logger.paused" ] ||
      redis-cli -s /tmp/redis.sock HSET logger.state lastPacketAccess "$(absolute_now)" >/dev/null 2>&1 || true
    read -r -t 1 -u "$tick" _ || true
  done
}
feed_logger &
feeder_pid=$!

# The service's lines go to the log file, which the view shows the end of.
setsid setpriv --pdeathsig TERM "$build/src/service/Tev2UI-sim" "${verbose[@]}" "$@" >>"$service_log" 2>&1 </dev/null &
service_pid=$!

[ -z "$signalled" ] || stop "$signalled"
say "service running (pid $service_pid), log: $service_log"
report_web
setpriv --pdeathsig TERM "$build/tools/panel_view" --board "$TEV2UI_PANEL_BOARD" --commands "$TEV2UI_DEMO_LOG" \
  --service-log "$service_log" --service-pid "$service_pid" "${plain[@]}" <&0 &
view_pid=$!
# Returns when the view ends (q) or at once when a signal comes (Ctrl-C).
wait "$view_pid" || true
stop "${signalled:-0}"
