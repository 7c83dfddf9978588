# SPDX-License-Identifier: MIT
# The private world: a mount and network namespace of its own, / a private
# mount tree, a fresh /tmp, a fresh /run (with an empty /run/redis) and
# loopback up, in which a redis-server can take the service's own endpoints
# ("/run/redis/redis-server.sock", "/tmp/redis.sock", 127.0.0.1:6379)
# without the machine's Redis ever being touched.  Making one needs root.
# Sourced by the scripted runs (scripts/memcheck.sh, scripts/soak.sh,
# bench/steady-state.sh, bench/panel-web.sh), by scripts/run.sh and by the
# demo and browser tests (tests/demo, tests/browser); the container test
# (tests/systemd) takes only its waiting from here.  A process inside a
# private world has TEV2UI_PRIVATE_WORLD=1 in its environment.

# Says why the calling script cannot go on, as the script.
world_says() { echo "$(basename "$0"): $*" >&2; }

# Waits up to `seconds` for `command...` to succeed.
wait_until() { # seconds command...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# True when a private world can be made here.
private_world_possible() {
  [ "$(id -u)" -eq 0 ] && unshare -mn true 2>/dev/null
}

# Runs a command in a new private world in place of the calling script; the
# command gets TEV2UI_PRIVATE_WORLD=1 and the settings named before it, and
# makes the world's /tmp itself (private_world_inside).
#   exec_in_private_world [NAME=VALUE...] COMMAND [ARGUMENT...]
exec_in_private_world() {
  exec unshare -mn --propagation private env TEV2UI_PRIVATE_WORLD=1 "$@"
}

# The first step inside a new private world: a fresh /tmp, a fresh /run
# (so that the service's first endpoint, under /run/redis, is not the
# machine's) and loopback up.
# Directories under /tmp named as arguments stay visible at their paths:
# they are bound back from descriptors opened before the fresh /tmp covers
# them.  Fails, saying why, when that cannot be done.
#   private_world_inside [DIRECTORY...]
private_world_inside() {
  local path done_path i descriptor kept=() descriptors=()
  for path in "$@"; do
    case "$path/" in /tmp/*) ;; *) continue ;; esac
    for done_path in "${kept[@]}"; do
      case "$path/" in "$done_path"/*) continue 2 ;; esac
    done
    exec {descriptor}<"$path"
    kept+=("$path") descriptors+=("$descriptor")
  done
  mount -t tmpfs -o mode=1777 tmpfs /tmp || { world_says "cannot mount a private /tmp"; return 1; }
  { mount -t tmpfs -o mode=755 tmpfs /run && mkdir /run/redis; } ||
    { world_says "cannot mount a private /run"; return 1; }
  for i in "${!kept[@]}"; do
    mkdir -p "${kept[$i]}"
    mount --no-canonicalize --bind "/proc/$$/fd/${descriptors[$i]}" "${kept[$i]}" ||
      { world_says "cannot keep ${kept[$i]} visible"; return 1; }
    descriptor=${descriptors[$i]}
    exec {descriptor}<&-
  done
  ip link set lo up 2>/dev/null || true
}

# Re-executes the calling script inside a private world; returns in it.
enter_private_world() {
  if [ "${TEV2UI_PRIVATE_WORLD:-}" = 1 ]; then
    private_world_inside || exit 1
    return 0
  fi
  if ! private_world_possible; then
    world_says "needs root for a private mount and network namespace"
    exit 1
  fi
  exec_in_private_world "$0" "$@"
}

# A network namespace alone, for a script whose ports must be its own and
# whose browser must reach nothing else: re-executes the calling script in
# one, loopback up, when it can (root); otherwise returns where it is.
enter_private_network() {
  if [ -n "${TEV2UI_PRIVATE_NETWORK:-}" ]; then
    ip link set lo up
    unset TEV2UI_PRIVATE_NETWORK
    return 0
  fi
  if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    exec env TEV2UI_PRIVATE_NETWORK=1 unshare -n -- "$0" "$@"
  fi
}

# The start of every scripted run: builds the targets (outside the world
# only), re-enters the calling script in a private world, and there makes
# the run's work folder $work (with $board, the simulated board's file), its
# output folder $out = $build/NAME, and a redis-server at the service's
# endpoint, both removed on exit (a script that sets its own EXIT trap does
# that itself).  Needs $build.
#   begin_scripted_run NAME "TARGET..." "$@"
begin_scripted_run() {
  local name=$1 targets=$2
  shift 2
  if [ "${TEV2UI_PRIVATE_WORLD:-}" != 1 ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEV_BUILD_BENCH=ON >/dev/null
    # shellcheck disable=SC2086 # a list of targets
    cmake --build "$build" -j2 --target $targets >/dev/null
  fi
  enter_private_world "$@"
  work=$(mktemp -d "/tmp/$name.XXXXXX")
  out="$build/$name"
  mkdir -p "$out"
  board="$work/board"
  trap 'stop_redis; rm -rf "$work"' EXIT
  start_redis "$work"
}

# Presses or releases the button of the simulated board.  A command that
# fails does not end the run: what the service made of it shows in the
# run's own results.
control() { "$build/bench/panel_board_control" "$board" "$@" 2>/dev/null || true; }

# Starts redis-server at /tmp/redis.sock with its files in $1; sets redis_pid.
start_redis() {
  redis-server --unixsocket /tmp/redis.sock --port 0 --dir "$1" --save "" --appendonly no \
    --daemonize no --loglevel warning >/dev/null &
  redis_pid=$!
  for _ in $(seq 100); do
    redis-cli -s /tmp/redis.sock PING >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "redis-server did not come up" >&2
  return 1
}

stop_redis() {
  [ -n "${redis_pid:-}" ] || return 0
  kill -TERM "$redis_pid" 2>/dev/null || true
  wait "$redis_pid" 2>/dev/null || true
  redis_pid=""
}

cli() { redis-cli -s /tmp/redis.sock "$@" >/dev/null; }

# Absolute time (seconds since 2001-01-01) now, as the device's programs write it.
absolute_now() {
  local now=${EPOCHREALTIME/,/.}
  printf '%d.%s' $((${now%.*} - 978307200)) "${now#*.}"
}

# Resident memory (kB), open descriptors and, from the allocation report,
# the open allocations of a process: "rss fds open".
process_figures() {
  local pid=$1 report=$2 rss fds open
  rss=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status" 2>/dev/null)
  fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
  open=$(cut -d' ' -f1 "$report" 2>/dev/null || echo -)
  echo "${rss:-0} $fds ${open:--}"
}
