#!/usr/bin/env bash
# The cost of the service's steady state, side by side with the floor
# program (bench/Floor.cpp), which does the same panel accesses and
# database reads per second with raw code and raw hiredis:
#
#   - CPU instructions per second of service time (valgrind callgrind,
#     repeatable): each program is counted over a short and a long run on a
#     virtual clock, and the difference per second is taken, so start-up
#     and tear-down cancel out;
#   - CPU time, wake-ups (voluntary context switches) and resident memory,
#     over a span of real time, read from /proc/<pid>;
#   - then, over a second span, the sleeps each program's loop ends
#     (nanosleep and clock_nanosleep calls, counted with strace -c): the
#     wake-ups that are not waits for a reply.
#
# Both run against one real redis-server at the service's endpoints
# ("/tmp/redis.sock"), in a private mount and network namespace (root), so
# the machine's own Redis is never touched.
#
#   bench/steady-state.sh [real-seconds]       (default 20)
#
# Environment: TEV_BUILD_DIR (default build), STEADY_SHORT / STEADY_LONG
# (virtual seconds of the two callgrind runs, default 20 and 120).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${TEV_BUILD_DIR:-$top/build}
real_seconds=${1:-20}
short=${STEADY_SHORT:-20}
long=${STEADY_LONG:-120}

. scripts/lib/world.sh
{ command -v valgrind && command -v strace; } >/dev/null || scripts/setup.sh
begin_scripted_run steady-state "Tev2UI-sim steady_state_floor" "$@"
service="$build/src/service/Tev2UI-sim"
floor="$build/bench/steady_state_floor"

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

echo "Counting instructions (callgrind, virtual clock: ${short} s and ${long} s of service time) ..."
s_short=$(service_instructions short "$short")
s_long=$(service_instructions long "$long")
f_short=$(floor_instructions short "$short")
f_long=$(floor_instructions long "$long")
span=$((long - short))
s_rate=$(( (s_long - s_short) / span ))
f_rate=$(( (f_long - f_short) / span ))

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
memory() {
  local pid=$1
  echo "$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status") $(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status")"
}
measure_real() {
  local pid=$1
  sleep 2
  read -r c0 v0 i0 < <(sample "$pid")
  sleep "$real_seconds"
  read -r c1 v1 i1 < <(sample "$pid")
  read -r rss hwm < <(memory "$pid")
  awk -v c="$((c1 - c0))" -v v="$((v1 - v0))" -v i="$((i1 - i0))" -v t="$real_seconds" -v rss="$rss" -v hwm="$hwm" \
    'BEGIN { printf "%.3f %.1f %.1f %d %d", c / 1e6 / t, v / t, i / t, rss, hwm }'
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

read -r s_cpu s_vol s_invol s_rss s_hwm <<<"$s_real"
read -r f_cpu f_vol f_invol f_rss f_hwm <<<"$f_real"
ratio=$(awk -v s="$s_rate" -v f="$f_rate" 'BEGIN { printf "%.2f", s / f }')
cpu_ratio=$(awk -v s="$s_cpu" -v f="$f_cpu" 'BEGIN { if (f > 0) printf "%.2f", s / f; else print "-" }')

printf '\n%-40s %14s %14s %8s\n' "per second of service time" "Tev2UI-sim" "floor" "ratio"
printf '%-40s %14d %14d %8s\n' "instructions (callgrind)" "$s_rate" "$f_rate" "$ratio"
printf '%-40s %14s %14s %8s\n' "CPU time, ms" "$s_cpu" "$f_cpu" "$cpu_ratio"
printf '%-40s %14s %14s\n' "wake-ups (voluntary context switches)" "$s_vol" "$f_vol"
printf '%-40s %14s %14s\n' "  of them sleeps of the loop (strace)" "$s_sleeps" "$f_sleeps"
printf '%-40s %14s %14s\n' "involuntary context switches" "$s_invol" "$f_invol"
printf '%-40s %14s %14s\n' "resident memory, kB (now / peak)" "$s_rss / $s_hwm" "$f_rss / $f_hwm"
printf '%-40s %14s\n' "front-panel writes (HSET, DEL)" "$(awk -v n="$((p1 - p0))" -v t="$((t1 - t0))" 'BEGIN { printf "%.2f", n / t }')"
echo
echo "Timer fires per second: 50 (20 ms) + 1 (signals) + 1 (1 s) + 0.5 (2 s) = 52.5;"
echo "every database read adds one wait for its reply (about 6.1 per second)."
awk -v r="$ratio" 'BEGIN { if (r > 1.3) { print "instruction ratio " r " is above the target of 1.3"; exit 1 }
                         print "instruction ratio " r " is within the target of 1.3" }'
echo "Profiles: callgrind_annotate $out/callgrind.service-long"
