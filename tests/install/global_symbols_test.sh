#!/usr/bin/env bash
# The installed library defines no global name but TargetTracker's (check_global_symbols.py),
# and the check itself finds the leaks of a small fixture.
#
# usage: global_symbols_test.sh BUILD_DIR [LIBRARY...]
#   Installs BUILD_DIR's development component into a scratch prefix and checks its library,
#   then every LIBRARY given.
set -euo pipefail

build=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# shellcheck disable=SC2046  # the flags are words
g++ -std=c++17 $(pkg-config --cflags opencv4) -c "$here/global_symbols_fixture.cpp" \
  -o "$work/fixture.o"
ar rcs "$work/libfixture.a" "$work/fixture.o"
if found=$(/usr/bin/python3 "$here/check_global_symbols.py" "$work/libfixture.a"); then
  fail "the symbol check passed a library with global names"
fi
for leak in 'D leakedObject' 'T leakedFunction(int)' 'W int leakedTemplate<int>(int)' \
  'W leakedInline(int)'; do
  grep -qF ": $leak" <<<"$found" || fail "the symbol check missed $leak"
done
[ "$(wc -l <<<"$found")" -eq 4 ] || fail "the symbol check flagged more than the leaks: $found"

cmake --install "$build" --prefix "$work/prefix" --component development >/dev/null
libraries=()
mapfile -t libraries < <(find "$work/prefix" -name 'libtarget_tracker.a' -o \
  -name 'libtarget_tracker.so.*.*.*')
[ ${#libraries[@]} -gt 0 ] || fail "no library installed"
/usr/bin/python3 "$here/check_global_symbols.py" "${libraries[@]}" "$@"
