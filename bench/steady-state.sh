#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The cost of the service's steady state, side by side with the floor
# program (bench/Floor.cpp), which does the same panel accesses and
# database reads per second with raw code, in two builds: with raw
# hiredis (the floor) and with no client library at all, each read a
# command formatted by hand, written to the socket and its reply parsed in
# place (the raw floor).  Every figure is given against both:
#
#   - CPU instructions per second of service time (valgrind callgrind,
#     repeatable): each program is counted over a short and a long run on a
#     virtual clock, and the difference per second is taken, so start-up
#     and tear-down cancel out;
#   - the same for the device executable Tev2UI itself, beside the floor
#     on the real devices' back end, both on the emulated devices (below)
#     and on the real clock: callgrind over a short and a long run of real
#     time, the difference per second.  Tev2UI runs as systemd runs it,
#     telling a socket of this script's that it is ready, its status and
#     the watchdog's pings ("NOTIFY_SOCKET", "WATCHDOG_USEC" of 10 s);
#   - CPU time and wake-ups (voluntary context switches), over a span of
#     real time, read from /proc/<pid>;
#   - then, over a second span, the sleeps each program's loop ends
#     (nanosleep and clock_nanosleep calls, counted with strace -c): the
#     wake-ups that are not waits for a reply;
#   - memory 10 s after start (/proc/<pid>/smaps_rollup: resident set,
#     proportional set, private dirty), of the device executable Tev2UI
#     and both floors on the real devices' back end, and of Tev2UI-sim and
#     both floors on the simulated board, all six running side by side;
#     where each private dirty page lies (/proc/<pid>/smaps, per mapping)
#     goes to $out/private-pages.<program>;
#   - start-up: the time from the start of Tev2UI and of the device floors
#     to their first panel access (first_panel_access), median and
#     shortest of 9 runs (on a busy machine the shortest is the steadier).
#
# The device executables run on emulated devices, in a mount namespace of
# their own whose /dev holds only null, mem and i2c-0: /dev/mem is a sparse
# file (the PIO page at 0xFFFFF000 is a page of an ordinary file there) and
# /dev/i2c-0 an ordinary file, on which the I2C address request fails: the
# LED bar is not written, and Tev2UI reports that once a second (the floor
# silently).
#
# All run against one real redis-server at the service's endpoints
# ("/tmp/redis.sock"), in a private mount and network namespace (root), so
# the machine's own Redis is never touched.
#
#   bench/steady-state.sh [real-seconds]       (default 20)
#
# Environment: TEV_BUILD_DIR (default build), STEADY_SHORT / STEADY_LONG
# (virtual seconds of the two callgrind runs, default 20 and 120),
# STEADY_DEVICE_SHORT / STEADY_DEVICE_LONG (real seconds of the device
# executables' callgrind runs, default 15 and 45).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${TEV_BUILD_DIR:-$top/build}
real_seconds=${1:-20}
short=${STEADY_SHORT:-20}
long=${STEADY_LONG:-120}
device_short=${STEADY_DEVICE_SHORT:-15}
device_long=${STEADY_DEVICE_LONG:-45}

. scripts/lib/world.sh
{ command -v valgrind && command -v strace; } >/dev/null || scripts/setup.sh test
begin_scripted_run steady-state \
  "Tev2UI Tev2UI-sim steady_state_floor steady_state_floor_device steady_state_floor_raw
   steady_state_floor_raw_device first_panel_access" "$@"
service="$build/src/service/Tev2UI-sim"
floor="$build/bench/steady_state_floor"
device_service="$build/src/service/Tev2UI"
device_floor="$build/bench/steady_state_floor_device"
raw_floor="$build/bench/steady_state_floor_raw"
raw_device_floor="$build/bench/steady_state_floor_raw_device"

# Pages of a file just written that the kernel has not yet written back
# count as dirty in every process that maps them: write the programs and
# libraries out first, so that only the processes' own changes count.
sync "$service" "$device_service" "$floor" "$device_floor" "$raw_floor" "$raw_device_floor" \
  "$build"/platform/*/lib*.so.* "$build"/src/Common/lib*.so.*

# A quiet device: reachable, no VPN, no card, IP recovery off, so no
# helper is ever started and every tick does its plain reads.
cli HSET device.info serial "TEV2-000A1B80"
cli HSET logger.state usage 42 lastPacketAccess 700000000.0
cli HSET network.config ipRecoveryInterval 15.0 ipRecoveryEnabled FALSE
cli HSET network.state reachability global
cli HSET vpn.config enabled FALSE
cli HSET vpn.state state CONNECTED
cli HSET sdCard.state sdCardPresent FALSE sdCardWritable FALSE

# Instructions of one run (callgrind's "Collected" total).
instructions() {
  local name=$1; shift
  valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.$name" "$@" >/dev/null 2>"$out/valgrind.$name.log"
  sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$out/valgrind.$name.log"
}

service_instructions() {
  TEV2UI_CLOCK_RATE=virtual TEV2UI_RUN_SECONDS=$2 instructions "service-$1" "$service"
}
floor_instructions() {
  instructions "floor-$1" "$floor" --virtual --seconds "$2"
}
raw_floor_instructions() {
  instructions "raw-floor-$1" "$raw_floor" --virtual --seconds "$2"
}

echo "Counting instructions (callgrind, virtual clock: ${short} s and ${long} s of service time) ..."
s_short=$(service_instructions short "$short")
s_long=$(service_instructions long "$long")
f_short=$(floor_instructions short "$short")
f_long=$(floor_instructions long "$long")
r_short=$(raw_floor_instructions short "$short")
r_long=$(raw_floor_instructions long "$long")
span=$((long - short))
s_rate=$(( (s_long - s_short) / span ))
f_rate=$(( (f_long - f_short) / span ))
r_rate=$(( (r_long - r_short) / span ))

# Instructions per second of service time of each function (its own, not
# its callees'), from the difference of the two runs' profiles (that
# lasted `span` seconds more) into $out/profile.<name>, largest first.
per_second_profile() {
  local name=$1 span=${2:-$span} run
  for run in short long; do
    callgrind_annotate --threshold=100 --auto=no "$out/callgrind.$name-$run" |
      awk '/file:function/ { on = 1; next }
           on && /^ *[0-9,]+ +\(/ { ir = $1; gsub(",", "", ir)
                                   sub(/^ *[0-9,]+ +\( *[0-9.]+%\) +/, ""); sub(/ \[[^]]*\]$/, "")
                                   print ir "\t" $0 }' >"$out/functions.$name-$run"
  done
  awk -F'\t' -v span="$span" 'NR == FNR { short[$2] = $1; next }
      { rate = ($1 - short[$2]) / span; if (rate >= 1) printf "%9.0f  %s\n", rate, $2 }' \
    "$out/functions.$name-short" "$out/functions.$name-long" | sort -nr >"$out/profile.$name"
}
per_second_profile service
per_second_profile floor
per_second_profile raw-floor

# CPU time (ns on CPU, /proc/<pid>/schedstat), voluntary and involuntary
# context switches, between two samples taken real_seconds apart after a
# warm-up of 2 s.
sample() {
  local pid=$1
  local cpu vol invol
  cpu=$(cut -d' ' -f1 "/proc/$pid/schedstat")
  vol=$(sed -n 's/^voluntary_ctxt_switches:[[:space:]]*//p' "/proc/$pid/status")
  invol=$(sed -n 's/^nonvoluntary_ctxt_switches:[[:space:]]*//p' "/proc/$pid/status")
  echo "$cpu $vol $invol"
}
measure_real() {
  local pid=$1
  sleep 2
  read -r c0 v0 i0 < <(sample "$pid")
  sleep "$real_seconds"
  read -r c1 v1 i1 < <(sample "$pid")
  awk -v c="$((c1 - c0))" -v v="$((v1 - v0))" -v i="$((i1 - i0))" -v t="$real_seconds" \
    'BEGIN { printf "%.3f %.1f %.1f", c / 1e6 / t, v / t, i / t }'
}

# Sleeps per second over real_seconds, counted after the /proc figures
# were taken (tracing adds switches of its own).
loop_sleeps() {
  local pid=$1 log=$2 tracer
  strace -f -c -e trace=nanosleep,clock_nanosleep -o "$log" -p "$pid" 2>/dev/null &
  tracer=$!
  sleep "$real_seconds"
  kill -INT $tracer
  wait $tracer || true
  awk -v t="$real_seconds" '$NF ~ /nanosleep$/ { calls += $4 } END { printf "%.1f", calls / t }' "$log"
}

# The writes of the published front panel ("frontPanel.info": HSET and
# DEL) the server has run so far.
publish_calls() {
  redis-cli -s /tmp/redis.sock INFO commandstats | awk -F'[:=,]' '/^cmdstat_(hset|del):/ { n += $3 } END { print n + 0 }'
}

echo "Measuring ${real_seconds} s of real time each, then ${real_seconds} s of sleeps each ..."
"$service" &
pid=$!
sleep 1 # the first publication
p0=$(publish_calls)
t0=$(date +%s)
s_real=$(measure_real $pid)
s_sleeps=$(loop_sleeps $pid "$out/strace.service")
p1=$(publish_calls)
t1=$(date +%s)
kill -TERM $pid
wait $pid || true
"$floor" --seconds $((2 * real_seconds + 5)) >/dev/null &
pid=$!
f_real=$(measure_real $pid)
f_sleeps=$(loop_sleeps $pid "$out/strace.floor")
wait $pid || true

read -r s_cpu s_vol s_invol <<<"$s_real"
read -r f_cpu f_vol f_invol <<<"$f_real"

# The panel's devices for the device executables (see the top).
devices="$work/devices"
mkdir -p "$devices"
truncate -s $((0xFFFFF000 + 4096)) "$devices/mem"
# The button's line (24) reads high, released, as on a device nobody
# touches: the pin data status register of the PIO block (page 0xFFFFF000,
# block at 0x600, PDSR at 0x3C) has every bit set.  The programs never
# write that register.
printf '\377\377\377\377' | dd of="$devices/mem" bs=1 seek=$((0xFFFFF000 + 0x600 + 0x3C)) conv=notrunc status=none
: >"$devices/i2c-0"
: >"$devices/null"
# A command run with the emulated devices (an array, so that a program
# started with it in the background is $! itself).
on_emulated_devices=(unshare -m --propagation private sh -c '
    devices=$1; shift
    mount --bind /dev/null "$devices/null"
    mount -t tmpfs -o mode=755 tmpfs /dev
    for name in null mem i2c-0; do : >"/dev/$name"; mount --bind "$devices/$name" "/dev/$name"; done
    exec "$@"' sh "$devices")

# The device executables' instructions, on the real clock.  Tev2UI has no
# clock switches: its run is timed from its first line (the LED bar's
# failure on the emulated bus, said once when it starts), and SIGTERM goes
# half a second before the span ends, so that the signal window that stops
# it comes about when the span ends.  Under valgrind a run may still take
# a tick more or less; the seconds it ran are its 1 s ticks, counted as the
# calls of the 1 s tick's callback in its profile.  The floor times its own
# run.
notify_socket="$work/notify.sock"
/usr/bin/python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
open(sys.argv[2], "w").close()
with open(sys.argv[2], "ab", buffering=0) as log:
    while True:
        log.write(s.recv(4096))' "$notify_socket" "$out/notify.log" &
notify_reader=$!
device_run() {
  local name=$1 seconds=$2 pid
  "${on_emulated_devices[@]}" env NOTIFY_SOCKET="$notify_socket" WATCHDOG_USEC=10000000 \
    valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.$name" "$device_service" \
    >/dev/null 2>"$out/valgrind.$name.log" &
  pid=$!
  for _ in $(seq 600); do
    grep -q '^Unable to' "$out/valgrind.$name.log" && break
    sleep 0.05
  done
  sleep "$(awk -v s="$seconds" 'BEGIN { print s - 0.5 }')"
  kill -TERM $pid
  wait $pid || true
  echo "$(sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$out/valgrind.$name.log")" \
    "$(calls_of __UITimer1sCallBack "$out/callgrind.$name")"
}
# How often a function was called, from a callgrind profile: its calls
# from every caller ("cfn=" names the callee, the "calls=" line after it
# counts them; a name is written once, later only its number).
calls_of() { # function profile
  awk -v want="$1" '
    /^c?fn=\([0-9]+\)/ {
      id = $1; sub(/^c?fn=/, "", id)
      if (NF > 1) { name = $0; sub(/^[^ ]* /, "", name); names[id] = name }
    }
    /^cfn=/ { callee = names[id]; next }
    /^calls=/ { if (index(callee, want) > 0) { split($1, c, "="); total += c[2] } callee = "" }
    END { print total + 0 }' "$2"
}
device_floor_run() { # name program seconds
  "${on_emulated_devices[@]}" valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.$1" \
    "$2" --seconds "$3" >/dev/null 2>"$out/valgrind.$1.log"
  sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$out/valgrind.$1.log"
}
echo "Counting instructions of Tev2UI and the device floor (callgrind, real clock: ${device_short} s and ${device_long} s) ..."
read -r d_short d_short_ticks < <(device_run device-short "$device_short")
read -r d_long d_long_ticks < <(device_run device-long "$device_long")
e_short=$(device_floor_run floor-device-short "$device_floor" "$device_short")
e_long=$(device_floor_run floor-device-long "$device_floor" "$device_long")
q_short=$(device_floor_run raw-floor-device-short "$raw_device_floor" "$device_short")
q_long=$(device_floor_run raw-floor-device-long "$raw_device_floor" "$device_long")
kill $notify_reader 2>/dev/null || true
wait $notify_reader 2>/dev/null || true
device_span=$((device_long - device_short))
d_rate=$(((d_long - d_short) / (d_long_ticks - d_short_ticks)))
e_rate=$(((e_long - e_short) / device_span))
q_rate=$(((q_long - q_short) / device_span))
per_second_profile device "$((d_long_ticks - d_short_ticks))"
per_second_profile floor-device "$device_span"
per_second_profile raw-floor-device "$device_span"

# "rss pss private-dirty" in kB, and where each private dirty page lies
# (kB per mapped file; [anon], [heap] and [stack] for the rest) into $2.
memory() {
  local pid=$1 pages=$2
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = $6 == "" ? "[anon]" : $6 }
       /^Private_Dirty:/ { if ($2 > 0) kb[name] += $2 }
       END { for (name in kb) printf "%6d kB  %s\n", kb[name], name }' "/proc/$pid/smaps" | sort -nr >"$pages"
  awk '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } /^Private_Dirty:/ { d = $2 } END { print r, p, d }' \
    "/proc/$pid/smaps_rollup"
}

echo "Measuring memory 10 s after start, the six programs side by side ..."
"${on_emulated_devices[@]}" "$device_service" >"$out/Tev2UI.out" 2>"$out/Tev2UI.err" &
pids=($!)
"${on_emulated_devices[@]}" "$device_floor" --seconds 15 >/dev/null &
pids+=($!)
"$service" >/dev/null 2>&1 &
pids+=($!)
"$floor" --seconds 15 >/dev/null &
pids+=($!)
"${on_emulated_devices[@]}" "$raw_device_floor" --seconds 15 >/dev/null &
pids+=($!)
"$raw_floor" --seconds 15 >/dev/null &
pids+=($!)
sleep 10
read -r d_rss d_pss d_dirty < <(memory "${pids[0]}" "$out/private-pages.Tev2UI")
read -r e_rss e_pss e_dirty < <(memory "${pids[1]}" "$out/private-pages.floor-device")
read -r s_rss s_pss s_dirty < <(memory "${pids[2]}" "$out/private-pages.Tev2UI-sim")
read -r f_rss f_pss f_dirty < <(memory "${pids[3]}" "$out/private-pages.floor")
read -r q_rss q_pss q_dirty < <(memory "${pids[4]}" "$out/private-pages.raw-floor-device")
read -r r_rss r_pss r_dirty < <(memory "${pids[5]}" "$out/private-pages.raw-floor")
kill -TERM "${pids[@]}" 2>/dev/null || true
for pid in "${pids[@]}"; do wait "$pid" || true; done

# Microseconds from start to the first panel access over 9 runs: "median shortest".
startup() {
  local run
  for run in $(seq 9); do
    "${on_emulated_devices[@]}" "$build/bench/first_panel_access" /dev/mem "$@" 2>/dev/null
  done | sort -n | awk 'NR == 1 { low = $1 } NR == 5 { median = $1 } END { print median, low }'
}
echo "Measuring start-up to the first panel access, 9 runs each ..."
read -r d_start d_start_low < <(startup "$device_service")
read -r e_start e_start_low < <(startup "$device_floor" --seconds 5)
read -r q_start q_start_low < <(startup "$raw_device_floor" --seconds 5)
ratio_of() { awk -v s="$1" -v f="$2" 'BEGIN { if (f > 0) printf "%.2f", s / f; else print "-" }'; }
ratio=$(ratio_of "$s_rate" "$f_rate")
cpu_ratio=$(ratio_of "$s_cpu" "$f_cpu")
device_ratio=$(ratio_of "$d_rate" "$e_rate")
raw_ratio=$(ratio_of "$s_rate" "$r_rate")
raw_device_ratio=$(ratio_of "$d_rate" "$q_rate")

printf '\n%-40s %14s %14s %8s\n' "per second of service time" "Tev2UI-sim" "floor" "ratio"
printf '%-40s %14d %14d %8s\n' "instructions (callgrind)" "$s_rate" "$f_rate" "$ratio"
printf '%-40s %14s %14d %8s\n' "  against the raw floor" "" "$r_rate" "$raw_ratio"
printf '%-40s %14s %14s %8s\n' "CPU time, ms" "$s_cpu" "$f_cpu" "$cpu_ratio"
printf '%-40s %14s %14s\n' "wake-ups (voluntary context switches)" "$s_vol" "$f_vol"
printf '%-40s %14s %14s\n' "  of them sleeps of the loop (strace)" "$s_sleeps" "$f_sleeps"
printf '%-40s %14s %14s\n' "involuntary context switches" "$s_invol" "$f_invol"
printf '%-40s %14d %14d %8s\n' "instructions, Tev2UI, real clock" "$d_rate" "$e_rate" "$device_ratio"
printf '%-40s %14s %14d %8s\n' "  against the raw floor (device)" "" "$q_rate" "$raw_device_ratio"
printf '%-40s %14s %14s\n' "  (device executables, emulated devices)" "Tev2UI" "floor (device)"
printf '%-40s %14s\n' "front-panel writes (HSET, DEL)" "$(awk -v n="$((p1 - p0))" -v t="$((t1 - t0))" 'BEGIN { printf "%.2f", n / t }')"
echo
echo "Timer fires per second: 50 (20 ms) + 1 (signals) + 1 (1 s) + 0.5 (2 s) = 52.5;"
echo "every database read adds one wait for its reply (about 6.1 per second)."

printf '\n%-28s %7s %7s %6s %7s %6s %11s %7s %6s %7s %6s\n' "memory 10 s after start, kB" "Tev2UI" \
  "floor" "ratio" "raw" "ratio" "Tev2UI-sim" "floor" "ratio" "raw" "ratio"
printf '%-28s %7s %7s %6s %7s %6s %11s %7s %6s %7s %6s\n' "" "" "(device)" "" "(device)" "" "" "" "" "" ""
for row in "resident set:rss" "proportional set:pss" "private dirty:dirty"; do
  name=${row%%:*} field=${row#*:}
  d="d_$field" e="e_$field" q="q_$field" s_="s_$field" f="f_$field" r="r_$field"
  printf '%-28s %7d %7d %6s %7d %6s %11d %7d %6s %7d %6s\n' "$name" \
    "${!d}" "${!e}" "$(ratio_of "${!d}" "${!e}")" "${!q}" "$(ratio_of "${!d}" "${!q}")" \
    "${!s_}" "${!f}" "$(ratio_of "${!s_}" "${!f}")" "${!r}" "$(ratio_of "${!s_}" "${!r}")"
done
milliseconds() { awk -v u="$1" 'BEGIN { printf "%.2f", u / 1000 }'; }
printf '%-28s %7s %7s %6s %7s %6s\n' "start-up to first panel access," "" "" "" "" ""
printf '%-28s %7s %7s %6s %7s %6s\n' "  ms, median of 9" "$(milliseconds "$d_start")" "$(milliseconds "$e_start")" \
  "$(ratio_of "$d_start" "$e_start")" "$(milliseconds "$q_start")" "$(ratio_of "$d_start" "$q_start")"
printf '%-28s %7s %7s %6s %7s %6s\n' "  ms, shortest of 9" "$(milliseconds "$d_start_low")" \
  "$(milliseconds "$e_start_low")" "$(ratio_of "$d_start_low" "$e_start_low")" \
  "$(milliseconds "$q_start_low")" "$(ratio_of "$d_start_low" "$q_start_low")"
echo "Private dirty pages per mapping: $out/private-pages.{Tev2UI,floor-device,raw-floor-device,Tev2UI-sim,floor,raw-floor}"
echo

verdict() {
  awk -v name="$1" -v r="$2" -v t="$3" 'BEGIN { if (r > t) { print name " ratio " r " is above the target of " t; exit 1 }
                                                print name " ratio " r " is within the target of " t }'
}
status=0
verdict "instruction" "$ratio" 1.15 || status=1
verdict "Tev2UI instruction" "$device_ratio" 1.15 || status=1
verdict "Tev2UI private dirty memory" "$(ratio_of "$d_dirty" "$e_dirty")" 1.5 || status=1
verdict "Tev2UI resident set" "$(ratio_of "$d_rss" "$e_rss")" 2 || status=1
verdict "Tev2UI instruction (raw floor)" "$raw_device_ratio" 1.15 || status=1
verdict "Tev2UI private dirty memory (raw floor)" "$(ratio_of "$d_dirty" "$q_dirty")" 1.4 || status=1
echo "Instructions per second of service time by function: $out/profile.{service,floor,raw-floor}; the service's first:"
head -n 10 "$out/profile.service"
echo "Tev2UI's first ($out/profile.{device,floor-device,raw-floor-device}):"
head -n 10 "$out/profile.device"
echo "Profiles: callgrind_annotate $out/callgrind.service-long $out/callgrind.device-long"
exit $status
