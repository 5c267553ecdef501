#!/usr/bin/env bash
# Installs the Debian packages of the named groups (see scripts/debian-packages.txt) that are
# not installed yet. Runs apt-get update first whenever it installs; uses sudo when not root.
#
# usage: scripts/install-deps.sh GROUP...            install what is missing
#        scripts/install-deps.sh --list GROUP...     print the groups' packages, one a line
#        scripts/install-deps.sh --missing GROUP...  print those not installed; status 1 if any
set -euo pipefail

list="$(dirname "$0")/debian-packages.txt"
mode=install
case "${1:-}" in
  --list | --missing) mode=${1#--}; shift ;;
esac
[ $# -gt 0 ] || { echo "usage: install-deps.sh [--list|--missing] GROUP..." >&2; exit 2; }

packages=()
for group in "$@"; do
  [[ $group =~ ^[a-z]+$ ]] || { echo "install-deps.sh: no group '$group' in $list" >&2; exit 2; }
  line=$(grep -E "^$group([[:space:]]|$)" "$list" || true)
  [ -n "$line" ] || { echo "install-deps.sh: no group '$group' in $list" >&2; exit 2; }
  read -r -a words <<<"$line"
  packages+=("${words[@]:1}")
done
# Each once, in the order first named.
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++')

if [ "$mode" = list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

# Packages that a command on PATH stands for (the list's "@command PACKAGE COMMAND" lines).
declare -A stands_for=()
while read -r _ pkg cmd; do
  stands_for[$pkg]=$cmd
done < <(grep -E '^@command[[:space:]]' "$list" || true)

missing=()
for pkg in "${packages[@]}"; do
  if [ -n "${stands_for[$pkg]:-}" ] && command -v "${stands_for[$pkg]}" >/dev/null; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if [ "$mode" = missing ]; then
  [ ${#missing[@]} -eq 0 ] && exit 0
  printf '%s\n' "${missing[@]}"
  exit 1
fi
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps.sh: these Debian packages are missing; install them as root:" >&2
    echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  as_root=(sudo)
fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q </dev/null
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
