#!/usr/bin/env bash
# scripts/make-deb.sh, then its packages from outside: control fields, file lists, maintainer
# scripts, lintian, and the unpacked programs, development files and Python module at work
# (dpkg -x); then the Python package installed and purged in a throwaway root
# (python_purge_test.sh), never in this system.
#
# usage: deb_test.sh SOURCE_DIR VIDEO REPLAY_TOOL [PYTHON_MODULE]
#   REPLAY_TOOL: the build tree's replay tool, whose rows the unpacked one must give.
#   PYTHON_MODULE: 1 when the build has the Python module, so that the packages must have it.
set -euo pipefail

src=$(cd "$1" && pwd)
video=$2
built_tool=$3
python_module=${4:-0}
here="$src/tests/install"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A maintainer of its own: the clone's last commit may be unreadable to git (another owner).
export DEBFULLNAME="target-tracker tests" DEBEMAIL="tests@target-tracker.example.org"
JOBS=${TARGET_TRACKER_TEST_JOBS:-4} "$src/scripts/make-deb.sh" "$work/out" >/dev/null
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
version=$(sed -n 's/^project(target_tracker VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
programs="$work/out/target-tracker_${version}_${arch}.deb"
dev="$work/out/libtarget-tracker-dev_${version}_${arch}.deb"
python="$work/out/python3-target-tracker_${version}_${arch}.deb"
[ -f "$programs" ] && [ -f "$dev" ] || fail "missing packages: $(ls "$work/out")"
[ "$python_module" != 1 ] || [ -f "$python" ] || fail "no Python package: $(ls "$work/out")"
for deb in "$work/out"/*.deb; do
  case $deb in "$programs" | "$dev" | "$python") ;; *) fail "unexpected package $deb" ;; esac
done

field() { dpkg-deb -f "$1" "$2"; }
for deb in "$work/out"/*.deb; do
  [ "$(field "$deb" Version)" = "$version" ] && [ "$(field "$deb" Architecture)" = "$arch" ] &&
    [ "$(field "$deb" Maintainer)" = "$DEBFULLNAME <$DEBEMAIL>" ] ||
    fail "$deb: version, architecture or maintainer wrong"
done
[ "$(field "$programs" Package)" = target-tracker ] || fail "programs package misnamed"
# The programs' Depends come from their ELF files: OpenCV's runtime libraries, no -dev.
depends=$(field "$programs" Depends)
for lib in libc6 libstdc++6 libopencv-core libopencv-imgproc libopencv-videoio \
  libopencv-highgui libfftw3-single; do
  grep -qE "(^|, )${lib//+/\\+}[0-9.]* \\(>= " <<<"$depends" ||
    fail "programs' Depends lack $lib: $depends"
done
if grep -q -- '-dev' <<<"$depends"; then fail "programs depend on a -dev package: $depends"; fi
[ "$(field "$dev" Depends)" = "libopencv-dev, libfftw3-dev" ] || fail "dev Depends: $(field "$dev" Depends)"
if [ -f "$python" ]; then
  grep -q 'python3-numpy' <<<"$(field "$python" Depends)" || fail "python package lacks numpy"
fi

files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | LC_ALL=C sort; }
expected_programs="./usr/bin/target-tracker
./usr/bin/target-tracker-replay
./usr/lib/systemd/system/target-tracker-replay@.service
./usr/share/doc/target-tracker/README.md
./usr/share/doc/target-tracker/changelog.gz
./usr/share/doc/target-tracker/copyright
./usr/share/doc/target-tracker/docs/cluster.md
./usr/share/doc/target-tracker/docs/live-page.png
./usr/share/doc/target-tracker/docs/live-program.png
./usr/share/doc/target-tracker/docs/performance-notes.md
./usr/share/doc/target-tracker/docs/replay-tool.md
./usr/share/man/man1/target-tracker-replay.1.gz
./usr/share/man/man1/target-tracker.1.gz"
expected_dev="./usr/include/target-tracker/tracker/frame_preparer.h
./usr/include/target-tracker/tracker/motion_cache.h
./usr/include/target-tracker/tracker/target_tracker.h
./usr/include/target-tracker/tracker/tracking_cycle.h
./usr/include/target-tracker/tracker/version.h
./usr/lib/$multiarch/cmake/TargetTracker/TargetTrackerConfig.cmake
./usr/lib/$multiarch/cmake/TargetTracker/TargetTrackerConfigVersion.cmake
./usr/lib/$multiarch/cmake/TargetTracker/TargetTrackerTargets-release.cmake
./usr/lib/$multiarch/cmake/TargetTracker/TargetTrackerTargets.cmake
./usr/lib/$multiarch/libtarget_tracker.a
./usr/lib/$multiarch/pkgconfig/target-tracker.pc
./usr/share/doc/libtarget-tracker-dev/changelog.gz
./usr/share/doc/libtarget-tracker-dev/copyright"
[ "$(files "$programs")" = "$expected_programs" ] ||
  fail "programs' files:"$'\n'"$(diff <(echo "$expected_programs") <(files "$programs"))"
[ "$(files "$dev")" = "$expected_dev" ] ||
  fail "dev files:"$'\n'"$(diff <(echo "$expected_dev") <(files "$dev"))"
if [ -f "$python" ]; then
  extension=$(/usr/bin/python3 -c \
    'import importlib.machinery; print(importlib.machinery.EXTENSION_SUFFIXES[0])')
  expected_python="./usr/lib/python3/dist-packages/target_tracker/__init__.py
./usr/lib/python3/dist-packages/target_tracker/__init__.pyi
./usr/lib/python3/dist-packages/target_tracker/_target_tracker$extension
./usr/lib/python3/dist-packages/target_tracker/py.typed
./usr/share/doc/python3-target-tracker/changelog.gz
./usr/share/doc/python3-target-tracker/copyright"
  [ "$(files "$python")" = "$expected_python" ] ||
    fail "Python files:"$'\n'"$(diff <(echo "$expected_python") <(files "$python"))"
fi

# Maintainer scripts: only the Python package's, which byte-compile and clean as dh_python3's do
# (checked at work below, where root may install).
maintainer_scripts() {
  dpkg-deb --ctrl-tarfile "$1" | tar -t | sed -nE 's,^\./(preinst|postinst|prerm|postrm)$,\1,p' |
    LC_ALL=C sort | paste -sd' '
}
for deb in "$programs" "$dev"; do
  [ -z "$(maintainer_scripts "$deb")" ] || fail "$deb has maintainer scripts"
done
if [ -f "$python" ]; then
  [ "$(maintainer_scripts "$python")" = "postinst prerm" ] ||
    fail "Python package's maintainer scripts: $(maintainer_scripts "$python")"
  grep -q "py3compile -p python3-target-tracker:$arch$" <(dpkg-deb -I "$python" postinst) ||
    fail "the Python package's postinst does not byte-compile it"
  grep -q "py3clean -p python3-target-tracker:$arch$" <(dpkg-deb -I "$python" prerm) ||
    fail "the Python package's prerm does not clean its __pycache__"
fi

# Errors and warnings both fail; lintian's info-level notes are left.
lintian --fail-on error,warning "$work/out"/*.deb 2>/dev/null ||
  fail "lintian: $(lintian "$work/out"/*.deb 2>/dev/null)"

root="$work/root"
for deb in "$work/out"/*.deb; do dpkg -x "$deb" "$root"; done
# The packaged unit starts the packaged program.
grep -qx 'ExecStart=/usr/bin/target-tracker-replay $ARGS' \
  "$root/usr/lib/systemd/system/target-tracker-replay@.service" ||
  fail "the packaged unit does not start /usr/bin/target-tracker-replay"
[ "$("$root/usr/bin/target-tracker-replay" --version)" = "target-tracker-replay $version" ] ||
  fail "the unpacked replay tool's --version"
"$root/usr/bin/target-tracker-replay" "$video" --csv - 2>/dev/null | cut -d, -f1-7 \
  >"$work/unpacked.csv"
"$built_tool" "$video" --csv - 2>/dev/null | cut -d, -f1-7 >"$work/built.csv"
[ "$(wc -l <"$work/built.csv")" -gt 100 ] || fail "the built replay tool gave too few rows"
cmp -s "$work/unpacked.csv" "$work/built.csv" ||
  fail "the unpacked replay tool's rows differ:" \
    "$(diff "$work/built.csv" "$work/unpacked.csv" | head -5)"
for page in target-tracker target-tracker-replay; do
  man -l "$root/usr/share/man/man1/$page.1.gz" 2>/dev/null | grep -q "^NAME" ||
    fail "man cannot render $page.1.gz"
done
# The packaged page is the one made from the template: its option list is filled in.
replay_page=$(zcat "$root/usr/share/man/man1/target-tracker-replay.1.gz")
! grep -q '^@OPTIONS@$' <<<"$replay_page" ||
  fail "the packaged target-tracker-replay.1 is its template"
for option in $("$root/usr/bin/target-tracker-replay" --help | grep -oE -- '--[a-z][a-z-]*' |
  sort -u); do
  grep -qF -- "${option//-/\\-}" <<<"$replay_page" ||
    fail "the packaged target-tracker-replay.1 does not list $option"
done

# The development files, unpacked, serve a consumer with CMake and with pkg-config alike.
cp -r "$here/consumer" "$work/consumer"
cmake -S "$work/consumer" -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$work/consumer-cmake" >/dev/null
"$work/consumer-cmake/consumer" "$video" motion | cmp -s - "$work/built.csv" ||
  fail "the consumer built with the packaged CMake files gives other rows"
# shellcheck disable=SC2046  # the flags are words
g++ -std=c++17 "$work/consumer/consumer.cpp" -o "$work/consumer-pc" \
  $(PKG_CONFIG_PATH="$root/usr/lib/$multiarch/pkgconfig" pkg-config --cflags --libs target-tracker)
"$work/consumer-pc" "$video" motion | cmp -s - "$work/built.csv" ||
  fail "the consumer built with the packaged target-tracker.pc gives other rows"
# The unpacked Python module, imported from outside the source tree by Debian's python3, gives
# the replay tool's rows.
if [ -f "$python" ]; then
  mkdir "$work/elsewhere"
  (cd "$work/elsewhere" && PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 - \
    "$video" "$root/usr/lib/python3/dist-packages/target_tracker/__init__.py" \
    >"$work/python.csv" <<'PYTHON'
import sys

import cv2
import target_tracker

assert target_tracker.__file__ == sys.argv[2], target_tracker.__file__
capture = cv2.VideoCapture(sys.argv[1])
tracker = target_tracker.TargetTracker()
print("frame,status,x,y,width,height,match_level")
index = 0
while True:
    ok, frame = capture.read()
    if not ok:
        break
    tracker.run_cycle(frame)
    print(",".join(map(str, (index, tracker.status, *tracker.target_rect, tracker.match_level))))
    index += 1
PYTHON
  ) || fail "the unpacked Python module does not run"
  cmp -s "$work/python.csv" "$work/built.csv" ||
    fail "the unpacked Python module's rows differ:" \
      "$(diff "$work/built.csv" "$work/python.csv" | head -5)"
fi
# Installed with dpkg, imported by root and purged, in a throwaway root (see the script); exit
# status 77 (skipped) after all the other checks when it cannot run here.
purge=0
if [ -f "$python" ]; then
  bash "$here/python_purge_test.sh" "$python" || purge=$?
  [ "$purge" = 0 ] || [ "$purge" = 77 ] || fail "python3-target-tracker's install and purge"
fi
echo "packages: $(cd "$work/out" && echo *.deb)"
[ "$purge" != 77 ] || exit 77
