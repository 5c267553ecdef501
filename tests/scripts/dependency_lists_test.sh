#!/usr/bin/env bash
# The Debian packages named in the README's Dependencies table are those of
# scripts/debian-packages.txt, group by group, and the scripts install only groups that exist.
# usage: dependency_lists_test.sh SOURCE_DIR
set -euo pipefail
src=${1:?usage: dependency_lists_test.sh SOURCE_DIR}
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

# The table's rows: | `group` | `pkg pkg ...` | what for |
readme_groups=()
while IFS= read -r row; do
  group=$(sed -E 's/^\| `([a-z]+)` \|.*/\1/' <<<"$row")
  packages=$(sed -E 's/^\| `[a-z]+` \| `([^`]*)` \|.*/\1/' <<<"$row")
  readme_groups+=("$group")
  if ! listed=$("$src/scripts/install-deps.sh" --list "$group" 2>&1); then
    fail "README names group '$group', which scripts/debian-packages.txt lacks"
    continue
  fi
  [ "$(tr ' ' '\n' <<<"$packages")" = "$listed" ] ||
    fail "group '$group': README has '$packages', the list has '$(echo $listed)'"
done < <(sed -n '/^## Dependencies$/,/^## /p' "$src/README.md" | grep -E '^\| `[a-z]+` \| `')

file_groups=$(grep -Ev '^(#|@|$)' "$src/scripts/debian-packages.txt" | awk '{print $1}')
[ "$(printf '%s\n' "${readme_groups[@]}")" = "$file_groups" ] ||
  fail "groups in the README ($(echo "${readme_groups[@]}")) and the list ($(echo $file_groups)) differ"

# Every call of install-deps.sh in the scripts names groups that exist (run.sh names an array
# of them, filled on the lines above the call), never packages.
for script in run.sh test.sh scripts/make-deb.sh; do
  grep -q 'install-deps\.sh' "$src/$script" || fail "$script does not go through scripts/install-deps.sh"
  named=$(grep -oE 'install-deps\.sh"?( --[a-z]+)?([[:space:]]+[a-z]+)+' "$src/$script" |
    sed -E 's/^install-deps\.sh"?( --[a-z]+)?//'
    sed -nE 's/.*groups\+?=\(([a-z ]*)\).*/\1/p' "$src/$script")
  for word in $named; do
    "$src/scripts/install-deps.sh" --list "$word" >/dev/null 2>&1 ||
      fail "$script installs '$word', which is no group of scripts/debian-packages.txt"
  done
done

[ "$status" -eq 0 ] && echo "dependency lists agree"
exit "$status"
