#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A fleet on this machine: N simulated devices (at most 250), each in a
# network namespace of its own on one Linux bridge, with its own
# redis-server, Tev2UI-sim and tevfleet in a mount namespace of its own (a
# private /tmp and /run, so the service's fixed endpoints are the device's
# own), and Debian's mosquitto on the example configuration (dist/fleet)
# in a namespace of its own, every client with a certificate of
# dist/fleet/make-certificates.sh.  The fleet page, fleet_web, runs in
# the broker's namespace on its certificate ("fleet-web"), and a reader of
# its event stream stamps each batch as it arrives.  Beside it a
# subscriber (mosquitto_sub, a persistent session, on a certificate
# "fleet-bench" that the bench's copy of the ACL lets read as the page
# does: the page's name is one client at a time) stamps every message as
# the broker delivers it.
#
#   bench/fleet.sh [N]            (default 250; needs root)
#
# It reports, into $build/fleet/report.txt (and on standard output):
#   - the time from a device's panel change (the service's write of
#     "frontPanel.info", its "lastChange") to the page's event stream, and
#     to the subscriber: median, 99th percentile and largest, over rounds
#     in which every device's storage usage changes (so its LED bar does);
#   - two broker outages (FLEET_OUTAGE seconds each, default 60): during
#     each, every device's service is stopped and started (a
#     "service-stop" and a "service-start" event, waiting in the device's
#     list); after each, the devices' reconnects per second (peak, and the
#     seconds they took), the first with the per-device spread, the second
#     with tevfleet's spread turned off;
#   - the events: written by the services (each device's counter), and
#     received by the page and by the subscriber (distinct serial and
#     seq), none lost, none left in a device's list, no "dropped" event;
#   - memory of the broker and of each tevfleet (resident, private;
#     median and largest), and the machine's CPU (busy share of all
#     cores) while the panel changes flow and while the fleet reconnects.
# The broker's log, the subscriber's messages and every device's logs are
# kept in $build/fleet/.  Every namespace, the bridge and every process are
# removed at exit, interrupted or not.
#
# Environment: TEV_BUILD_DIR (default build), FLEET_OUTAGE (seconds,
# default 60), FLEET_ROUNDS (panel-change rounds, default 20),
# FLEET_KEEPALIVE (seconds, default 60), FLEET_SERIALS ("batch", the
# default, or "spread": below).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${TEV_BUILD_DIR:-$top/build}
devices=${1:-250}
outage=${FLEET_OUTAGE:-60}
rounds=${FLEET_ROUNDS:-20}
keepalive=${FLEET_KEEPALIVE:-60}

[ "$(id -u)" -eq 0 ] || { echo "$0: needs root (network namespaces and a bridge)" >&2; exit 1; }
[[ $devices =~ ^[0-9]+$ ]] && [ "$devices" -ge 1 ] && [ "$devices" -le 250 ] ||
  { echo "usage: $0 [N]   (1 to 250 devices)" >&2; exit 2; }
command -v mosquitto >/dev/null && command -v mosquitto_sub >/dev/null || scripts/setup.sh
PATH=$PATH:/usr/sbin

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j4 --target Tev2UI-sim tevfleet fleet_web >/dev/null
service_program=$build/src/service/Tev2UI-sim
fleet_program=$build/src/fleet/tevfleet
page_program=$build/tools/fleet_web

out=$build/fleet
rm -rf "$out"
mkdir -p "$out"
# Not under /tmp: each device's /tmp is a folder of this one.
work=$(mktemp -d /var/tmp/tev-fleet.XXXXXX)
prefix=tevfl # of every namespace and link this script makes
bridge=$prefix-br
broker_ns=$prefix-broker
broker_address=10.233.0.1

report=$out/report.txt
say() { echo "$*" | tee -a "$report"; }
say "bench/fleet.sh $devices: serials ${FLEET_SERIALS:-batch}, outages of $outage s, $rounds rounds of panel changes, keep-alive $keepalive s"
device_ns() { echo "$prefix-$1"; }
device_address() { echo "10.233.$((1 + ($1 - 1) / 250)).$((1 + ($1 - 1) % 250))"; }
# The delay factor is read from two hex digits of the serial (the 6th and
# 7th of its eight), which consecutive serials share or nearly share:
# "batch" (the default) is a production run of consecutive serials: 250
# of them take sixteen neighbouring values (0xB8 to 0xC7), a sixteenth of
# the factor's range; "spread" steps 7919 serials from one device to the
# next, so those two digits take thirty values across their whole range.
case ${FLEET_SERIALS:-batch} in
  batch) serial_step=1 ;;
  spread) serial_step=7919 ;;
  *) echo "$0: FLEET_SERIALS is batch or spread" >&2; exit 2 ;;
esac
device_serial() { printf "TEV2-%08X" $((0xA1B80 + $1 * serial_step)); }
device_dir() { echo "$work/device-$1"; }

# Every process in one of our namespaces, then the namespaces and the
# bridge: this run's, or what an interrupted run left.
remove_namespaces() {
  local ns pids signal
  for signal in TERM KILL; do
    for ns in $(ip netns list | awk -v p="$prefix-" 'index($1, p) == 1 { print $1 }'); do
      pids=$(ip netns pids "$ns" 2>/dev/null || true)
      # shellcheck disable=SC2086 # a list of pids
      [ -z "$pids" ] || kill -"$signal" $pids 2>/dev/null || true
      [ "$signal" = TERM ] || ip netns del "$ns" 2>/dev/null || true
    done
    [ "$signal" = KILL ] || sleep 1
  done
  ip link del "$bridge" 2>/dev/null || true
}
cleanup() {
  trap - EXIT INT TERM HUP
  touch "$work/stop"
  remove_namespaces
  local pid i
  for pid in $(jobs -p); do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # The devices' logs, before their folders go.
  for i in $(seq "$devices"); do
    [ -d "$(device_dir "$i")" ] || continue
    mkdir -p "$out/devices/$i"
    cp "$(device_dir "$i")"/*.log "$out/devices/$i/" 2>/dev/null || true
  done
  rm -rf "$work"
}
interrupted() { echo "$0: interrupted" >&2; exit 130; }
remove_namespaces
trap cleanup EXIT
trap interrupted INT TERM HUP

wait_until() { # seconds command...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ "$SECONDS" -lt "$deadline" ] || return 1; sleep 0.2; done
}

# --- Network: a bridge, the broker's namespace and one per device.
ip link add "$bridge" type bridge
ip link set "$bridge" up
attach() { # NAMESPACE ADDRESS LINK
  ip netns add "$1"
  ip link add "$3" type veth peer name eth0 netns "$1"
  ip link set "$3" master "$bridge" up
  ip -n "$1" addr add "$2/16" dev eth0
  ip -n "$1" link set eth0 up
  ip -n "$1" link set lo up
}
attach "$broker_ns" "$broker_address" "$prefix-vb"
for i in $(seq "$devices"); do
  attach "$(device_ns "$i")" "$(device_address "$i")" "$prefix-v$i"
done

# --- Certificates.
serials=()
for i in $(seq "$devices"); do serials+=("$(device_serial "$i")"); done
dist/fleet/make-certificates.sh --broker "$broker_address" "$work/certs" "${serials[@]}" fleet-bench

# --- The broker: the example as Debian's main file includes it, its own
# files in $work/broker (read as root: the folder is root's alone).
broker_dir=$work/broker
mkdir -p "$broker_dir/conf.d" "$broker_dir/fleet"
cp "$work/certs/ca.crt" "$work/certs/broker.crt" "$work/certs/broker.key" dist/fleet/acl "$broker_dir/fleet/"
printf '\n# The bench'"'"'s own subscriber reads as the page does.\nuser fleet-bench\ntopic read tev/#\n' >>"$broker_dir/fleet/acl"
sed -e "s|/etc/mosquitto/|$broker_dir/|g" dist/fleet/mosquitto.conf >"$broker_dir/conf.d/tev-fleet.conf"
cat >"$broker_dir/mosquitto.conf" <<CONF
user root
persistence true
persistence_location $broker_dir/
log_type error
log_type warning
log_type notice
log_type information
include_dir $broker_dir/conf.d
CONF
broker_pid=""
broker_runs() { grep -c 'mosquitto version .* running' "$out/broker.log" || true; }
runs_more_than() { [ "$(broker_runs)" -gt "$1" ]; }
start_broker() {
  local runs
  runs=$(broker_runs)
  ip netns exec "$broker_ns" mosquitto -c "$broker_dir/mosquitto.conf" >>"$out/broker.log" 2>&1 &
  broker_pid=$!
  wait_until 20 runs_more_than "$runs" || { echo "the broker did not start" >&2; exit 1; }
}
stop_broker() { kill -TERM "$broker_pid"; wait "$broker_pid" 2>/dev/null || true; }
: >"$out/broker.log"
start_broker

# --- The page, and the subscriber: every batch and every message,
# stamped on arrival.
page_log=$out/page.txt
subscriber_log=$out/subscriber.txt
ip netns exec "$broker_ns" stdbuf -oL mosquitto_sub -h "$broker_address" -p 8883 --cafile "$work/certs/ca.crt" \
  --cert "$work/certs/devices/fleet-bench/device.crt" --key "$work/certs/devices/fleet-bench/device.key" -i fleet-bench -c -q 1 \
  -t 'tev/+/#' -F '%U %r %t %p' >"$subscriber_log" 2>"$out/subscriber.err" &
ip netns exec "$broker_ns" "$page_program" --port 8081 --broker "$broker_address" --ca "$work/certs/ca.crt" \
  --certificate "$work/certs/fleet-web.crt" --key "$work/certs/fleet-web.key" 2>"$out/fleet_web.log" &
ip netns exec "$broker_ns" python3 -c '
import http.client, sys, time
out = open(sys.argv[1], "w", buffering=1)
for attempt in range(200):
    try:
        connection = http.client.HTTPConnection("127.0.0.1", 8081)
        connection.request("GET", "/events")
        response = connection.getresponse()
        break
    except OSError:
        time.sleep(0.1)
while True:
    line = response.fp.readline()
    if not line:
        break
    if line.startswith(b"data:"):
        out.write("%.6f %s\n" % (time.time(), line[5:].strip().decode()))
' "$page_log" 2>"$out/page.err" &

# --- The devices.  Each runs in its namespace, its /tmp bound from its
# folder (where this script reaches its database), a fresh /run; the
# service and tevfleet are started again whenever they end, until the run
# stops (so that this script can stop and start them by their pids).
device_main() {
  local dir=$1 service=$2 fleet=$3
  mount --bind "$dir/tmp" /tmp && mount -t tmpfs -o mode=755 tmpfs /run && mkdir /run/redis || exit 1
  redis-server --unixsocket /tmp/redis.sock --unixsocketperm 700 --port 0 --dir "$dir" --save "" \
    --appendonly no --daemonize no --loglevel warning >>"$dir/redis.log" 2>&1 &
  echo $! >"$dir/redis.pid"
  until redis-cli -s /tmp/redis.sock PING >/dev/null 2>&1; do sleep 0.05; done
  "$dir/seed.sh"
  (
    while [ ! -e "$dir/../stop" ]; do
      # shellcheck disable=SC2046 # the options, one a word
      "$fleet" --tls-dir "$dir/tls" $(cat "$dir/tevfleet.options") 2>>"$dir/tevfleet.log" &
      echo $! >"$dir/tevfleet.pid"
      wait $! || true
    done
  ) &
  while [ ! -e "$dir/../stop" ]; do
    TEV2UI_PANEL_BOARD=/tmp/board "$service" 2>>"$dir/service.log" &
    echo $! >"$dir/service.pid"
    wait $! || true
  done
}
export -f device_main

usage_of_round() { echo $((($1 % 2) ? 73 : 42)); }
for i in $(seq "$devices"); do
  dir=$(device_dir "$i")
  mkdir -p "$dir/tmp"
  ln -s "$work/certs/devices/$(device_serial "$i")" "$dir/tls"
  : >"$dir/tevfleet.options"
  cat >"$dir/seed.sh" <<SEED
#!/bin/sh
cli() { redis-cli -s /tmp/redis.sock "\$@" >/dev/null; }
cli HSET device.info serial "$(device_serial "$i")"
cli HSET logger.state usage $(usage_of_round 0) lastPacketAccess 0.0
cli HSET network.config ipRecoveryInterval 15.0 ipRecoveryEnabled FALSE
cli HSET network.state reachability global
cli HSET vpn.config enabled FALSE
cli HSET vpn.state state CONNECTED
cli HSET sdCard.state sdCardPresent FALSE sdCardWritable FALSE
cli HSET fleet.config enabled TRUE broker $broker_address port 8883 keepalive $keepalive
SEED
  chmod +x "$dir/seed.sh"
  ip netns exec "$(device_ns "$i")" unshare -m --propagation private \
    bash -c 'device_main "$@"' _ "$dir" "$service_program" "$fleet_program" </dev/null &
done

# --- Figures.
connected_since() { # LINE: connects of devices logged after line LINE of the broker's log
  tail -n +"$(($1 + 1))" "$out/broker.log" | grep -c "New client connected .* u'TEV2-" || true
}
# Per second of the broker's log, after line LINE: how many devices
# connected.  "peak SECONDS" (the seconds from the first to the last).
reconnect_figures() {
  tail -n +"$(($1 + 1))" "$out/broker.log" | awk -F: "/New client connected .* u'TEV2-/ { n[\$1]++ }
    END { peak = 0; first = 0; last = 0
          for (s in n) { if (n[s] > peak) peak = n[s]; if (!first || s < first) first = s; if (s > last) last = s }
          print peak, (first ? last - first + 1 : 0) }"
  tail -n +"$(($1 + 1))" "$out/broker.log" | awk -F: "/New client connected .* u'TEV2-/ { n[\$1]++ }
    END { for (s in n) print s, n[s] }" | sort -n >"$out/reconnects.$2"
}
cpu_sample() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8, $5 + $6 }' /proc/stat; }
cpu_busy() { # BEFORE AFTER ("busy idle" each): busy share of all cores, %
  echo "$1 $2" | awk '{ busy = $3 - $1; idle = $4 - $2; printf "%.0f", 100 * busy / (busy + idle) }'
}
lines_of() { wc -l <"$1"; }
# CPU time (clock ticks) of the processes named: the broker, or every
# device's tevfleet or service.
cpu_ticks() { local pid; for pid in "$@"; do awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0; done | awk '{ t += $1 } END { print t + 0 }'; }
pids_of() { local i; for i in $(seq "$devices"); do cat "$(device_dir "$i")/$1.pid"; done; }
# The share of one core that TICKS of CPU time over SECONDS are, %.
core_share() { echo "$1 $2 $(getconf CLK_TCK)" | awk '{ printf "%.1f", 100 * $1 / $3 / $2 }'; }

echo "Waiting for $devices devices to connect ..."
wait_until 180 eval '[ "$(connected_since 0)" -ge "$devices" ]' ||
  say "only $(connected_since 0) of $devices devices connected"
wait_until 60 eval '[ "$(grep -c " tev/[^/]*/state " "$subscriber_log")" -ge "$devices" ]' || true
sleep 2

# Panel changes: every device's usage, in turn, every round; a round
# lasts at least 2 s (the service publishes the panel from its 1 s tick).
echo "Panel changes: $rounds rounds of $devices devices ..."
changes_from=$(date +%s.%N)
cpu_before=$(cpu_sample)
# shellcheck disable=SC2046 # lists of pids
read -r broker_ticks fleet_ticks service_ticks < <(echo "$(cpu_ticks "$broker_pid") $(cpu_ticks $(pids_of tevfleet)) $(cpu_ticks $(pids_of service))")
for round in $(seq "$rounds"); do
  round_start=$SECONDS
  for i in $(seq "$devices"); do
    redis-cli -s "$(device_dir "$i")/tmp/redis.sock" HSET logger.state usage "$(usage_of_round "$round")" >/dev/null
  done
  while [ $((SECONDS - round_start)) -lt 2 ]; do sleep 0.2; done
done
sleep 2
cpu_after=$(cpu_sample)
changes_until=$(date +%s.%N)
cpu_changes=$(cpu_busy "$cpu_before" "$cpu_after")
changes_seconds=$(echo "$changes_from $changes_until" | awk '{ print $2 - $1 }')
# shellcheck disable=SC2046 # lists of pids
cpu_ours="broker $(core_share $(($(cpu_ticks "$broker_pid") - broker_ticks)) "$changes_seconds") % of a core,
  the $devices tevfleets $(core_share $(($(cpu_ticks $(pids_of tevfleet)) - fleet_ticks)) "$changes_seconds") % of a core together,
  the $devices services $(core_share $(($(cpu_ticks $(pids_of service)) - service_ticks)) "$changes_seconds") % of a core together"

# Memory, resident and private (kB), from smaps_rollup.
memory_of() { awk '/^Rss:/ { rss = $2 } /^Private_(Clean|Dirty):/ { private += $2 } END { print rss, private }' "/proc/$1/smaps_rollup"; }
broker_memory=$(memory_of "$broker_pid") # ip netns exec runs it in its own place
for pid in $(pids_of tevfleet); do memory_of "$pid"; done >"$out/tevfleet-memory.txt"
median_and_largest() { # COLUMN of the memory table
  cut -d' ' -f"$1" "$out/tevfleet-memory.txt" | sort -n | awk '{ v[NR] = $1 } END { printf "median %d kB, largest %d kB", v[int((NR + 1) / 2)], v[NR] }'
}
fleet_memory="resident $(median_and_largest 1); private $(median_and_largest 2)"

# An outage: the broker stopped for $outage s, every device's service
# stopped and started meanwhile; then the reconnects, and every event.
expected_events=1 # each device's first "service-start"
outage_run() { # NAME
  local name=$1 i log_line cpu0 cpu1 figures
  echo "Broker outage ($name): $outage s ..."
  stop_broker
  for i in $(seq "$devices"); do kill -TERM "$(cat "$(device_dir "$i")/service.pid")" 2>/dev/null || true; done
  expected_events=$((expected_events + 2))
  sleep "$outage"
  log_line=$(lines_of "$out/broker.log")
  cpu0=$(cpu_sample)
  start_broker
  wait_until 600 eval '[ "$(connected_since "$log_line")" -ge "$devices" ]' ||
    say "$name: only $(connected_since "$log_line") of $devices devices came back"
  cpu1=$(cpu_sample)
  figures=$(reconnect_figures "$log_line" "$name")
  say "$name: reconnects: peak ${figures% *} in one second (a tenth of the fleet: $((devices / 10 > 0 ? devices / 10 : 1))), over ${figures#* } s; machine CPU meanwhile $(cpu_busy "$cpu0" "$cpu1") %"
  wait_until 120 eval '[ "$(grep -c " tev/[^/]*/events " "$subscriber_log")" -ge "$((devices * expected_events))" ]' || true
}
outage_run with-spread
# The same without the per-device spread: tevfleet started again with the
# spread off.
restart_line=$(lines_of "$out/broker.log")
for i in $(seq "$devices"); do
  echo "--retry-window 0.001" >"$(device_dir "$i")/tevfleet.options"
  kill -TERM "$(cat "$(device_dir "$i")/tevfleet.pid")" 2>/dev/null || true
done
wait_until 120 eval '[ "$(connected_since "$restart_line")" -ge "$devices" ]' ||
  say "after tevfleet's restart without the spread only $(connected_since "$restart_line") of $devices devices connected"
sleep 2
outage_run without-spread

# --- The report.
# What each device wrote (its event counter) and still holds unsent.
for i in $(seq "$devices"); do
  socket=$(device_dir "$i")/tmp/redis.sock
  echo "$(device_serial "$i") $(redis-cli -s "$socket" GET fleet.eventSequence.info) $(redis-cli -s "$socket" LLEN fleet.events.info)"
done >"$out/events-written.txt"
python3 - "$page_log" "$subscriber_log" "$changes_from" "$changes_until" "$out/events-written.txt" <<'PY' | tee -a "$report"
import json, sys
page_log, subscriber_log, written_file = sys.argv[1], sys.argv[2], sys.argv[5]
start, end = float(sys.argv[3]), float(sys.argv[4])
apple = 978307200  # the device's absolute time counts from 2001

def stamped(path):
    for line in open(path, errors="replace"):
        arrived, _, rest = line.rstrip("\n").partition(" ")
        try:
            yield float(arrived), rest
        except ValueError:
            pass

def change_time(panel):
    return float(panel.get("lastChange", "0") or 0) + apple

# The page's batches: a device's entry is new when its "lastChange" is.
page_latencies, page_events, last_seen = [], {}, {}
for arrived, data in stamped(page_log):
    try:
        batch = json.loads(data)
    except ValueError:
        continue
    for device in batch.get("devices", []):
        changed = change_time(device.get("panel", {}))
        if last_seen.get(device.get("serial")) != changed:
            last_seen[device.get("serial")] = changed
            if start <= changed <= end:
                page_latencies.append(arrived - changed)
    for event in batch.get("events", []):
        page_events.setdefault(event.get("serial"), {})[event.get("seq")] = event

subscriber_latencies, subscriber_events = [], {}
for arrived, rest in stamped(subscriber_log):
    parts = rest.split(" ", 2)
    if len(parts) < 3:
        continue
    retained, topic, payload = parts
    try:
        message = json.loads(payload)
    except ValueError:
        continue
    if topic.endswith("/state") and retained == "0":
        changed = change_time(message.get("panel", {}))
        if start <= changed <= end:
            subscriber_latencies.append(arrived - changed)
    elif topic.endswith("/events"):
        subscriber_events.setdefault(topic.split("/")[1], {})[message.get("seq")] = message

def latency_line(name, latencies):
    if not latencies:
        return "panel change to %s: no change arrived" % name
    latencies.sort()
    q = lambda f: 1000 * latencies[min(len(latencies) - 1, int(f * len(latencies)))]
    return "panel change to %s: %d changes, median %.0f ms, 99th percentile %.0f ms, largest %.0f ms" % (
        name, len(latencies), q(0.5), q(0.99), 1000 * latencies[-1])
print(latency_line("the page's event stream (fleet_web)", page_latencies))
print(latency_line("the subscriber (broker's delivery)", subscriber_latencies))

written = pending = 0
lost = {"page": 0, "subscriber": 0}
dropped = 0
for line in open(written_file):
    serial, last, unsent = (line.split() + ["0", "0"])[:3]
    last = int(last or 0)
    written += last
    pending += int(unsent or 0)
    for name, events in (("page", page_events), ("subscriber", subscriber_events)):
        by_seq = events.get(serial, {})
        lost[name] += sum(1 for seq in range(1, last + 1) if seq not in by_seq)
    dropped += sum(1 for m in subscriber_events.get(serial, {}).values() if m.get("event") == "dropped")
print("events: %d written by the services; received %d by the page, %d by the subscriber (distinct serial and seq); "
      "lost %d to the page, %d to the subscriber; %d still in the devices' lists; %d \"dropped\" events"
      % (written, sum(len(e) for e in page_events.values()), sum(len(e) for e in subscriber_events.values()),
         lost["page"], lost["subscriber"], pending, dropped))
PY
say "memory: broker resident/private $(echo "$broker_memory" | awk '{ printf "%d kB / %d kB", $1, $2 }'); tevfleet $fleet_memory"
say "CPU while the panel changes flowed ($changes_seconds s): the machine $cpu_changes % busy of $(nproc) cores (shared with other work);
  $cpu_ours"
