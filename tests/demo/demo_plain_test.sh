#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo without a terminal (scripts/run.sh --plain): while the
# front-panel button is held for an erase, a writable card is inserted,
# pulled during its transfer and inserted again; the panel view's lines
# and the stand-ins' log must show what a device would show.  Then
# Ctrl-C (SIGINT to the demo's process group, as a terminal sends it) must
# stop everything.  With -v the service's verbose lines, on which some
# checks below wait, are in its log.
#
# Needs root (the demo's private namespace); skips without it.
. "$(dirname "$0")/demo_test_support.sh"
export TEV2UI_DEMO_PACE=0.5 # the stand-ins take half their usual time

out=$work/view.txt
demo=""
finish() {
  end_demo $?
  if [ "$failed" != 0 ]; then
    echo "--- the view's lines:"; cat "$out" 2>/dev/null || true
    echo "--- scripts/run.sh:"; cat "$work/run.txt" 2>/dev/null || true
    echo "--- the service's log (end):"; tail -40 "$TEV2UI_DEMO_DIR/service.log" 2>/dev/null || true
  fi
  rm -rf "$work"
  [ "$failed" = 0 ] || exit 1
  echo PASS
}
trap finish EXIT

# Its own process group, as a job started from a terminal is.
set -m
"$run" --plain -v >"$out" 2>"$work/run.txt" </dev/null &
demo=$!
set +m

wait_until 15 has_line "$out" '^\[ *[0-9.]+\] db reachability=global vpn.enabled=TRUE ' ||
  { fail "the view shows no database values"; exit 1; }
wait_until 10 has_line "$TEV2UI_DEMO_DIR/service.log" 'Entered UIProcess' ||
  { fail "the service did not start"; exit 1; }
# The panel at rest for two seconds (a whole blink period), from the
# view's first second on: before the service's first 1 s tick has read
# the network state, lamp 0 shows it unreachable for a moment.  This is
# also past the first SD-card poll, which sees the slot empty.
sleep 3
lines_at_rest=$(wc -l <"$out")

card() { # TRUE|FALSE: insert a writable card / pull it
  "$run" cli HSET sdCard.state sdCardPresent "$1" sdCardWritable TRUE >/dev/null ||
    fail "scripts/run.sh cli did not reach the demo's database"
}
transfers_started() { # at least this many
  [ "$(grep -c 'command start [0-9]* TevTransfer --backup-data --update-firmware$' "$out")" -ge "$1" ]
}

slot_seen_empty() { # more often than this many times: the SD-card poll saw no card
  [ "$(grep -c '(waiting for sd-card)' "$TEV2UI_DEMO_DIR/service.log")" -gt "$1" ]
}

# The button is held for 6.5 s: six or seven 1 s ticks see it down, an
# erase (5 to 9).  Meanwhile a card is inserted, pulled while its
# transfer runs, and inserted again for a whole transfer.
"$run" button press || fail "scripts/run.sh button press failed"
(sleep 6.5 && "$run" button release) &
release=$!
card TRUE
wait_until 5 transfers_started 1 || fail "no TevTransfer --backup-data --update-firmware for the card"
card FALSE
wait_until 5 has_line "$out" 'command end [0-9]+ TevTransfer .*: exit 143 \(SIGTERM\)' ||
  fail "pulling the card did not stop TevTransfer with SIGTERM"
# The service waits for a card again once the tool has been reaped and a
# poll has seen the slot empty.
empty_slot_polls=$(grep -c '(waiting for sd-card)' "$TEV2UI_DEMO_DIR/service.log" || true)
wait_until 5 slot_seen_empty "$empty_slot_polls" || fail "the service did not go back to waiting for a card"
card TRUE
wait "$release" || fail "scripts/run.sh button release failed"
wait_until 5 has_line "$out" 'command start [0-9]+ TevSudo --erase-data$' ||
  fail "no TevSudo --erase-data after holding the button for 6.5 s"
wait_until 5 has_line "$out" 'command end [0-9]+ TevSudo --erase-data: exit 0 ' ||
  fail "TevSudo --erase-data did not end with exit 0"
wait_until 5 transfers_started 2 || fail "no transfer for the card inserted again"
wait_until 8 has_line "$out" 'command end [0-9]+ TevTransfer --backup-data --update-firmware: exit 0 ' ||
  fail "the second TevTransfer did not end with exit 0"
# The stand-in's erase leaves the storage empty: the bar goes dark but for
# the blinking first segment.
wait_until 5 has_line "$out" 'db .* usage=0 ' || fail "usage not 0 after the erase"
wait_until 5 has_line "$out" 'bar=\.\.\.\.\.\.\.\.\.\. button=released' || fail "the bar did not go dark after the erase"

# Lines of the view after the first line matching `from`, up to the next
# one matching `to`.
between() { # from to
  awk -v from="$1" -v to="$2" '$0 ~ to && on { exit } on { print } $0 ~ from { on = 1 }' "$out"
}
whole=$(grep -Eo 'command end [0-9]+ TevTransfer .*: exit 0 ' "$out" | head -1 | cut -d' ' -f3)
panel_at_rest=$(head -n "$lines_at_rest" "$out" | awk -F'[][ ]+' '$2 >= 1.0')
during_transfer=$(between "command start $whole " "command end $whole ")
while_held=$(between 'button=pressed' 'button=released')

# Usage 42 %: four segments from segment 9, the fourth blinking while the
# logger reports packets.
grep -q 'bar=####\.\.\.\.\.\. ' <<<"$panel_at_rest" || fail "usage 42 % never showed four segments"
grep -q 'bar=###\.\.\.\.\.\.\. ' <<<"$panel_at_rest" || fail "the edge of the bar did not blink"
# VPN enabled but not connected: lamp 1 blinks, lamp 0 stays dark.
grep -q 'lamp0=off lamp1=on ' <<<"$panel_at_rest" || fail "lamp 1 never lit at rest"
grep -q 'lamp0=off lamp1=off ' <<<"$panel_at_rest" || fail "lamp 1 did not blink (VPN not connected)"
! grep -q 'lamp0=on ' <<<"$panel_at_rest" || fail "lamp 0 lit at rest"
# A running transfer blinks lamp 0 and darkens lamp 1.
grep -q 'lamp0=on lamp1=off ' <<<"$during_transfer" || fail "lamp 0 did not light during the transfer"
grep -q 'lamp0=off lamp1=off ' <<<"$during_transfer" || fail "lamp 0 did not blink during the transfer"
# From the fifth second of the hold all ten segments blink together.
grep -q 'bar=########## button=pressed' <<<"$while_held" || fail "the bar never lit fully while the button was held"
grep -q 'bar=\.\.\.\.\.\.\.\.\.\. button=pressed' <<<"$while_held" ||
  fail "the full bar did not blink while the button was held"

log=$TEV2UI_DEMO_DIR/commands.log
[ "$(grep -c $'\tstart\tTevTransfer' "$log")" = 2 ] || fail "TevTransfer ran other than once per insertion"
[ "$(grep -c $'\tstart\tTevSudo --erase-data' "$log")" = 1 ] || fail "the erase ran other than once"
! grep -q 'reset-to-factory-defaults' "$log" || fail "a factory reset after a hold of 6.5 s"
grep -q 'TevTransfer: backing up the logged data: 100 %' "$TEV2UI_DEMO_DIR/service.log" ||
  fail "the transfer stand-in's output is not in the service's log"

# Ctrl-C: the demo stops the service with SIGTERM and everything else.
kill -INT -- "-$demo"
status=0
wait "$demo" || status=$?
demo=""
[ "$status" = 130 ] || fail "scripts/run.sh ended with status $status after Ctrl-C, not 130"
grep -q 'Entered UIAtExitCallBack' "$TEV2UI_DEMO_DIR/service.log" || fail "the service did not end in order (SIGTERM)"
grep -q 'nothing of the demo is left' "$work/run.txt" || fail "scripts/run.sh did not report its stop"
