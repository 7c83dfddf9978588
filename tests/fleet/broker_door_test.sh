#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The fleet's broker as shipped (dist/fleet): Debian's mosquitto on the
# example configuration, installed as Debian's main file includes it
# (conf.d), on a free port of loopback, with certificates of
# dist/fleet/make-certificates.sh, and the clients of mosquitto-clients:
#
#   broker_door_test.sh SOURCE_DIR CASE
#
# Each CASE starts its own broker in a directory of its own.  What a
# client may not see is shown by order, never by waiting long enough: the
# broker handles one client's packets in turn and writes to a subscriber
# in the order it queued, so once a message sent after the forbidden one
# (or the answer to a keep-alive ping) has arrived, the forbidden one would
# have arrived before it.
set -uo pipefail
source_dir=$1
case_name=$2
dist=$source_dir/dist/fleet

for program in mosquitto mosquitto_pub mosquitto_sub openssl ss python3 stdbuf; do
  command -v "$program" >/dev/null || PATH=$PATH:/usr/sbin command -v "$program" >/dev/null ||
    { echo "SKIP: $program is not installed (scripts/setup.sh)"; exit 77; }
done
PATH=$PATH:/usr/sbin

work=$(mktemp -d "${TMPDIR:-/tmp}/fleet-broker.XXXXXX")
failed=0
children=()
finish() {
  local pid
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${children[@]}"; do wait "$pid" 2>/dev/null; done
  if [ "$failed" != 0 ]; then
    echo "--- the broker's log (end):"; tail -40 "$work/broker.log" 2>/dev/null
    for f in "$work"/*.out; do [ -f "$f" ] && { echo "--- $(basename "$f"):"; cat "$f"; }; done
  fi
  rm -rf "$work"
  [ "$failed" = 0 ] || exit 1
  echo PASS
}
trap finish EXIT
fail() { echo "FAIL: $*"; failed=1; }
die() { fail "$@"; exit 1; }

wait_until() { # seconds command...: a guard against a hang, not a measure
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ "$SECONDS" -lt "$deadline" ] || return 1; sleep 0.05; done
}
has_line() { grep -qE -- "$2" "$1" 2>/dev/null; }

certs=$work/certs
"$dist/make-certificates.sh" --broker localhost --broker 127.0.0.1 "$certs" TEV2-A1 TEV2-B2 >"$work/certs.out" 2>&1 ||
  die "make-certificates.sh failed"

# The install the example's comments describe, into $work/etc instead of
# /etc/mosquitto, and Debian's main file with its persistence place.
etc=$work/etc
mkdir -p "$etc/conf.d" "$etc/fleet" "$work/lib"
cp "$certs/ca.crt" "$certs/broker.crt" "$certs/broker.key" "$dist/acl" "$etc/fleet/"
port=""
configure_port() { # a free port of loopback in place of 8883
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  sed -e "s|/etc/mosquitto/|$etc/|g" -e "s|^listener 8883\$|listener $port 127.0.0.1|" \
    "$dist/mosquitto.conf" >"$etc/conf.d/tev-fleet.conf"
  grep -q "^listener $port 127.0.0.1\$" "$etc/conf.d/tev-fleet.conf" || die "the example has no 'listener 8883' line"
}
# Run as root, mosquitto would drop to the account "mosquitto", which
# cannot read this directory: it stays the test's own user.
cat >"$etc/mosquitto.conf" <<CONF
user $(id -un)
persistence true
persistence_location $work/lib/
log_type all
include_dir $etc/conf.d
CONF

: >"$work/broker.log"
broker=""
broker_runs() { grep -c "mosquitto version .* running" "$work/broker.log" 2>/dev/null || true; }
runs_more_than() { [ "$(broker_runs)" -gt "$1" ]; }
running_or_ended() { runs_more_than "$1" || ! kill -0 "$broker" 2>/dev/null; }
start_broker() { # true once it runs; one that ended (its port taken) is false
  local runs
  runs=$(broker_runs)
  mosquitto -c "$etc/mosquitto.conf" >>"$work/broker.log" 2>&1 &
  broker=$!
  children+=("$broker")
  wait_until 20 running_or_ended "$runs" && runs_more_than "$runs"
}
stop_broker() { # in order, as systemd stops it: the broker saves its state
  kill -TERM "$broker"
  wait "$broker" 2>/dev/null
}

# Another test may take the free port before the broker does: then
# another one.
for _ in 1 2 3 4 5; do
  configure_port
  ! start_broker || break
done
runs_more_than 0 || die "the broker did not start"
tls=(-h 127.0.0.1 -p "$port" --cafile "$certs/ca.crt" -V mqttv5)
as() { # NAME: the options of a client with NAME's certificate
  case $1 in
    fleet-web) echo "--cert $certs/fleet-web.crt --key $certs/fleet-web.key" ;;
    *) echo "--cert $certs/devices/$1/device.crt --key $certs/devices/$1/device.key" ;;
  esac
}
publish() { # NAME TOPIC MESSAGE [OPTION...]: QoS 1, so it returns once the broker answered
  local name=$1 topic=$2 message=$3; shift 3
  # shellcheck disable=SC2046
  mosquitto_pub "${tls[@]}" $(as "$name") -q 1 -t "$topic" -m "$message" "$@"
}
subscribe() { # NAME OUTPUT TOPIC... : in the background, until the case ends
  local name=$1 output=$2; shift 2
  local topics=() topic
  for topic in "$@"; do topics+=(-t "$topic"); done
  # shellcheck disable=SC2046
  stdbuf -oL mosquitto_sub "${tls[@]}" $(as "$name") -q 1 -v -d -k 5 "${topics[@]}" >"$output" 2>&1 &
  children+=("$!")
  wait_until 20 has_line "$output" "received SUBACK" || die "$name's subscription was not answered"
}
# A refused publish is answered "Not authorized" (MQTT 5's reason 135).
publish_refused() { # NAME TOPIC MESSAGE
  local answer
  answer=$(publish "$@" 2>&1)
  [[ $answer == *"Not authorized"* ]] || fail "$1 published on $2 and the broker did not refuse it: $answer"
}
seen() { grep -qxF -- "$2 $3" "$1"; } # OUTPUT TOPIC MESSAGE

case $case_name in
  own_serial_only)
    # A device publishes under its own serial, and under no other.
    subscribe fleet-web "$work/page.out" 'tev/#'
    publish_refused TEV2-A1 tev/TEV2-B2/state '{"serial":"TEV2-B2","forged":true}'
    publish_refused TEV2-A1 tev/TEV2-B2/online 0
    publish_refused TEV2-A1 tev/online 0
    publish_refused TEV2-A1 tev/TEV2-A1x/online 1
    publish TEV2-A1 tev/TEV2-A1/events '{"seq":1}' || fail "a device's own event was not taken"
    publish TEV2-A1 tev/TEV2-A1/state '{"serial":"TEV2-A1"}' -r || fail "a device's own state was not taken"
    wait_until 20 seen "$work/page.out" tev/TEV2-A1/state '{"serial":"TEV2-A1"}' ||
      fail "the page did not see the device's own state"
    seen "$work/page.out" tev/TEV2-A1/events '{"seq":1}' || fail "the page did not see the device's own event"
    ! grep -qE '^tev/(TEV2-B2|online|TEV2-A1x)' "$work/page.out" || fail "the page saw a message forged by another device"
    ;;
  fleet_web_publishes_nothing)
    # The page's certificate writes nowhere, not even under its own name
    # (which the devices' pattern would grant).  Its publisher would take
    # a watching page's session (one client per name), so the page looks
    # afterwards, at what is retained, and hears a ping's answer after it.
    for topic in tev/TEV2-A1/state tev/TEV2-A1/online tev/fleet-web/state tev/fleet-web/online; do
      publish_refused fleet-web "$topic" forged -r
    done
    publish TEV2-A1 tev/TEV2-A1/online 1 -r || fail "a device's presence was not taken"
    subscribe fleet-web "$work/page.out" 'tev/#'
    wait_until 30 has_line "$work/page.out" "received PINGRESP" || die "the page's ping was not answered"
    seen "$work/page.out" tev/TEV2-A1/online 1 || fail "the page did not see the device's presence"
    ! grep -q ' forged$' "$work/page.out" || fail "the page saw a message the page's certificate published"
    ;;
  device_reads_nothing)
    # A device's subscription brings it nothing: not another's retained
    # state, not another's live event, not its own.
    publish TEV2-B2 tev/TEV2-B2/state '{"serial":"TEV2-B2"}' -r || fail "B2's state was not taken"
    publish TEV2-A1 tev/TEV2-A1/state '{"serial":"TEV2-A1"}' -r || fail "A1's state was not taken"
    subscribe TEV2-A1 "$work/device.out" 'tev/TEV2-B2/#' 'tev/#' '#'
    publish TEV2-B2 tev/TEV2-B2/events '{"seq":7}' || fail "B2's event was not taken"
    # The answer to its next keep-alive ping comes after anything the
    # broker had queued for it.
    wait_until 30 has_line "$work/device.out" "received PINGRESP" || die "the device's ping was not answered"
    ! grep -q 'received PUBLISH' "$work/device.out" || fail "a device received messages"
    ;;
  session_is_the_certificates)
    # The client ID is the certificate's name: a device that asks for
    # another's ID takes no session from it (the other stays connected).
    subscribe TEV2-B2 "$work/b2.out" tev/TEV2-B2/commands
    publish TEV2-A1 tev/TEV2-A1/online 1 -i TEV2-B2 || fail "the device was not let in under its own name"
    has_line "$work/broker.log" "New client connected .* as TEV2-A1 .*u'TEV2-A1'" ||
      fail "the broker did not give the device its serial as client ID"
    wait_until 30 has_line "$work/b2.out" "received PINGRESP" || die "B2's ping was not answered"
    [ "$(grep -c 'received CONNACK' "$work/b2.out")" = 1 ] || fail "B2 lost its connection to a client that took its ID"
    ! has_line "$work/broker.log" "already connected, closing old connection" || fail "a session was taken over"
    ;;
  strangers_refused)
    # No certificate, a certificate of another CA, plain MQTT: no
    # connection; and the broker listens on the TLS port alone.
    publish_plain() { mosquitto_pub -h 127.0.0.1 -p "$port" -V mqttv5 -q 1 -t tev/TEV2-A1/state -m plain; }
    "$dist/make-certificates.sh" "$work/other" TEV2-A1 >/dev/null 2>&1 || die "a second CA was not made"
    subscribe fleet-web "$work/page.out" 'tev/#'
    mosquitto_pub "${tls[@]}" -q 1 -t tev/TEV2-A1/state -m nocert 2>"$work/nocert.out" &&
      fail "a client without a certificate was let in"
    mosquitto_pub "${tls[@]}" --cert "$work/other/devices/TEV2-A1/device.crt" --key "$work/other/devices/TEV2-A1/device.key" \
      -q 1 -t tev/TEV2-A1/state -m otherca 2>"$work/otherca.out" && fail "a certificate of another CA was let in"
    publish_plain 2>"$work/plain.out" && fail "a plain MQTT client was let in"
    publish TEV2-A1 tev/TEV2-A1/state fleet || fail "the fleet's own device was not let in"
    wait_until 20 seen "$work/page.out" tev/TEV2-A1/state fleet || fail "the page did not see the fleet's device"
    grep -qE ' (nocert|otherca|plain)$' "$work/page.out" && fail "the page saw a stranger's message"
    # Every listening socket of the broker's, of any family (a Unix
    # socket is a listener too).
    listening=$(ss -Hlnp | grep -F "pid=$broker," | awk '{print $1, $5}' | sort -u | tr '\n' ' ')
    [ "$listening" = "tcp 127.0.0.1:$port " ] || fail "the broker listens on: $listening(only tcp 127.0.0.1:$port expected)"
    ;;
  retained_survives_restart)
    # The last state of a device that has not come back is still there
    # after the broker restarted.
    publish TEV2-A1 tev/TEV2-A1/state '{"serial":"TEV2-A1","time":1}' -r || fail "the state was not taken"
    publish TEV2-A1 tev/TEV2-A1/online 0 -r || fail "the presence was not taken"
    stop_broker
    start_broker || die "the broker did not start again"
    subscribe fleet-web "$work/page.out" 'tev/#'
    wait_until 20 seen "$work/page.out" tev/TEV2-A1/online 0 || fail "the presence did not survive the restart"
    seen "$work/page.out" tev/TEV2-A1/state '{"serial":"TEV2-A1","time":1}' || fail "the state did not survive the restart"
    ;;
  *) die "no case $case_name" ;;
esac
