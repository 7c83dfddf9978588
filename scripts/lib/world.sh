# Sourced by the scripted runs (scripts/memcheck.sh, scripts/soak.sh,
# bench/steady-state.sh): a private mount and network namespace in which a
# redis-server takes the service's own endpoint, "/tmp/redis.sock", so the
# machine's Redis is never touched.  Needs root.  scripts/run.sh, which
# makes its world itself, takes cli and absolute_now from here.

# Re-executes the calling script inside a private world; returns in it.
enter_private_world() {
  if [ "${TEV2UI_PRIVATE_WORLD:-}" = 1 ]; then
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    ip link set lo up 2>/dev/null || true
    return 0
  fi
  if [ "$(id -u)" -ne 0 ] || ! unshare -mn true 2>/dev/null; then
    echo "$(basename "$0"): needs root for a private mount and network namespace" >&2
    exit 1
  fi
  exec unshare -mn --propagation private env TEV2UI_PRIVATE_WORLD=1 "$0" "$@"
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
