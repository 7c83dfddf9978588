# SPDX-License-Identifier: MIT
# demo-helper.sh - what the demo stand-ins for TevSudo and TevTransfer share
# (sourced, not run).
#
# A stand-in prints what the real program would do and takes about as
# long.  When TEV2UI_DEMO_LOG names a file, it also appends one line per
# event there, for the panel view:
#
#   <unix time>\t<pid>\tstart\t<program> <arguments...>
#   <unix time>\t<pid>\tnote\t<what it is doing>
#   <unix time>\t<pid>\tend\t<outcome: "exit 0", "exit 143 (SIGTERM)">
#
# TEV2UI_DEMO_PACE scales every pause (default 1; the tests use less).

# The service starts its helpers with SIGTERM blocked (it takes signals
# only in its signal window), and a shell cannot unblock a signal itself:
# come back once through env, which resets every signal to its default
# and unblocks it, so that SIGTERM stops the stand-in as it would stop
# the real program.
if [ -z "${TEV2UI_DEMO_SIGNALS_RESET:-}" ]; then
  export TEV2UI_DEMO_SIGNALS_RESET=1
  exec env --default-signal "$0" "$@"
fi
unset TEV2UI_DEMO_SIGNALS_RESET

demo_program=${0##*/}
demo_pause_pid=""

demo_log() { # event text
  if [ -n "${TEV2UI_DEMO_LOG:-}" ]; then
    printf '%s\t%s\t%s\t%s\n' "$EPOCHREALTIME" "$$" "$1" "$2" >>"$TEV2UI_DEMO_LOG" 2>/dev/null || true
  fi
}

demo_say() { # text: shown in the service's log and in the panel view
  printf '%s: %s\n' "$demo_program" "$1"
  demo_log note "$1"
}

demo_finish() { # status outcome
  demo_log end "$2"
  exit "$1"
}

demo_stopped() {
  [ -z "$demo_pause_pid" ] || kill "$demo_pause_pid" 2>/dev/null || true
  printf '%s: stopped by SIGTERM\n' "$demo_program"
  demo_finish 143 "exit 143 (SIGTERM)"
}
trap demo_stopped TERM

# Waits `seconds` (times the pace); a SIGTERM ends the wait at once.
demo_pause() {
  local seconds
  seconds=$(awk -v s="$1" -v p="${TEV2UI_DEMO_PACE:-1}" 'BEGIN { printf "%.3f", s * p }')
  sleep "$seconds" &
  demo_pause_pid=$!
  wait "$demo_pause_pid" || true
  demo_pause_pid=""
}

demo_start() {
  demo_log start "$demo_program${*:+ $*}"
}
