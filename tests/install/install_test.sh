#!/usr/bin/env bash
# cmake --install into scratch prefixes, then a project outside the tree built against each
# prefix alone, with find_package and with pkg-config; its rows must equal the replay tool's.
#
# usage: install_test.sh SOURCE_DIR BUILD_DIR VIDEO [PYTHON_MODULE]
#   BUILD_DIR: a finished build of SOURCE_DIR (static library, lib/), installed as it is.
#   PYTHON_MODULE: 1 when the build has the Python module (tests/python checks its component).
#   A second build, shared and with the multiarch library folder, is made here.
set -euo pipefail

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
video=$3
python_module=${4:-0}
here="$src/tests/install"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=${TARGET_TRACKER_TEST_JOBS:-4}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The prefix is given at install time and the tree is moved afterwards: nothing installed may
# depend on where it was put.
cmake --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/static"
static="$work/static"

expected_files="bin/target-tracker
bin/target-tracker-replay
include/target-tracker/tracker/frame_preparer.h
include/target-tracker/tracker/motion_cache.h
include/target-tracker/tracker/target_tracker.h
include/target-tracker/tracker/tracking_cycle.h
include/target-tracker/tracker/version.h
lib/cmake/TargetTracker/TargetTrackerConfig.cmake
lib/cmake/TargetTracker/TargetTrackerConfigVersion.cmake
lib/cmake/TargetTracker/TargetTrackerTargets-@CONFIG@.cmake
lib/cmake/TargetTracker/TargetTrackerTargets.cmake
lib/libtarget_tracker.a
lib/pkgconfig/target-tracker.pc
lib/systemd/system/target-tracker-replay@.service
share/doc/target-tracker/LICENSE
share/doc/target-tracker/README.md
share/doc/target-tracker/docs/cluster.md
share/doc/target-tracker/docs/live-page.png
share/doc/target-tracker/docs/live-program.png
share/doc/target-tracker/docs/performance-notes.md
share/doc/target-tracker/docs/replay-tool.md
share/man/man1/target-tracker-replay.1
share/man/man1/target-tracker.1"
if [ "$python_module" = 1 ]; then
  extension=$(/usr/bin/python3 -c \
    'import importlib.machinery; print(importlib.machinery.EXTENSION_SUFFIXES[0])')
  expected_files=$(LC_ALL=C sort <<<"$expected_files
lib/python3/dist-packages/target_tracker/__init__.py
lib/python3/dist-packages/target_tracker/__init__.pyi
lib/python3/dist-packages/target_tracker/_target_tracker$extension
lib/python3/dist-packages/target_tracker/py.typed")
fi
# (The exported targets' file per configuration is named after the build type.)
actual_files=$(cd "$static" && find . -type f -o -type l | sed -e 's|^\./||' \
  -e 's|TargetTrackerTargets-[a-z]*\.cmake|TargetTrackerTargets-@CONFIG@.cmake|' | LC_ALL=C sort)
[ "$actual_files" = "$expected_files" ] ||
  fail "installed files differ:"$'\n'"$(diff <(echo "$expected_files") <(echo "$actual_files"))"

# The installed man page is the one the build made: the option list filled in.
cmp -s "$static/share/man/man1/target-tracker-replay.1" "$build/docs/target-tracker-replay.1" ||
  fail "the installed target-tracker-replay.1 is not the page that the build made"

# The components split the same files: the programs' side and the library's side.
cmake --install "$build" --prefix "$work/runtime" --component runtime >/dev/null
[ -x "$work/runtime/bin/target-tracker-replay" ] &&
  [ "$(cd "$work/runtime" && find lib -type f 2>/dev/null)" = "lib/systemd/system/target-tracker-replay@.service" ] ||
  fail "component runtime holds more or less than the programs and their documents"
cmake --install "$build" --prefix "$work/development" --component development >/dev/null
[ -f "$work/development/lib/libtarget_tracker.a" ] && [ ! -e "$work/development/bin" ] ||
  fail "component development holds more or less than the library's files"

[ "$("$static/bin/target-tracker-replay" --version)" = \
  "target-tracker-replay $(sed -n 's/^project(target_tracker VERSION \([0-9.]*\).*/\1/p' \
    "$src/CMakeLists.txt")" ] || fail "--version does not print the project's version"

# Shared, into the multiarch library folder as on Debian: SONAME from the major version.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
cmake -S "$src" -B "$work/shared-build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
  -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" -DTARGET_TRACKER_BUILD_TESTS=OFF \
  -DTARGET_TRACKER_BUILD_BENCH=OFF >/dev/null
cmake --build "$work/shared-build" -j"$jobs" >/dev/null
cmake --install "$work/shared-build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/shared"
shared="$work/shared"
libdir="$shared/lib/$multiarch"
version=$(sed -n 's/^#define TARGET_TRACKER_VERSION "\(.*\)"/\1/p' \
  "$shared/include/target-tracker/tracker/version.h")
[ -f "$libdir/libtarget_tracker.so.$version" ] || fail "no libtarget_tracker.so.$version"
[ "$(readlink "$libdir/libtarget_tracker.so")" = "libtarget_tracker.so.${version%%.*}" ] &&
  [ "$(readlink "$libdir/libtarget_tracker.so.${version%%.*}")" = \
    "libtarget_tracker.so.$version" ] ||
  fail "the library's links are not .so -> .so.N -> .so.N.M.P"
readelf -d "$libdir/libtarget_tracker.so.$version" |
  grep -q "(SONAME).*\[libtarget_tracker.so.${version%%.*}\]" || fail "SONAME is not .so.N"
# No global names but TargetTracker's, in the shared library too.
/usr/bin/python3 "$here/check_global_symbols.py" "$libdir/libtarget_tracker.so.$version"
# The installed programs find the library from their own place.
loaded=$(env -u LD_LIBRARY_PATH ldd "$shared/bin/target-tracker-replay" |
  awk '$1 == "libtarget_tracker.so.'"${version%%.*}"'" { print $3 }')
[ -n "$loaded" ] &&
  [ "$(realpath "$loaded")" = "$(realpath "$libdir/libtarget_tracker.so.$version")" ] ||
  fail "the installed replay tool loads '$loaded', not the installed shared library"

# The reference rows: the installed replay tool, first seven columns.
"$static/bin/target-tracker-replay" "$video" --stages motion,match --csv - 2>/dev/null |
  cut -d, -f1-7 >"$work/replay-both.csv"
"$static/bin/target-tracker-replay" "$video" --stages motion --csv - 2>/dev/null |
  cut -d, -f1-7 >"$work/replay-motion.csv"
[ "$(wc -l <"$work/replay-both.csv")" -gt 100 ] || fail "the replay tool gave too few rows"

# The consumer is copied out of the tree so that no path of the tree can reach its build.
cp -r "$here/consumer" "$work/consumer"
outside_tree() {  # FILE...: none of them may name the source or the build tree
  if grep -l -e "$src" -e "$build" "$@"; then fail "the consumer's build reaches the tree"; fi
}
same_rows() {  # CONSUMER EXPECTED STAGES
  "$1" "$video" "$3" >"$work/rows.csv" || fail "$1 failed"
  cmp -s "$work/rows.csv" "$2" ||
    fail "$1 ($3) rows differ from the replay tool's: $(diff "$2" "$work/rows.csv" | head -5)"
}
for prefix in "$static" "$shared"; do
  name=$(basename "$prefix")
  cmake -S "$work/consumer" -B "$work/consumer-$name" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  cmake --build "$work/consumer-$name" >/dev/null
  outside_tree "$work/consumer-$name/compile_commands.json" \
    "$work/consumer-$name/CMakeFiles/consumer.dir/link.txt"
  same_rows "$work/consumer-$name/consumer" "$work/replay-motion.csv" motion

  pc_dir=$(dirname "$(find "$prefix" -name target-tracker.pc)")
  [ "$(realpath "$(PKG_CONFIG_PATH=$pc_dir pkg-config --variable=prefix target-tracker)")" = \
    "$(realpath "$prefix")" ] || fail "target-tracker.pc in $pc_dir names another prefix"
  flags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs target-tracker)
  # shellcheck disable=SC2086  # the flags are words
  g++ -std=c++17 -Wall -Wextra "$work/consumer/consumer.cpp" $flags -o "$work/consumer-pc-$name"
  outside_tree <(echo "$flags")
  LD_LIBRARY_PATH=$prefix/lib/$multiarch same_rows "$work/consumer-pc-$name" \
    "$work/replay-motion.csv" motion
done
# Both stages once: the template stage is slow, and the same code in every build.
same_rows "$work/consumer-static/consumer" "$work/replay-both.csv" motion,match
echo "installed and consumed: static (lib/) and shared (lib/$multiarch) prefixes"
