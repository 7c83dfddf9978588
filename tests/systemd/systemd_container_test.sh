#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The service under a real systemd, as the device runs it: systemd-nspawn
# boots this machine's own systemd on its own file tree (/usr read-only,
# everything else a fresh tmpfs, a network of its own), with the test's
# units in place of /etc/systemd/system and the build's install tree
# (cmake --install, the files the packages carry) laid over /usr.  Debian's
# redis-server.service and the installed tev2ui.service are enabled there;
# a drop-in runs the simulator build in place of /usr/sbin/Tev2UI, with
# the panel board in a file this test reads.  Checked:
#   - on this machine (no device tree of an AT91SAM9) the unit is not
#     started at boot, and its status says which condition failed; a
#     drop-in that resets the condition starts it, as on the device;
#   - tev2ui starts after redis-server, is active, and its status text is
#     the line of what the panel shows; the operator's options are read
#     from /etc/default/tev2ui (-v there: the routine lines);
#   - a panel failure reaches `journalctl -p err`, the routine lines do not;
#   - a stopped redis-server: the status says "database not answering",
#     the journal has one warning for the loss and one line for the return;
#   - the hardware build without its devices (no /dev/mem, no I2C) and
#     without a database writes a handful of lines in a minute: each
#     failure once, then a summary a minute with its count;
#   - a loop that stops turning (SIGSTOP) is ended by the watchdog and the
#     service started again (NRestarts=1), its panel driven again;
#   - `systemctl stop` ends it in order (the LED bar dark) and it is not
#     started again, while the transfer tool it started finishes;
#   - with the installed drop-in for redis-server.service and the group
#     "tevdb" made from the installed sysusers.d file, the database is
#     reached only over /run/redis/redis-server.sock, by root, "redis" and
#     the group's members: an account outside the group cannot connect,
#     nothing listens on TCP, a member is held to the rules through a
#     restricted session of tevdb, and tevdb as root works;
#   - a stopped unit lists the helper that outlives it under its cgroup,
#     and the helpers of the confined unit work as root and write under
#     /etc and /var;
#   - a crash loop is started again with a growing delay, and exit status
#     1 (a start-up that failed) is not started again;
#   - a PC's tev2ui-sim.service (the install component "sim") runs the
#     simulated device beside redis-server, as an account of the group
#     "tevdb", with its panel in /run/tev2ui-sim/board;
#   - tevfleet.service is skipped without the device's key, and with it
#     (root's, 0600) runs as a transient account of the group "tevdb" that
#     tells a TLS broker in the container "1" and, at its stop, "0".
#
#   systemd_container_test.sh BUILD_DIR BOARD_CONTROL CROSSCOMPILING
#
# BOARD_CONTROL is bench/panel_board_control, empty in a build without the
# benchmarks.  Skips (77), saying why, where no container can be booted:
# not root of the machine, no systemd-nspawn, a cross build, or a
# container that does not come up.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR BOARD_CONTROL CROSSCOMPILING}
board_control=${2-}
crosscompiling=${3:-FALSE}

skip() { echo "SKIP: $*"; exit 77; }
case $crosscompiling in
  1 | ON | TRUE | YES) skip "a cross build: the container runs this machine's own programs" ;;
esac
[ -n "$board_control" ] || skip "built without the benchmarks (bench/panel_board_control reads the simulated board)"
[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
read -r inside outside count </proc/self/uid_map
[ "$inside $outside $count" = "0 0 4294967295" ] ||
  skip "root of a user namespace only (uid_map: $inside $outside $count); systemd-nspawn needs the machine's root"
for program in systemd-nspawn nsenter; do
  command -v "$program" >/dev/null || skip "$program is not installed (scripts/setup.sh installs systemd-container)"
done
[ -x /lib/systemd/systemd ] || skip "systemd is not installed"
[ -f /lib/systemd/system/redis-server.service ] || skip "redis-server.service is not installed (package redis-server)"

build=$(cd "$build" && pwd)
. "$(dirname "$0")/../../scripts/lib/world.sh"
for program in src/service/Tev2UI-sim tests/standin/bin/TevTransfer; do
  [ -x "$build/$program" ] || { echo "FAIL: $build/$program is missing" >&2; exit 1; }
done

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
ok() { echo "ok (${SECONDS} s): $*"; }

# The test's files lie in the build tree, not under /tmp, which the
# container's systemd empties at boot.  $shared is seen at the same path
# inside the container: the simulator and the stand-in, the panel board
# and the stand-in's logs.
mkdir -p "$build/tests/systemd"
work=$(mktemp -d "$build/tests/systemd/container.XXXXXX")
shared=$work/shared
units=$work/etc/systemd/system
machine=tev2ui-test-$$
nspawn_pid="" leader=""

# ---- Clean-up: the container ends by SIGTERM (an orderly shutdown of its
# systemd), then what nspawn leaves on the machine goes: its cgroups and
# its folders under /run/systemd.
nspawn_run=/run/systemd/nspawn
left_before=()
for path in "$nspawn_run" "$nspawn_run/propagate" /run/systemd/nspawn-root /run/systemd; do
  [ -e "$path" ] && left_before+=("$path")
done
existed_before() { # path
  local path
  for path in "${left_before[@]}"; do [ "$path" = "$1" ] && return 0; done
  return 1
}
cgroups=()

in_container() { nsenter -t "$leader" -a "$@"; }

show_diagnostics() {
  [ -n "$leader" ] && kill -0 "$leader" 2>/dev/null || return 0
  echo "--- systemctl status (container):"
  in_container systemctl status --no-pager --full tev2ui redis-server 2>&1 | tail -40 || true
  echo "--- journal of the container (end):"
  in_container journalctl --no-pager -n 60 -o short-monotonic 2>&1 || true
  echo "--- the stand-in's log:"
  cat "$shared/helpers.log" 2>/dev/null || true
}

nspawn_ended() { ! kill -0 "$nspawn_pid" 2>/dev/null; }
stop_container() {
  [ -n "$nspawn_pid" ] || return 0
  if kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    if ! wait_until 30 nspawn_ended; then
      fail "the container did not shut down within 30 s of SIGTERM (nspawn $nspawn_pid left running)"
      return 1
    fi
  fi
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid=""
}

remove_leftovers() {
  local cgroup path
  for cgroup in "${cgroups[@]}"; do
    [ -d "$cgroup" ] || continue
    find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
    [ ! -d "$cgroup" ] || fail "cgroup $cgroup could not be removed"
  done
  for path in "$nspawn_run/propagate/$machine" "$nspawn_run/unix-export/$machine"; do
    [ ! -d "$path" ] || rmdir "$path" 2>/dev/null || fail "$path could not be removed"
  done
  # What was not there before the test goes if nothing else is in it now.
  for path in "$nspawn_run/propagate" "$nspawn_run/unix-export" "$nspawn_run" /run/systemd/nspawn-root /run/systemd; do
    existed_before "$path" || rmdir "$path" 2>/dev/null || true
  done
}

finish() {
  local status=$?
  [ "$status" = 0 ] || [ "$status" = 77 ] || failed=1
  [ "$failed" = 0 ] || show_diagnostics
  if stop_container; then
    remove_leftovers
    rm -rf "$work"
  else
    echo "the test's files are kept in $work" >&2
  fi
  if [ "$failed" != 0 ]; then
    echo "--- the container's console (end):"
    tail -30 "$work/console.log" 2>/dev/null || true
    exit 1
  fi
  [ "$status" != 77 ] || exit 77
  echo PASS
}
trap finish EXIT
# Ended from outside (Ctrl-C, kill): the container goes too; every wait
# below has its own limit, well inside ctest's timeout, which kills.
trap 'echo "FAIL: interrupted" >&2; exit 130' INT
trap 'echo "FAIL: terminated" >&2; exit 143' TERM

# ---- The install tree, as the packages lay it out under /usr.
DESTDIR=$work/root cmake --install "$build" --prefix /usr >"$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; exit 1; }
[ "$(ls "$work/root")" = usr ] || { fail "the install tree holds more than /usr: $(ls "$work/root")"; exit 1; }
[ ! -e "$work/root/usr/lib/systemd/system/tev2ui-sim.service" ] ||
  { fail "a plain install holds the simulated device's files"; exit 1; }
DESTDIR=$work/root cmake --install "$build" --prefix /usr --component sim >"$work/install-sim.log" ||
  { cat "$work/install-sim.log" >&2; fail "cmake --install --component sim failed"; exit 1; }
for file in lib/systemd/system/tev2ui-sim.service bin/Tev2UI-sim bin/panel_view; do
  [ -e "$work/root/usr/$file" ] || { fail "the component sim has no /usr/$file"; exit 1; }
done
[ -f "$work/root/usr/lib/systemd/system/tev2ui.service" ] || { fail "no tev2ui.service installed"; exit 1; }
redis_dropin=$work/root/usr/lib/systemd/system/redis-server.service.d/tev.conf
sysusers=$work/root/usr/lib/sysusers.d/tevdb.conf
[ -f "$redis_dropin" ] || { fail "no drop-in for redis-server.service installed"; exit 1; }
[ -f "$sysusers" ] || { fail "no sysusers.d file for the group tevdb installed"; exit 1; }
options_file=$(find "$work/root" -path '*/etc/default/tev2ui' -type f | head -1)
[ -n "$options_file" ] || { fail "no /etc/default/tev2ui installed"; exit 1; }
# The machine may hold the libraries too, from a package installed here,
# in a folder the loader searches before the install tree's (the
# multiarch one): in the container they are hidden by whiteouts (character
# devices 0/0) in the layer above them, so only the install tree's can be
# found.
installed_libraries=$(cd "$work/root" && find usr -name 'lib*.so*' \( -type f -o -type l \))
for library in $installed_libraries; do
  for copy in /usr/lib/"${library##*/}" /usr/lib/*/"${library##*/}" /usr/local/lib/"${library##*/}"; do
    [ -e "$copy" ] || [ -L "$copy" ] || continue
    if [ -e "$work/root$copy" ] || [ -L "$work/root$copy" ]; then continue; fi
    mkdir -p "$work/root${copy%/*}"
    mknod "$work/root$copy" c 0 0
  done
done
# The database client's library as the service maps it: the file its
# soname names in the install tree.
common_library=$(echo "$installed_libraries" | grep '/libTevCommon\.so\.[0-9]*$' | head -1)
[ -n "$common_library" ] || { fail "libTevCommon is not installed"; exit 1; }
common_library=$(readlink -f "$work/root/$common_library")
common_library=${common_library#"$work/root"}

# ---- The device's side: the simulator build and the helpers' stand-in.
# The simulator is copied away from the build tree, so that it finds the
# installed libraries in /usr, as the service does.
mkdir -p "$shared/bin"
cp "$build/src/service/Tev2UI-sim" "$shared/bin/"
cp "$build/tests/standin/bin/TevSudo" "$build/tests/standin/bin/TevTransfer" "$shared/bin/"
board=$shared/board

# ---- The container's /etc: its units, and what Debian's redis-server
# finds on a device (its configuration, its account, its folders).
mkdir -p "$units/multi-user.target.wants" "$units/tev2ui.service.d" "$work/etc/tmpfiles.d"
# No interactive first-boot set-up: the container's /etc starts empty.
ln -s /dev/null "$units/systemd-firstboot.service"
# Enabled as their packages' postinst does it.
ln -s /lib/systemd/system/redis-server.service "$units/multi-user.target.wants/redis-server.service"
ln -s /lib/systemd/system/tev2ui.service "$units/multi-user.target.wants/tev2ui.service"
# The production unit, but the simulated panel: the simulator build in
# place of /usr/sbin/Tev2UI, with the operator's options as the unit
# passes them; where the board lies and what the stand-in does (the
# transfer takes 3 s; it writes under /etc and /var, as the real helpers
# do).
cat >"$units/tev2ui.service.d/simulator.conf" <<EOF
[Service]
ExecStart=
ExecStart=$shared/bin/Tev2UI-sim \$TEV2UI_OPTIONS
Environment=TEV2UI_PANEL_BOARD=$board
Environment=STANDIN_LOG=$shared/helpers.log STANDIN_DONE_LOG=/var/lib/tev2ui-standin/done.log STANDIN_SLEEP_MS=3000
Environment=STANDIN_SIGNAL_LOG=/etc/tev2ui-standin.log
EOF
# The operator's options: the installed file with its defaults, and -v,
# so that the routine lines the device leaves out are in the journal too,
# beside the failures.
mkdir -p "$work/etc/default"
cp "$options_file" "$work/etc/default/tev2ui"
echo 'TEV2UI_OPTIONS="-v"' >>"$work/etc/default/tev2ui"
cat >"$work/etc/tmpfiles.d/redis-server.conf" <<EOF
d /var/lib/redis 0750 redis redis -
d /var/log/redis 2750 redis adm -
d /var/lib/tev2ui-standin 0755 root root -
EOF
# The machine's accounts, with the group the packages' postinst makes
# (systemd-sysusers with the installed file), in copies of their own.
accounts=$work/accounts
mkdir -p "$accounts/etc"
cp /etc/passwd /etc/group "$accounts/etc/"
systemd-sysusers --root="$accounts" "$sysusers" >"$work/sysusers.log" 2>&1 ||
  { cat "$work/sysusers.log" >&2; fail "systemd-sysusers did not take the installed file"; exit 1; }
tevdb_gid=$(sed -n 's/^tevdb:[^:]*:\([0-9]*\):.*/\1/p' "$accounts/etc/group")
[ -n "$tevdb_gid" ] || { fail "the installed sysusers.d file made no group tevdb"; exit 1; }

# ---- Boot.  nspawn runs in cgroups of its own, where it makes the
# container's (payload, supervisor), so that they are found and removed
# afterwards; a machine with systemd as its init gives it a scope instead.
nspawn_options=(--quiet -D / --volatile=yes --private-network -M "$machine" --register=no
  --bind-ro="$units:/etc/systemd/system" --bind-ro="$work/etc/tmpfiles.d:/etc/tmpfiles.d"
  --bind-ro="$work/etc/default:/etc/default"
  --bind-ro="$accounts/etc/passwd:/etc/passwd" --bind-ro="$accounts/etc/group:/etc/group" --bind-ro=/etc/redis
  --overlay-ro="/usr:$work/root/usr:/usr" --bind="$shared")
if [ ! -d /run/systemd/system ]; then
  nspawn_options+=(--keep-unit)
  case $(stat -fc %T /sys/fs/cgroup) in
    cgroup2fs) hierarchies=(/sys/fs/cgroup) ;;
    *) hierarchies=()
       for hierarchy in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do
         [ -d "$hierarchy" ] && hierarchies+=("$hierarchy")
       done ;;
  esac
  for hierarchy in "${hierarchies[@]}"; do
    cgroups+=("$hierarchy/$machine")
    mkdir "$hierarchy/$machine" || skip "cannot make a cgroup in $hierarchy"
  done
fi
(
  for cgroup in "${cgroups[@]}"; do echo "$BASHPID" >"$cgroup/cgroup.procs"; done
  exec systemd-nspawn "${nspawn_options[@]}" --boot
) </dev/null >"$work/console.log" 2>&1 &
nspawn_pid=$!

# The container's init: the child of nspawn that is process 1 in its own
# process-id namespace.
find_leader() {
  local child
  kill -0 "$nspawn_pid" 2>/dev/null || return 1
  # shellcheck disable=SC2013 # pids, separated by blanks
  for child in $(cat /proc/"$nspawn_pid"/task/*/children 2>/dev/null); do
    if grep -Eq '^NSpid:.*[[:space:]]1$' "/proc/$child/status" 2>/dev/null; then
      leader=$child
      return 0
    fi
  done
  return 1
}
booted() {
  local state
  kill -0 "$nspawn_pid" 2>/dev/null || return 2
  state=$(in_container systemctl is-system-running 2>/dev/null) || true
  case $state in running | degraded) return 0 ;; esac
  return 1
}
wait_until 10 find_leader || { tail -20 "$work/console.log"; skip "the container did not start (systemd-nspawn: see above)"; }
wait_until 30 booted || { tail -20 "$work/console.log"; skip "the container's systemd did not come up within 30 s"; }
ok "the container booted"

# ---- The hardware build where the panel's devices are not (no /dev/mem,
# no /dev/i2c-0 in the container) and no database: its failures repeat
# fifty times a second for as long as it runs.  It runs beside the
# checks below; its journal is read at the end, after more than a minute.
in_container systemd-run --quiet --unit=tev2ui-nopanel -p InaccessiblePaths=-/run/redis -p PrivateTmp=yes \
  /usr/sbin/Tev2UI || fail "the hardware build could not be started as a unit of its own"
nopanel_started=$SECONDS

# ---- The container's systemd and database, seen from here.
property() { # unit property
  in_container systemctl show "$1" -p "$2" --value
}
has_property() { # unit property value
  [ "$(property "$1" "$2")" = "$3" ]
}
device_socket=/run/redis/redis-server.sock
cli() { in_container redis-cli -s "$device_socket" "$@"; }
board_show() { "$board_control" "$board" show; }
lit_segments() { board_show | sed -n 's/.* segments \(0x[0-9a-f]*\) .*/\1/p'; }
panel_accesses() { board_show | sed -n 's/.* accesses \([0-9]*\) .*/\1/p'; }
# True when the board's register accesses grow over a tenth of a second.
panel_running() {
  local before
  before=$(panel_accesses)
  sleep 0.1
  [ "$(panel_accesses)" -gt "$before" ]
}

# ---- Not on a PC: the unit is enabled but its condition fails here, and
# the status says so.  A drop-in that resets the condition stands in for
# the device's device tree.
if grep -qs 'atmel,at91sam9' /proc/device-tree/compatible; then
  fail "this machine's device tree is an AT91SAM9's: the test is for a PC"
  exit 1
fi
{ has_property tev2ui ActiveState inactive && has_property tev2ui ConditionResult no; } ||
  fail "tev2ui was started on a machine without the panel: $(property tev2ui ActiveState), condition $(property tev2ui ConditionResult)"
not_started=$(in_container systemctl status --no-pager --full tev2ui 2>&1) || true
[[ $not_started == *"start condition failed"* && $not_started == *"ConditionFirmware=device-tree-compatible(atmel,at91sam9)"* ]] ||
  fail "systemctl status does not say why tev2ui did not start: $not_started"
[ "$failed" != 0 ] || ok "not started without the panel: $(echo "$not_started" | grep -m1 -o 'ConditionFirmware=.*')"
cat >"$units/tev2ui.service.d/device.conf" <<EOF
[Unit]
ConditionFirmware=
EOF
in_container systemctl daemon-reload
in_container systemctl start tev2ui || { fail "tev2ui did not start with its condition reset"; exit 1; }

# ---- Started after redis-server, active, with the panel's line as status.
wait_until 15 has_property tev2ui ActiveState active ||
  { fail "tev2ui is not active: $(property tev2ui ActiveState)/$(property tev2ui SubState)"; exit 1; }
ok "tev2ui is active"
[ "$(property tev2ui FragmentPath)" = /lib/systemd/system/tev2ui.service ] ||
  [ "$(property tev2ui FragmentPath)" = /usr/lib/systemd/system/tev2ui.service ] ||
  fail "the unit is not the installed one: $(property tev2ui FragmentPath)"
after=" $(property tev2ui After) "
[[ $after == *" redis-server.service "* ]] || fail "tev2ui is not ordered after redis-server.service: $after"
redis_ready=$(property redis-server ActiveEnterTimestampMonotonic)
tev2ui_started=$(property tev2ui InactiveExitTimestampMonotonic)
if [ "$redis_ready" -gt 0 ] && [ "$tev2ui_started" -ge "$redis_ready" ]; then
  ok "tev2ui started after redis-server was ready"
else
  fail "tev2ui started at ${tev2ui_started} µs, redis-server was ready at ${redis_ready} µs"
fi
main_pid=$(property tev2ui MainPID)
mapped=$(in_container grep -o '/[^ ]*libTevCommon[^ ]*' "/proc/$main_pid/maps" | sort -u)
[ "$mapped" = "$common_library" ] ||
  fail "the service does not run on the installed libraries: $common_library installed, ${mapped:-nothing} mapped"
unit_file=$work/root/usr/lib/systemd/system/tev2ui.service
# shellcheck disable=SC2016 # the unit's own $, not the shell's
grep -qx 'ExecStart=/usr/sbin/Tev2UI \$TEV2UI_OPTIONS' "$unit_file" ||
  fail "the unit does not pass the operator's options: $(grep '^ExecStart=' "$unit_file")"
if settings=$(grep -Ev '^(#.*)?$' "$options_file"); then
  fail "the installed /etc/default/tev2ui sets more than comments: $settings"
fi
[[ " $(property tev2ui EnvironmentFiles) " == *" /etc/default/tev2ui (ignore_errors=yes) "* ]] ||
  fail "the unit does not read /etc/default/tev2ui: $(property tev2ui EnvironmentFiles)"
help=$(in_container /usr/sbin/Tev2UI --help 2>&1) || true
[[ $help == *Tev2UI...* ]] || fail "the installed /usr/sbin/Tev2UI --help did not run: $help"

# A device's database: network reachable, the VPN enabled but not
# connected, storage 42 % used, helpers are the stand-ins.
cli HSET device.info serial TEV2-000A1B80 >/dev/null
cli HSET device.environment sudoPath "$shared/bin/TevSudo" sudoCommand "$shared/bin/TevSudo" \
  transferCommand "$shared/bin/TevTransfer" >/dev/null
cli HSET network.config ipRecoveryEnabled FALSE >/dev/null
cli HSET network.state reachability global >/dev/null
cli HSET vpn.config enabled TRUE >/dev/null
cli HSET vpn.state state DISCONNECTED >/dev/null
cli HSET logger.state usage 42 >/dev/null
cli HSET sdCard.state sdCardPresent FALSE sdCardWritable FALSE >/dev/null

status_line="lamp 0 off, lamp 1 blinking (VPN enabled, not connected), bar 42 %"
if wait_until 10 has_property tev2ui StatusText "$status_line"; then
  ok "status text: $status_line"
else
  fail "status text is \"$(property tev2ui StatusText)\", not \"$status_line\""
fi
bar_shows() { [ "$(lit_segments)" = "$1" ]; }
wait_until 5 bar_shows 0x3c0 ||
  fail "the LED bar does not show 42 % (segments $(lit_segments))"

# ---- Who reaches the database: root, "redis" and the group's members,
# over the socket alone.
[[ " $(property redis-server DropInPaths) " == *"/redis-server.service.d/tev.conf "* ]] ||
  fail "the installed drop-in is not in effect: $(property redis-server DropInPaths)"
in_container ss -Hltnu >"$work/listening" 2>&1 || fail "ss -ltnu failed: $(cat "$work/listening")"
[ ! -s "$work/listening" ] || fail "something listens on TCP or UDP: $(cat "$work/listening")"
[ "$(cli CONFIG GET port | tail -1)" = 0 ] || fail "the server's TCP port is $(cli CONFIG GET port | tail -1), not 0"
file_of() { in_container stat -c '%U:%G %a %F' "$1"; }
[ "$(file_of /run/redis)" = "redis:tevdb 2750 directory" ] || fail "/run/redis is $(file_of /run/redis)"
[ "$(file_of "$device_socket")" = "redis:tevdb 660 socket" ] || fail "$device_socket is $(file_of "$device_socket")"
# Another local account (nobody), outside the group or in it.
as_nobody() { # groups command...
  local groups=$1
  shift
  if [ -n "$groups" ]; then
    in_container setpriv --reuid=65534 --regid=65534 --groups="$groups" "$@"
  else
    in_container setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
  fi
}
outside=$(as_nobody "" redis-cli -s "$device_socket" PING 2>&1) || true
[[ $outside == *"Permission denied"* ]] || fail "an account outside the group reached the server: $outside"
outside_tcp=$(as_nobody "" redis-cli -h 127.0.0.1 -p 6379 PING 2>&1) || true
[[ $outside_tcp == *"Connection refused"* ]] || fail "127.0.0.1:6379 answered: $outside_tcp"
member_ping=$(as_nobody "$tevdb_gid" redis-cli -s "$device_socket" PING 2>&1) || true
[ "$member_ping" = PONG ] || fail "a member of the group does not reach the server: $member_ping"
# tevdb as root and as a member, on the library's own choice of endpoint.
tevdb() { in_container /usr/sbin/tevdb "$@"; }
member_tevdb() { as_nobody "$tevdb_gid" /usr/sbin/tevdb "$@"; }
serial=$(tevdb get device.info serial 2>&1) || true
[ "$serial" = TEV2-000A1B80 ] || fail "tevdb as root does not read the device: $serial"
{ tevdb user add operator && tevdb user set-level operator 12; } >/dev/null 2>&1 ||
  fail "tevdb as root could not add a user"
# A member's restricted session reads what its level may, and no user record.
serial=$(member_tevdb --user operator get device.info serial 2>&1) || true
[ "$serial" = TEV2-000A1B80 ] || fail "a member's session does not read device.info: $serial"
if refused=$(member_tevdb --user operator get users.operator username 2>&1); then
  fail "a member's session read a user record: $refused"
elif [[ $refused != *refused* ]]; then
  fail "a member's session was not refused the user record, but: $refused"
fi
[ "$failed" != 0 ] ||
  ok "the database: $device_socket alone (redis:tevdb 660), nobody outside the group, a member held to the rules"

# ---- The database stopped and started again: the status says so while it
# is away, and the journal has one warning for the loss and one line for
# the return, however many reads failed between them.
# (The warnings are counted rather than taken after a cursor: journalctl
# with a priority filter skips the first match after a cursor.)
warnings() { in_container journalctl --no-pager -q -o cat -u tev2ui -p warning; }
warnings_before=$(warnings | grep -c .) || true
warnings_since() { warnings | tail -n +$((warnings_before + 1)); }
in_container systemctl stop redis-server || fail "systemctl stop redis-server failed"
if wait_until 10 has_property tev2ui StatusText "database not answering"; then
  away_status=$(in_container systemctl status --no-pager --full tev2ui 2>&1) || true
  [[ $away_status == *"Status: \"database not answering\""* ]] ||
    fail "systemctl status does not show \"database not answering\": $away_status"
else
  fail "status text without the database is \"$(property tev2ui StatusText)\""
fi
sleep 3 # reads of three more seconds fail
in_container systemctl start redis-server || fail "systemctl start redis-server failed"
wait_until 10 has_property tev2ui StatusText "$status_line" ||
  fail "status text once the database is back: \"$(property tev2ui StatusText)\""
returned() { warnings_since | grep -q 'answers again after'; }
wait_until 5 returned || fail "the journal does not say the database answers again: $(warnings_since)"
database_lines=$(warnings_since)
expected_loss="the database at $device_socket is not answering"
loss=$(echo "$database_lines" | sed -n 1p) back=$(echo "$database_lines" | sed -n 2p)
if [ "$(echo "$database_lines" | wc -l)" != 2 ] || [ "$loss" != "$expected_loss" ] ||
  ! [[ $back =~ ^"the database at $device_socket answers again after "[0-9]+" failures"$ ]]; then
  fail "the journal's warnings for the database's absence are not one loss and one return: $database_lines"
fi
[ "$failed" != 0 ] || ok "the database away: \"database not answering\", then \"$loss\" and \"$back\" alone"

# ---- A panel that does not answer: the status says so, and the journal's
# errors are the failure alone; the routine lines are there too, at a
# lower priority.
panel_failure="Unable to write to I2C device: Input/output error"
"$board_control" "$board" fault write-i2c 5 # EIO
errors() { in_container journalctl --no-pager -q -o cat -u tev2ui -p err; }
has_panel_failure() { errors | grep -qF "$panel_failure"; }
wait_until 5 has_panel_failure || fail "journalctl -p err shows no panel failure: $(errors)"
wait_until 5 has_property tev2ui StatusText "$status_line, panel not answering" ||
  fail "status text while the LED bar fails: \"$(property tev2ui StatusText)\""
"$board_control" "$board" fault write-i2c 0
wait_until 5 has_property tev2ui StatusText "$status_line" ||
  fail "status text once the LED bar answers again: \"$(property tev2ui StatusText)\""
journal_errors=$(errors)
others=$(echo "$journal_errors" | grep -Ev 'I2C device|led_bar_update' || true)
[ -z "$others" ] || fail "journalctl -p err shows more than the panel's failures: $others"
# Logged with -v alone: /etc/default/tev2ui was read.
for routine in "Entered UIProcess()" "reachability=3, PlixNetEnabled=true"; do
  in_container journalctl --no-pager -q -o cat -u tev2ui | grep -qF "$routine" ||
    fail "the routine line \"$routine\" is not in the journal (TEV2UI_OPTIONS=-v in /etc/default/tev2ui)"
done
[ "$failed" != 0 ] || ok "journalctl -p err: $(echo "$journal_errors" | head -1) (and nothing else)"

# ---- A loop that stops turning: the watchdog ends it, systemd starts it again.
stopped_pid=$main_pid
in_container kill -STOP "$stopped_pid"
restarted() { has_property tev2ui NRestarts 1 && has_property tev2ui ActiveState active; }
if wait_until 20 restarted; then
  main_pid=$(property tev2ui MainPID)
  [ "$main_pid" != "$stopped_pid" ] || fail "the service was not started again (MainPID $main_pid)"
  in_container journalctl --no-pager -q -o cat -u tev2ui | grep -q "Watchdog timeout" ||
    fail "the journal does not say the watchdog ended it"
  wait_until 5 panel_running || fail "the panel does not run after the restart"
  wait_until 5 has_property tev2ui StatusText "$status_line" ||
    fail "status text after the restart: \"$(property tev2ui StatusText)\""
  [ "$failed" != 0 ] || ok "the watchdog ended the stopped loop; started again (NRestarts=1), the panel runs"
else
  fail "the stopped service was not started again: NRestarts=$(property tev2ui NRestarts), $(property tev2ui ActiveState)"
  in_container kill -CONT "$stopped_pid" 2>/dev/null || true
fi

# ---- An orderly stop while a card's transfer runs: the bar goes dark, the
# transfer finishes, nothing is started again.
cli HSET sdCard.state sdCardPresent TRUE sdCardWritable TRUE >/dev/null
wait_until 8 grep -qs '/TevTransfer|--backup-data' "$shared/helpers.log" ||
  { fail "no transfer started for the inserted card"; exit 1; }
transfer_pid=$(grep '/TevTransfer|' "$shared/helpers.log" | tail -1 | cut -d'|' -f1)
restarts=$(property tev2ui NRestarts)
stopped_at=$SECONDS
in_container timeout 20 systemctl stop tev2ui || fail "systemctl stop tev2ui failed"
for expected in ActiveState=inactive Result=success ExecMainCode=1 ExecMainStatus=0; do
  has_property tev2ui "${expected%%=*}" "${expected#*=}" ||
    fail "after the stop $expected expected, $(property tev2ui "${expected%%=*}") found"
done
bar_shows 0x000 || fail "the LED bar is not dark after the stop (segments $(lit_segments))"
in_container kill -0 "$transfer_pid" 2>/dev/null ||
  fail "the transfer did not outlive the service's stop (the stop waited for it or ended it)"
# What an operator sees meanwhile: the stopped unit with the helper in
# its cgroup, and the journal's word on it.
stopped_status=$(in_container systemctl status --no-pager --full tev2ui 2>&1) || true
[[ $stopped_status == *"inactive (dead)"* && $stopped_status == *"$transfer_pid "*TevTransfer* ]] ||
  fail "the stopped unit's status does not list the transfer running on: $stopped_status"
in_container journalctl --no-pager -q -o cat -u tev2ui |
  grep -qF "Unit process $transfer_pid (TevTransfer) remains running after unit stopped." ||
  fail "the journal does not say the transfer remains running"
done_log=/var/lib/tev2ui-standin/done.log signal_log=/etc/tev2ui-standin.log
transfer_done() { in_container grep -qs "^$transfer_pid|" "$done_log"; }
wait_until 10 transfer_done || fail "the transfer did not finish its work (no line in $done_log)"
# The confined unit's helpers: as root, writing under /etc and /var.
owners=$(in_container stat -c %U "$signal_log" "$done_log" 2>&1 | tr '\n' ' ') || true
[ "$owners" = "root root " ] || fail "the helpers did not write under /etc and /var as root: $owners"
in_container grep -qs "^$transfer_pid|pipe=default|" "$signal_log" ||
  fail "the transfer did not write $signal_log: $(in_container cat "$signal_log" 2>&1)"
in_container journalctl --no-pager -q -o cat -u tev2ui | grep -qF "Entered UIAtExitCallBack()" ||
  fail "the service did not run its exit handler"
# RestartSec=2: three seconds after the stop a restart would be under way.
[ $((SECONDS - stopped_at)) -ge 3 ] || sleep $((3 - (SECONDS - stopped_at)))
{ has_property tev2ui ActiveState inactive && has_property tev2ui NRestarts "$restarts"; } ||
  fail "the service was started again after the stop: $(property tev2ui ActiveState), NRestarts=$(property tev2ui NRestarts)"
[ "$failed" != 0 ] || ok "systemctl stop: in order, the bar dark, the transfer finished (as root, under /etc and /var), no restart"

# ---- Confined as far as the helpers allow.
for setting in ProtectKernelModules=yes ProtectKernelLogs=yes ProtectHostname=yes LockPersonality=yes \
  RestrictRealtime=yes RestrictNamespaces=yes SystemCallArchitectures=native; do
  has_property tev2ui "${setting%%=*}" "${setting#*=}" ||
    fail "tev2ui has ${setting%%=*}=$(property tev2ui "${setting%%=*}"), not ${setting#*=}"
done
exposure=$(in_container systemd-analyze security --no-pager tev2ui.service 2>&1 | grep 'Overall exposure level') ||
  fail "systemd-analyze security gave no score"
[ "$failed" != 0 ] || ok "confined: ${exposure#→ }"

# ---- A crash loop: started again for ever, each time a little later (the
# delays the journal gives grow); an orderly stop ends it.  The fault's
# drop-in is named to come after simulator.conf, whose ExecStart= it
# replaces.
cat >"$units/tev2ui.service.d/zz-fault.conf" <<'EOF'
[Service]
ExecStart=
ExecStart=/bin/sh -c 'kill -SEGV $$$$'
EOF
in_container systemctl daemon-reload
cursor=$(in_container journalctl --no-pager -q -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
delays() {
  in_container journalctl --no-pager -q -o cat -u tev2ui --after-cursor="$cursor" |
    sed -n 's/^start after \([0-9]*\) failures in a row: waiting \([0-9]*\) s more$/\1:\2/p' | tr '\n' ' '
}
third_delay() { [[ "$(delays)" == *"3:"* ]]; }
in_container systemctl start --no-block tev2ui
if wait_until 30 third_delay; then
  [ "$(delays)" = "2:2 3:6 " ] || fail "the delays after 2 and 3 crashes in a row are not 2 s and 6 s more: $(delays)"
  [ "$(property tev2ui Result)" != start-limit-hit ] || fail "the crash loop hit the start limit"
  [ "$failed" != 0 ] || ok "a crash loop backs off (failures:seconds beyond RestartSec): $(delays)"
else
  fail "no third start of the crash loop: $(delays), $(property tev2ui ActiveState)/$(property tev2ui SubState), NRestarts=$(property tev2ui NRestarts)"
fi
in_container timeout 20 systemctl stop tev2ui || fail "systemctl stop did not end the crash loop"
has_property tev2ui ActiveState inactive || has_property tev2ui ActiveState failed ||
  fail "the crash loop runs on after the stop: $(property tev2ui ActiveState)/$(property tev2ui SubState)"
if in_container test -e /run/tev2ui/failures; then
  fail "the count of failures outlived the stop: $(in_container cat /run/tev2ui/failures)"
fi

# ---- A start-up that fails (exit status 1: here the board cannot be
# made) is not started again: the unit goes to "failed", not to
# "auto-restart".
cat >"$units/tev2ui.service.d/zz-fault.conf" <<'EOF'
[Service]
Environment=TEV2UI_PANEL_BOARD=/nonexistent/board
EOF
in_container systemctl daemon-reload
in_container systemctl reset-failed tev2ui 2>/dev/null || true
restarts=$(property tev2ui NRestarts)
in_container systemctl start --no-block tev2ui
startup_failed() { has_property tev2ui ActiveState failed; }
ended() { startup_failed || has_property tev2ui SubState auto-restart; }
if wait_until 15 ended && startup_failed; then
  for expected in Result=exit-code ExecMainCode=1 ExecMainStatus=1 "NRestarts=$restarts"; do
    has_property tev2ui "${expected%%=*}" "${expected#*=}" ||
      fail "after a failed start-up $expected expected, $(property tev2ui "${expected%%=*}") found"
  done
  [ "$failed" != 0 ] || ok "exit status 1 is not started again: failed, NRestarts=$restarts"
else
  fail "a failed start-up (exit 1) was not left failed: $(property tev2ui ActiveState)/$(property tev2ui SubState)"
fi

# ---- The hardware build without its devices, more than a minute on: a
# handful of lines, the first failure and a summary a minute with its
# count, not thousands.
[ $((SECONDS - nopanel_started)) -ge 65 ] || sleep $((65 - (SECONDS - nopanel_started)))
nopanel_journal() { in_container journalctl --no-pager -q -o cat _SYSTEMD_UNIT=tev2ui-nopanel.service; }
nopanel_lines=$(nopanel_journal)
nopanel_count=$(echo "$nopanel_lines" | grep -c .) || true
has_property tev2ui-nopanel ActiveState active ||
  fail "the hardware build without its devices did not keep running: $(property tev2ui-nopanel ActiveState)"
[ "$nopanel_count" -le 12 ] || fail "$nopanel_count journal lines in $((SECONDS - nopanel_started)) s without the panel's devices: $(echo "$nopanel_lines" | head -20)"
echo "$nopanel_lines" | grep -q '^Unable to open /dev/mem' ||
  fail "the first failure to open /dev/mem is not in the journal: $nopanel_lines"
summary=$(echo "$nopanel_lines" | grep -E '^Unable to open /dev/mem \(([0-9]+) more times in [0-9]+ s\)' | head -1) || true
repeats=$(echo "$summary" | sed -n 's/.*(\([0-9]*\) more times.*/\1/p')
[ "${repeats:-0}" -ge 1000 ] || fail "no summary of a minute's failures to open /dev/mem: $nopanel_lines"
in_container systemctl stop tev2ui-nopanel || fail "systemctl stop tev2ui-nopanel failed"
[ "$failed" != 0 ] || { ok "without the panel's devices, $nopanel_count lines in a minute:"; echo "$nopanel_lines" | sed 's/^/    /'; }

# ---- A PC's simulated device: tev2ui-sim.service beside redis-server, as
# a dynamic account of the group "tevdb", the panel in its runtime folder.
in_container systemctl start tev2ui-sim || fail "tev2ui-sim did not start"
sim_status="lamp 0 off, lamp 1 blinking (VPN enabled, not connected), bar 42 %"
if wait_until 10 has_property tev2ui-sim StatusText "$sim_status"; then
  sim_pid=$(property tev2ui-sim MainPID)
  sim_ids=$(in_container ps -o user=,group=,supgrp= -p "$sim_pid" | tr -s ' ')
  [[ $sim_ids != root* && $sim_ids == *tevdb* ]] || fail "tev2ui-sim does not run as an account of the group tevdb: $sim_ids"
  sim_board=$(in_container "/usr/bin/panel_view" --board /run/tev2ui-sim/board --redis "$device_socket" --plain --seconds 1 2>&1) ||
    fail "panel_view does not show the simulated device's board: $sim_board"
  [ "$failed" != 0 ] || ok "tev2ui-sim runs beside redis-server ($sim_ids): $sim_status"
else
  fail "tev2ui-sim's status text is \"$(property tev2ui-sim StatusText)\", not \"$sim_status\""
fi

# ---- The fleet client: tevfleet.service is skipped while the device has
# no key; with its certificate and key (root's, the key 0600) it runs as a
# transient account of the group "tevdb", given the files as credentials,
# and tells a broker in the container (mosquitto over TLS, client
# certificates required) that the device is online, and "0" at its stop.
if [ -x /usr/sbin/mosquitto ] && command -v openssl >/dev/null; then
  fleet=$shared/fleet
  mkdir -p "$fleet"
  make_certificate() { # name common-name [ip]
    openssl req -newkey rsa:2048 -nodes -keyout "$fleet/$1.key" -out "$fleet/$1.csr" -subj "/CN=$2" 2>/dev/null
    openssl x509 -req -in "$fleet/$1.csr" -CA "$fleet/ca.crt" -CAkey "$fleet/ca.key" -CAcreateserial \
      -out "$fleet/$1.crt" -days 1 ${3:+-extfile <(echo "subjectAltName=IP:$3")} 2>/dev/null
  }
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$fleet/ca.key" -out "$fleet/ca.crt" -days 1 \
    -subj "/CN=tevfleet test CA" 2>/dev/null
  make_certificate broker broker 127.0.0.1
  make_certificate device TEV2-000A1B80
  make_certificate watcher fleet-web
  chmod 0644 "$fleet"/*.key
  printf 'listener 8883 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s\nrequire_certificate true\nuse_identity_as_username true\nuser root\npersistence false\n' \
    "$fleet/ca.crt" "$fleet/broker.crt" "$fleet/broker.key" >"$fleet/mosquitto.conf"
  in_container systemctl start tevfleet || true
  has_property tevfleet ConditionResult no || fail "tevfleet.service ran without the device's key"
  in_container systemd-run --unit=fleet-broker /usr/sbin/mosquitto -c "$fleet/mosquitto.conf" >/dev/null
  in_container install -d -m 0700 /etc/tevfleet
  for file in ca.crt device.crt device.key; do in_container install -m 0600 "$fleet/$file" "/etc/tevfleet/$file"; done
  cli HSET fleet.config enabled TRUE broker 127.0.0.1 port 8883 keepalive 5 >/dev/null
  cli HSET device.info serial TEV2-000A1B80 >/dev/null
  watch_online() {
    in_container timeout 15 mosquitto_sub -h 127.0.0.1 -p 8883 --cafile "$fleet/ca.crt" --cert "$fleet/watcher.crt" \
      --key "$fleet/watcher.key" -t tev/TEV2-000A1B80/online -C 1 2>&1
  }
  in_container systemctl start tevfleet || fail "tevfleet did not start"
  if wait_until 15 has_property tevfleet ActiveState active && [ "$(watch_online)" = 1 ]; then
    fleet_pid=$(property tevfleet MainPID)
    fleet_ids=$(in_container ps -o user=,group=,supgrp= -p "$fleet_pid" | tr -s ' ')
    [[ $fleet_ids != root* && $fleet_ids == *tevdb* ]] || fail "tevfleet does not run as an account of the group tevdb: $fleet_ids"
    in_container systemctl stop tevfleet
    online=$(watch_online)
    [ "$online" = 0 ] || fail "after the stop the device's retained presence is \"$online\", not 0"
    [ "$failed" != 0 ] || ok "tevfleet ran ($fleet_ids) with its key as a credential, online 1, then 0 at its stop"
  else
    fail "tevfleet did not say online: $(property tevfleet ActiveState)/$(property tevfleet SubState); $(in_container journalctl -u tevfleet --no-pager | tail -5)"
  fi
  in_container systemctl stop fleet-broker || true
else
  echo "tevfleet.service not checked: no mosquitto or openssl on this machine"
fi
