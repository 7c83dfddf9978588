#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The licence identifier in the first lines of every source file of ours:
# C and C++ sources and headers, CMake files, shell and Python scripts (and
# any other file run through a "#!" line), the panel page's HTML, CSS and
# JavaScript, the man pages, the units and configuration files of dist/.
# Adds the line where it is missing, in the file's own comment syntax
# (after a "#!" line or the page's doctype);
# --check only lists the files without it and exits 1 if there are any.
#
#   scripts/spdx.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
identifier="SPDX-License-Identifier: MIT"
check=0
[ "${1:-}" = --check ] && check=1

# The comment line for a file, empty for a file that is not ours to mark.
comment_for() {
  case $1 in
    fuzz/corpus/*) ;;
    dist/*) echo "# $identifier" ;;
    *.c | *.h | *.css) echo "/* $identifier */" ;;
    *.cpp | *.hpp | *.js) echo "// $identifier" ;;
    */CMakeLists.txt | CMakeLists.txt | *.cmake | *.cmake.in | *.sh | *.py) echo "# $identifier" ;;
    *.html) echo "<!-- $identifier -->" ;;
    *.[18]) echo ".\\\" $identifier" ;;
    *) if head -c 2 "$1" | grep -q '^#!'; then echo "# $identifier"; fi ;;
  esac
}

if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "spdx.sh: not a git checkout: the files of ours are the ones git knows" >&2
  exit 77
fi

missing=0
while IFS= read -r -d '' file; do
  [ -f "$file" ] || continue
  line=$(comment_for "$file")
  [ -n "$line" ] || continue
  head -n 5 "$file" | grep -qF "$identifier" && continue
  missing=$((missing + 1))
  if [ "$check" -eq 1 ]; then echo "no licence identifier: $file"; continue; fi
  first=$(head -n 1 "$file")
  if [[ "$first" = '#!'* ]] || { [[ "$file" = *.html ]] && [[ "${first,,}" = '<!doctype'* ]]; }; then
    { echo "$first"; echo "$line"; tail -n +2 "$file"; } >"$file.spdx"
  else
    { echo "$line"; cat "$file"; } >"$file.spdx"
  fi
  chmod --reference="$file" "$file.spdx"
  mv "$file.spdx" "$file"
done < <(git ls-files -z --cached --others --exclude-standard)

if [ "$check" -eq 1 ] && [ "$missing" -gt 0 ]; then
  echo "spdx.sh: $missing files without \"$identifier\" (scripts/spdx.sh adds it)" >&2
  exit 1
fi
[ "$check" -eq 1 ] || echo "spdx.sh: the identifier added to $missing files"
