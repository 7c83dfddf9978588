#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The set-up groups, as far as they can be checked without installing:
# each command asks scripts/setup.sh for its own group first of all (run
# from a copy of the scripts whose setup.sh only notes what it was asked
# and stops the command there), the demo's group holds none of the
# suite's heavy packages, and the test group holds every other group.
# scripts/check-setup-groups.sh checks in a clean tree that each group is
# enough.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/tev2ui-setup-groups.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

mkdir -p "$work/copy/scripts"
cp -r "$top/scripts/." "$work/copy/scripts/"
cp -r "$top/debian" "$work/copy/debian"
cat >"$work/copy/scripts/setup.sh" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$(dirname "$0")/../asked"
exit 1
STUB

# command and arguments | the set-up it must ask for
while IFS='|' read -r command expected; do
  rm -f "$work/copy/asked"
  (cd "$work/copy" && env -u TEV2UI_BUILD_DIR -u TEV2UI_PRIVATE_WORLD -u TEV_ARMEL_EMULATION_WORLD \
     TEV2UI_DEMO_DIR="$work/demo" $command </dev/null >/dev/null 2>&1) && fail "$command went on without its set-up"
  asked=$(head -1 "$work/copy/asked" 2>/dev/null || echo "(nothing)")
  [ "$asked" = "$expected" ] || fail "$command asked scripts/setup.sh for \"$asked\", not \"$expected\""
done <<'CASES'
scripts/run.sh --no-web|demo
scripts/run.sh -v --plain|demo
scripts/test.sh|test
scripts/build-deb.sh amd64|deb
scripts/build-armel.sh|armel
scripts/test-armel.sh|armel
CASES

list() { "$top/scripts/setup.sh" --list "$@" | sort -u; }
# What only the suite needs: the browser, the memory checkers, clang's
# runtime, the packaging tools, the container, googletest.
for package in chromium chromium-driver python3-selenium valgrind clang libclang-rt-14-dev lintian debhelper \
               systemd-container googletest libgtest-dev libbenchmark-dev tmux; do
  ! list demo | grep -qx -- "$package" || fail "the demo group installs $package"
done
for group in build demo deb armel; do
  missing=$(comm -23 <(list "$group") <(list test))
  [ -z "$missing" ] || fail "the test group lacks the $group group's $(echo $missing)"
done
"$top/scripts/setup.sh" --list nosuchgroup >/dev/null 2>&1 && fail "setup.sh --list took an unknown group"

[ "$failed" = 0 ] || exit 1
echo PASS
