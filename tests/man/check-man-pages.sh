#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the installed programs' man pages against the programs: the pages
# render without warnings, and what they document is what the programs say
# and accept, for the release they name.
#
#   check-man-pages.sh SOURCE TEV2UI TEVDB [RUNNER ...]
#
# tevdb: the commands, options, environment variables and exit statuses of
# its --help (and of each command's --help) are those of tevdb(8).
# Tev2UI: its --help shows only a fixed text, which the page must quote;
# each option in the page's OPTIONS is accepted, takes no argument, and
# every other short option is refused.  Tev2UI connects to the device's
# database at start, even for --help, so it runs in a private mount and
# network namespace (root), where neither /tmp/redis.sock nor 127.0.0.1
# leads to a server; without one that part is skipped (77).
set -eu
source=$1 tev2ui=$2 tevdb=$3
shift 3

work=$(mktemp -d "${TMPDIR:-/tmp}/tev-man.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "check-man-pages: $*" >&2; failures=$((failures + 1)); }

# Plain text, one paragraph a line as far as possible, nothing hyphenated.
render() {
  groff -t -man -Tascii -rLL=300n -rHY=0 -P-c -P-b -P-o -P-u "$1" 2>"$work/groff.log"
}
# The text of one section (from its heading to the next).
section() {
  awk -v name="$1" '/^[A-Z]/ { inside = ($0 == name); next } inside' "$2"
}
# Every option a text names: -x and --long-name, not words such as UTF-8.
options() {
  grep -oE "(^|[][ ,(|'\"/])--?[A-Za-z][A-Za-z0-9-]*" "$1" | sed 's/^[^-]*//' | sort -u
}
# Lines in the first set but not in the second.
only_in() { comm -23 "$1" "$2" | tr '\n' ' '; }
compare() { # WHAT PROGRAM-SET PAGE-SET
  missing=$(only_in "$2" "$3") extra=$(only_in "$3" "$2")
  [ -z "$missing" ] || fail "$1 the program has and the page lacks: $missing"
  [ -z "$extra" ] || fail "$1 the page has and the program lacks: $extra"
}

for page in Tev2UI tevdb; do
  groff -t -man -ww -z "$source/docs/man/$page.8" 2>"$work/warnings" || fail "$page.8 does not render"
  [ ! -s "$work/warnings" ] || fail "$page.8 renders with warnings: $(cat "$work/warnings")"
done

# ---- tevdb ----
render "$source/docs/man/tevdb.8" >"$work/tevdb.page"
"$@" "$tevdb" --help >"$work/tevdb.help" || fail "tevdb --help failed"
# Both pages name the release they describe, which tevdb --version gives.
version=$("$@" "$tevdb" --version) || fail "tevdb --version failed"
for page in Tev2UI tevdb; do
  grep -q "^\.TH [A-Z0-9]* 8 [0-9-]* \"Tev2UI ${version#tevdb }\"" "$source/docs/man/$page.8" ||
    fail "$page.8 does not name the release $version gives"
done
# The command lines of the help stand two spaces in, above "Options:".
# A command's name is the lower-case words before its arguments; its
# summary stands after a gap of two spaces or more.
command_names() {
  awk '{ sub(/^ +/, ""); sub(/  .*/, ""); name = ""
         for (i = 1; i <= NF && $i ~ /^[a-z][a-z-]*$/; i++) name = name (name == "" ? "" : " ") $i
         print name }' | sort -u
}
awk '/^Options:/ { exit } /^  [a-z]/' "$work/tevdb.help" | command_names >"$work/help.commands"
[ -s "$work/help.commands" ] || fail "no commands found in tevdb --help"
# The page's command entries: the tags of its subsections, seven spaces in.
awk '/^[A-Z]/ { inside = ($0 == "DESCRIPTION"); sub_seen = 0; next }
     inside && /^   [A-Z]/ { sub_seen = 1; next }
     inside && sub_seen && /^       [a-z]/' "$work/tevdb.page" | command_names >"$work/page.commands"
compare "tevdb commands:" "$work/help.commands" "$work/page.commands"

# Options: the general help and every command's own.
cp "$work/tevdb.help" "$work/tevdb.all-help"
while read -r command; do
  # shellcheck disable=SC2086 # "user add" is two words
  "$@" "$tevdb" $command --help >>"$work/tevdb.all-help" || fail "tevdb $command --help failed"
done <"$work/help.commands"
options "$work/tevdb.all-help" >"$work/help.options"
section OPTIONS "$work/tevdb.page" >"$work/tevdb.options-section"
options "$work/tevdb.options-section" >"$work/page.options"
compare "tevdb options:" "$work/help.options" "$work/page.options"
options "$work/tevdb.page" >"$work/page.all-options"
extra=$(only_in "$work/page.all-options" "$work/help.options")
[ -z "$extra" ] || fail "tevdb(8) names options tevdb does not know: $extra"

grep -oE '\$[A-Z][A-Z0-9_]+' "$work/tevdb.help" | tr -d '$' | sort -u >"$work/help.environment"
section ENVIRONMENT "$work/tevdb.page" | awk '/^       [A-Z]/ { print $1 }' | sort -u >"$work/page.environment"
compare "tevdb environment:" "$work/help.environment" "$work/page.environment"

# "Exit status: 0 success; 1 ...; 2 ..." up to the paragraph's end.
awk '/Exit status:/ { inside = 1 } inside && /^$/ { exit } inside' "$work/tevdb.help" |
  grep -oE '(^|[:;] )[0-9]+ ' | grep -oE '[0-9]+' | sort -u >"$work/help.status"
section "EXIT STATUS" "$work/tevdb.page" | awk '/^       [0-9]+( |$)/ { print $1 }' | sort -u >"$work/page.status"
compare "tevdb exit statuses:" "$work/help.status" "$work/page.status"

# ---- tevfleet (named by $TEVFLEET) ----
# The page renders cleanly, and its OPTIONS are those of tevfleet --help.
if [ -n "${TEVFLEET:-}" ]; then
  groff -t -man -ww -z "$source/docs/man/tevfleet.8" 2>"$work/warnings" || fail "tevfleet.8 does not render"
  [ ! -s "$work/warnings" ] || fail "tevfleet.8 renders with warnings: $(cat "$work/warnings")"
  render "$source/docs/man/tevfleet.8" >"$work/tevfleet.page"
  "$@" "$TEVFLEET" --help >"$work/tevfleet.help" || fail "tevfleet --help failed"
  options "$work/tevfleet.help" >"$work/tevfleet.help-options"
  section OPTIONS "$work/tevfleet.page" >"$work/tevfleet.options-section"
  options "$work/tevfleet.options-section" >"$work/tevfleet.page-options"
  compare "tevfleet options:" "$work/tevfleet.help-options" "$work/tevfleet.page-options"
  grep -q "^\.TH [A-Z0-9]* 8 [0-9-]* \"Tev2UI ${version#tevdb }\"" "$source/docs/man/tevfleet.8" ||
    fail "tevfleet.8 does not name the release $version gives"
fi

# ---- Tev2UI ----
render "$source/docs/man/Tev2UI.8" >"$work/Tev2UI.page"
section OPTIONS "$work/Tev2UI.page" >"$work/Tev2UI.options-section"
options "$work/Tev2UI.options-section" >"$work/Tev2UI.options"
[ -s "$work/Tev2UI.options" ] || fail "no options found in Tev2UI(8)"
extra=$(options "$work/Tev2UI.page" | comm -13 "$work/Tev2UI.options" - | tr '\n' ' ')
[ -z "$extra" ] || fail "Tev2UI(8) names options outside OPTIONS: $extra"

if [ "$failures" -eq 0 ] && ! unshare -mn true 2>/dev/null; then
  echo "tevdb(8) matches tevdb; Tev2UI(8) not checked (no private namespace: root needed)"
  exit 77
fi
# Runs Tev2UI with the given arguments followed by --help where the
# device's database cannot be reached.  The help text goes to standard
# error, as the service's other messages do, so it is told apart from the
# option parser's complaints by comparing: $out (both), $status.
tev2ui() {
  unshare -mn --propagation private \
    sh -c 'mount -t tmpfs -o mode=755 tmpfs /run || exit 99
           [ ! -e /tmp/redis.sock ] || mount --bind /dev/null /tmp/redis.sock || exit 99; exec "$@"' sh \
    "$@" --help >"$work/out" 2>&1 && status=0 || status=$?
  out=$(cat "$work/out")
}
tev2ui "$@" "$tev2ui"
help=$out
if [ "$status" -ne 0 ] || [ -z "$help" ]; then
  fail "Tev2UI --help ended with $status and printed: $help"
  exit 1
fi
grep -qF "\"$help\"" "$work/Tev2UI.page" || fail "Tev2UI(8) does not quote what --help shows: $help"
while read -r option; do
  tev2ui "$@" "$tev2ui" "$option"
  if [ "$status" -ne 0 ] || [ "$out" != "$help" ]; then
    fail "Tev2UI does not take $option, which its page documents: $out"
  fi
  case $option in
    --*) tev2ui "$@" "$tev2ui" "$option=x"
         [ "$out" != "$help" ] || fail "Tev2UI takes an argument to $option, which its page does not say" ;;
  esac
done <"$work/Tev2UI.options"
# Every other letter and digit, in one run: the option parser names each
# one it refuses.
refused=""
for letter in a b c d e f g h i j k l m n o p q r s t u v w x y z \
              A B C D E F G H I J K L M N O P Q R S T U V W X Y Z 0 1 2 3 4 5 6 7 8 9; do
  grep -qx -- "-$letter" "$work/Tev2UI.options" || refused="$refused -$letter"
done
# shellcheck disable=SC2086 # one argument a letter
LC_ALL=C tev2ui "$@" "$tev2ui" $refused
for option in $refused; do
  printf '%s\n' "$out" | grep -qF "invalid option -- '${option#-}'" ||
    fail "Tev2UI takes $option, which its page does not document"
done

# ---- fleet_web (a PC tool: given in $TEV_FLEET_WEB where it is built) ----
# Its page renders cleanly, names the release, and documents exactly the
# options its --help names.
if [ -n "${TEV_FLEET_WEB:-}" ]; then
  groff -t -man -ww -z "$source/docs/man/fleet_web.1" 2>"$work/warnings" || fail "fleet_web.1 does not render"
  [ ! -s "$work/warnings" ] || fail "fleet_web.1 renders with warnings: $(cat "$work/warnings")"
  grep -q "^\.TH FLEET_WEB 1 [0-9-]* \"Tev2UI ${version#tevdb }\"" "$source/docs/man/fleet_web.1" ||
    fail "fleet_web.1 does not name the release $version gives"
  render "$source/docs/man/fleet_web.1" >"$work/fleet_web.page"
  "$TEV_FLEET_WEB" --help >"$work/fleet_web.help" || fail "fleet_web --help failed"
  options "$work/fleet_web.help" >"$work/fleet_web.help-options"
  echo --help >>"$work/fleet_web.help-options"
  sort -u -o "$work/fleet_web.help-options" "$work/fleet_web.help-options"
  section OPTIONS "$work/fleet_web.page" >"$work/fleet_web.options-text"
  options "$work/fleet_web.options-text" >"$work/fleet_web.page-options"
  compare "fleet_web options:" "$work/fleet_web.help-options" "$work/fleet_web.page-options"
fi

[ "$failures" -eq 0 ] || exit 1
echo "tevdb(8), Tev2UI(8)${TEV_FLEET_WEB:+ and fleet_web(1)} match the programs"
