#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that each set-up group of scripts/setup.sh alone is enough for its
# command: for each group, a clean Debian 12 tree (debootstrap, minbase,
# with git, as a fresh clone needs) gets a fresh clone of this checkout's
# HEAD and runs, as root in a chroot, the command that installs the group
# and uses it:
#
#   demo    scripts/run.sh --plain: the panel drawn and the page answering
#   test    scripts/setup.sh test, scripts/build.sh, the "oom" label and the
#           demo and browser tests
#   deb     scripts/build-deb.sh amd64
#   armel   scripts/test-armel.sh on a few of the suite's programs
#
#   scripts/check-setup-groups.sh [GROUP...]          (no group: all four)
#
# It says for each group how many packages it installed and their
# installed size.  The tree debootstrap made is kept in
# build/setup-groups/base (TEV_SETUP_GROUPS_DIR: another folder) and copied
# for each group; the group's tree and its log (GROUP.log) stay there
# until the next run.  Needs root and Debian's mirror; takes minutes per
# group (the test group most), so it is not part of the suite.  The
# commands see four processors (taskset), as a developer's machine might
# have.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${TEV_SETUP_GROUPS_DIR:-$top/build/setup-groups}
mirror=http://deb.debian.org/debian

[ "$(id -u)" -eq 0 ] || { echo "check-setup-groups.sh: needs root (debootstrap, chroot)" >&2; exit 1; }
[ $# -gt 0 ] || set -- demo test deb armel
for group in "$@"; do
  case $group in demo | test | deb | armel) ;; *) echo "check-setup-groups.sh: no check for group $group" >&2; exit 2 ;; esac
done
command -v debootstrap >/dev/null || "$top/scripts/setup.sh" debootstrap
mkdir -p "$dir"

# ---- The clean tree ----

make_base() {
  [ -e "$dir/base/.complete" ] && return 0
  echo "Making a clean Debian 12 tree in $dir/base (once) ..."
  rm -rf "$dir/base" "$dir/base.new"
  debootstrap --variant=minbase bookworm "$dir/base.new" "$mirror" >"$dir/debootstrap.log" 2>&1 ||
    { tail -20 "$dir/debootstrap.log" >&2; exit 1; }
  cat >"$dir/base.new/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
SOURCES
  in_tree "$dir/base.new" 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends git ca-certificates >/dev/null && apt-get clean'
  touch "$dir/base.new/.complete"
  mv "$dir/base.new" "$dir/base"
}

# Runs a bash command as root in the tree, in a mount namespace of its own
# whose mounts (/dev, /proc, /sys, /run) end with it.  The tree is bound
# onto itself first, so that its / is a mount that the demo's and the
# tests' private namespaces can make private.  It shares this machine's
# network (for apt); the demo's Redis stays in its private namespace.
in_tree() { # root command
  cp /etc/resolv.conf "$1/etc/resolv.conf"
  unshare --mount --propagation private bash -c '
    root=$1; shift
    mount --bind "$root" "$root"
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount -t tmpfs tmpfs "$root/run"
    exec taskset -c 0-3 chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$1"
  ' in_tree "$1" "$2"
}

# "<packages> <installed MB>" of the tree.
installed() { # root
  chroot "$1" dpkg-query -W -f='${db:Status-Abbrev} ${Installed-Size}\n' |
    awk '$1 == "ii" { n++; kb += $2 } END { printf "%d %.0f\n", n, kb / 1024 }'
}

# ---- What each group's command must do ----

demo_check() {
  local port=$((20000 + RANDOM % 20000))
  cat <<CHECK
cd /root/tev2ui
set -m
scripts/run.sh --plain --web-port $port </dev/null >/root/view.txt 2>/root/run.txt &
demo=\$!
set +m
for _ in \$(seq 1200); do
  grep -q 'the panel in a browser' /root/run.txt 2>/dev/null && break
  kill -0 \$demo 2>/dev/null || break
  sleep 0.5
done
cat /root/run.txt
read -r _ mode </root/tev2ui/build/demo/demo.pid || mode=none
# The page, asked as a browser asks for it (bash's /dev/tcp: the demo
# group has no HTTP client).
page=\$(exec 3<>/dev/tcp/127.0.0.1/$port &&
        printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1:$port\r\nConnection: close\r\n\r\n' >&3 && timeout 5 cat <&3) || true
sleep 3
kill -INT -- -\$demo 2>/dev/null || true
wait \$demo || true
ok=1
grep -q '^HTTP/1.1 200' <<<"\$page" && grep -q '<title>Tev2UI front panel</title>' <<<"\$page" ||
  { echo "the demo's page did not answer"; ok=0; }
grep -q 'panel lamp0=.* bar=' /root/view.txt || { echo "the panel was not shown"; ok=0; }
[ "\$mode" = ns ] || { echo "the demo did not run in a private namespace (\$mode)"; ok=0; }
grep -q 'nothing of the demo is left' /root/run.txt || { echo "the demo did not stop in order"; ok=0; }
[ \$ok = 1 ] && echo "demo: the panel shown, the page answered"
CHECK
}

test_check() {
  cat <<'CHECK'
cd /root/tev2ui
scripts/setup.sh test
scripts/build.sh -DTEV_WERROR=ON >/dev/null
cd build
ctest -j4 --timeout 300 --output-on-failure -L oom
ctest -j4 --timeout 300 --output-on-failure -R '^(Demo|Browser)\.'
CHECK
}

deb_check() {
  echo 'cd /root/tev2ui && scripts/build-deb.sh amd64'
}

armel_check() {
  echo "cd /root/tev2ui && scripts/test-armel.sh -R '^(StringTest|ObjectTest|RedisConnectionTest|DatabaseKeysTest)\.'"
}

check_group() { # group
  local group=$1 root=$dir/$1 before after status=0
  rm -rf "$root"
  cp -a --reflink=auto "$dir/base" "$root"
  git clone -q --no-hardlinks "$top" "$root/root/tev2ui"
  before=$(installed "$root")
  echo "$group: running its command in $root (log: $dir/$group.log) ..."
  local start=$SECONDS
  in_tree "$root" "set -euo pipefail; $("${group}_check")" >"$dir/$group.log" 2>&1 || status=$?
  after=$(installed "$root")
  set -- $before $after
  printf '%s: %s, %d s; %d packages installed, %d MB (the tree had %d packages, %d MB)\n' \
    "$group" "$([ $status = 0 ] && echo passed || echo "FAILED (exit $status)")" $((SECONDS - start)) \
    $(($3 - $1)) $(($4 - $2)) "$1" "$2" | tee -a "$dir/summary.txt"
  [ $status = 0 ] || tail -n 30 "$dir/$group.log" >&2
  return $status
}

make_base
failed=0
for group in "$@"; do check_group "$group" || failed=1; done
exit $failed
