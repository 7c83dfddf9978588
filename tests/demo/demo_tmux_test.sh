#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo in a terminal: scripts/run.sh in an 80x24 tmux pane draws the
# two lamps and the LED bar on one screen, space presses and releases the
# button, and Ctrl-C stops everything and gives the terminal back as it
# was.  Without -v the service logs at its default level: none of its
# verbose lines (each tick's readings) reach the log the view shows.
# Needs root (the demo's private namespace) and tmux; skips without them.
. "$(dirname "$0")/demo_test_support.sh"
command -v tmux >/dev/null || skip "tmux is not installed (scripts/setup.sh installs it)"

# tmux and the pane's shell are not part of the demo: only the command
# line typed into the pane names the demo's directories.
tmux=(env -u TEV2UI_BUILD_DIR -u TEV2UI_DEMO_DIR tmux -S "$work/tmux.sock" -f /dev/null)
finish() {
  local status=$?
  [ "$status" = 0 ] || failed=1
  if [ "$failed" != 0 ]; then
    echo "--- the pane:"; screen || true
    echo "--- the service's log (end):"; tail -20 "$TEV2UI_DEMO_DIR/service.log" 2>/dev/null || true
  fi
  if "${tmux[@]}" has-session 2>/dev/null; then
    # Ctrl-C first, so that the demo stops in order even here.
    "${tmux[@]}" send-keys -t demo C-c 2>/dev/null || true
    wait_until 15 eval '[ -z "$(demo_processes)" ]' || true
    "${tmux[@]}" kill-server 2>/dev/null || true
  fi
  expect_nothing_left
  rm -rf "$work"
  [ "$failed" = 0 ] || exit 1
  echo PASS
}
trap finish EXIT

screen() { "${tmux[@]}" capture-pane -p -J -t demo; }
screen_shows() { screen | grep -Eq -- "$1"; }
# The row of the screen that starts with `label`.
screen_row() { screen | grep -E -- "^ *$1" | head -1; }

"${tmux[@]}" new-session -d -s demo -x 80 -y 24 "env PS1='$ ' bash --norc --noprofile"
"${tmux[@]}" set-option -g status off
"${tmux[@]}" resize-window -t demo -x 80 -y 24 2>/dev/null || true
[ "$("${tmux[@]}" display-message -p -t demo '#{pane_width}x#{pane_height}')" = 80x24 ] ||
  { fail "the pane is not 80x24"; exit 1; }
"${tmux[@]}" send-keys -t demo "stty -a > $work/stty-before.txt" Enter
"${tmux[@]}" send-keys -t demo \
  "TEV2UI_BUILD_DIR=$TEV2UI_BUILD_DIR TEV2UI_DEMO_DIR=$TEV2UI_DEMO_DIR $run; echo demo''-ended-\$?" Enter

wait_until 15 screen_shows 'Lamp 1' || { fail "the view did not come up"; exit 1; }
screen | head -1 | grep -q 'Tev2UI on a simulated front panel' || fail "the title is not on the first row"
screen | tail -1 | grep -q 'press/release the button' || fail "the key line is not on the last row"
screen_shows 'Database /tmp/redis.sock' || fail "no database values on the screen"

# Usage 42 %: four segments from the left, the fourth blinking.
bar_lit() { screen_row 'LED bar' | grep -Eq -- "\[[#█]{$1}[.·]{$((10 - $1))}\]"; }
wait_until 10 bar_lit 4 || fail "the bar never showed four lit segments"
wait_until 5 bar_lit 3 || fail "the edge of the bar did not blink"
# VPN enabled, not connected: lamp 1 blinks, lamp 0 stays dark.
wait_until 5 eval "screen_row 'Lamp 1' | grep -q ' ON '" || fail "lamp 1 never lit"
wait_until 5 eval "screen_row 'Lamp 1' | grep -q ' off '" || fail "lamp 1 did not blink"
screen_row 'Lamp 0' | grep -q ' off ' || fail "lamp 0 is lit without a transfer"

"${tmux[@]}" send-keys -t demo Space
wait_until 3 eval "screen_row 'Button' | grep -q PRESSED" || fail "space did not press the button"
"${tmux[@]}" send-keys -t demo Space
wait_until 3 eval "screen_row 'Button' | grep -q released" || fail "space again did not release the button"

"${tmux[@]}" send-keys -t demo C-c
wait_until 15 screen_shows 'demo-ended-[0-9]+' || { fail "scripts/run.sh did not end after Ctrl-C"; exit 1; }
screen_shows 'demo-ended-130' || fail "scripts/run.sh did not end with 130 after Ctrl-C"
screen_shows 'nothing of the demo is left' || fail "scripts/run.sh did not report its stop"
! grep -Eq 'Entered UIProcess|reachability=|waiting for sd-card' "$TEV2UI_DEMO_DIR/service.log" ||
  fail "the service logged its verbose lines without -v"
expect_nothing_left
"${tmux[@]}" send-keys -t demo "stty -a > $work/stty-after.txt" Enter
wait_until 5 [ -s "$work/stty-after.txt" ] || fail "no terminal settings after the demo"
cmp -s "$work/stty-before.txt" "$work/stty-after.txt" ||
  fail "the terminal settings changed: $(diff "$work/stty-before.txt" "$work/stty-after.txt" | tr '\n' ' ')"
