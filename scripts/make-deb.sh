#!/usr/bin/env bash
# Builds the Debian packages of target-tracker from this source tree and leaves them in OUTDIR:
#   target-tracker_VERSION_ARCH.deb          the two programs, their man pages, the service unit,
#                                            the README and its pages (docs/)
#   libtarget-tracker-dev_VERSION_ARCH.deb   static library, headers, CMake package, .pc
#   python3-target-tracker_VERSION_ARCH.deb  the Python module, when the build has one
# Each package holds what `cmake --install --component` puts into a staged /usr (runtime,
# development, python), plus what Debian asks of every package: a copyright file, a changelog,
# man pages compressed with gzip -9n, stripped binaries; the Python package also has the
# postinst and prerm that dh_python3 writes (py3compile, py3clean). dpkg-shlibdeps computes the programs'
# and the module's Depends. The build is Release with Debian's hardening flags, in a scratch
# folder that is removed afterwards.
#
# Maintainer and changelog author: $DEBFULLNAME <$DEBEMAIL> when both are set (as for dch),
# else the author of the last commit.
#
# lintian, run on the result, reports no error and no warning; what it still says at
# info level (e.g. no upstream changelog, no Homepage field) is left as it is.
#
# usage: scripts/make-deb.sh OUTDIR
set -euo pipefail

out=${1:?usage: make-deb.sh OUTDIR}
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What it builds with; the Python package comes along only when the python group is there too.
if ! missing=$("$src/scripts/install-deps.sh" --missing build deb); then
  echo "make-deb.sh: missing Debian packages: $(echo $missing)" \
    "(to install them: scripts/install-deps.sh build deb)" >&2
  exit 1
fi

arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH  # dpkg-deb clamps file times to it; the changelog is dated by it
if [ -n "${DEBFULLNAME:-}" ] && [ -n "${DEBEMAIL:-}" ]; then
  maintainer="$DEBFULLNAME <$DEBEMAIL>"
elif ! maintainer=$(git -C "$src" log -1 --format='%an <%ae>' 2>/dev/null) ||
  [ -z "$maintainer" ]; then
  echo "make-deb.sh: set DEBFULLNAME and DEBEMAIL (no commit to take the maintainer from)" >&2
  exit 1
fi

# Debian's flags: optimisation and hardening (fortify, stack protector, relro, bindnow).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS LDFLAGS
cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" -DTARGET_TRACKER_BUILD_TESTS=OFF \
  -DTARGET_TRACKER_BUILD_BENCH=OFF >/dev/null
cmake --build "$work/build" -j"${JOBS:-$(nproc)}" >/dev/null
version=$(sed -n 's/^#define TARGET_TRACKER_VERSION "\(.*\)"$/\1/p' \
  "$work/build/include/tracker/version.h")
[ -n "$version" ] || { echo "make-deb.sh: no version in the build" >&2; exit 1; }

# Stages COMPONENT into $work/PACKAGE/usr; fails (status 1) when the component is empty.
stage() {
  local component=$1 package=$2 root="$work/$2"
  DESTDIR="$root" cmake --install "$work/build" --component "$component" >/dev/null
  [ -d "$root/usr" ] || return 1
  local doc="$root/usr/share/doc/$package"
  mkdir -p "$doc"
  # The licence is in the copyright file, in the form Debian reads.
  rm -f "$root/usr/share/doc/target-tracker/LICENSE"
  sed "s/@YEAR@/$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y)/" >"$doc/copyright" <<'COPYRIGHT'
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: target-tracker

Files: *
Copyright: @YEAR@ The target-tracker authors
License: Apache-2.0

License: Apache-2.0
 Licensed under the Apache License, Version 2.0 (the "License"); you may not
 use this file except in compliance with the License. You may obtain a copy of
 the License at
 .
 http://www.apache.org/licenses/LICENSE-2.0
 .
 Unless required by applicable law or agreed to in writing, software
 distributed under the License is distributed on an "AS IS" BASIS, WITHOUT
 WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied. See the
 License for the specific language governing permissions and limitations under
 the License.
 .
 On Debian systems, the complete text of the Apache License, Version 2.0 can be
 found in "/usr/share/common-licenses/Apache-2.0".
COPYRIGHT
  # A native package (no Debian revision): its changelog is changelog.gz.
  cat >"$work/changelog" <<CHANGELOG
$package ($version) unstable; urgency=medium

  * Built from the source tree by scripts/make-deb.sh.

 -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")
CHANGELOG
  gzip -9n -c "$work/changelog" >"$doc/changelog.gz"
  if [ -d "$root/usr/share/man" ]; then
    find "$root/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} +
  fi
  # As dh_strip does: programs and shared objects lose their symbols, archives their debug
  # information only.
  local file
  while IFS= read -r -d '' file; do
    case $(file -b "$file") in
      *ELF*executable* | *ELF*shared\ object*)
        strip --remove-section=.comment --remove-section=.note --strip-unneeded "$file" ;;
      *ar\ archive*)
        strip --strip-debug --remove-section=.comment --remove-section=.note \
          --enable-deterministic-archives "$file" ;;
    esac
  done < <(find "$root/usr" -type f -print0)
  find "$root" -type d -exec chmod 0755 {} +
  find "$root" -type f -exec chmod go-w {} +
  return 0
}

# The Depends that dpkg-shlibdeps finds for the ELF files of a staged package.
shlib_depends() {
  local root=$1 elves=()
  mapfile -d '' -t elves < <(find "$root/usr" -type f \( -perm -u+x -o -name '*.so*' \) -print0)
  [ ${#elves[@]} -gt 0 ] || return 0
  mkdir -p "$work/shlibdeps/debian"
  printf 'Source: target-tracker\n\nPackage: shlibdeps\nArchitecture: any\n' \
    >"$work/shlibdeps/debian/control"
  (cd "$work/shlibdeps" && dpkg-shlibdeps -O "${elves[@]}" 2>/dev/null) |
    sed -n 's/^shlibs:Depends=//p'
}

# The maintainer scripts that dh_python3 gives a Python package: byte-compile its modules for
# the installed Pythons after installing, and drop every __pycache__ file of them (also those
# that an import wrote) before removing, so that purge leaves no target_tracker/ behind.
python_scripts() {
  local root=$1 name=$2
  mkdir -p "$root/DEBIAN"
  cat >"$root/DEBIAN/postinst" <<POSTINST
#!/bin/sh
set -e

if command -v py3compile >/dev/null 2>&1; then
	py3compile -p $name
fi
POSTINST
  cat >"$root/DEBIAN/prerm" <<PRERM
#!/bin/sh
set -e

if command -v py3clean >/dev/null 2>&1; then
	py3clean -p $name
else
	dpkg -L $name | sed -En -e '/^(.*)\/(.+)\.py\$/s,,rm "\1/__pycache__/\2".*,e'
	find /usr/lib/python3/dist-packages/ -type d -name __pycache__ -empty -print0 | xargs --null --no-run-if-empty rmdir
fi
PRERM
  chmod 0755 "$root/DEBIAN/postinst" "$root/DEBIAN/prerm"
}

# Writes DEBIAN/control and md5sums and builds OUTDIR/PACKAGE_VERSION_ARCH.deb.
package() {
  local package=$1 section=$2 depends=$3 synopsis=$4 description=$5 root="$work/$1"
  mkdir -p "$root/DEBIAN"
  {
    echo "Package: $package"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)"
    [ -n "$depends" ] && echo "Depends: $depends"
    echo "Section: $section"
    echo "Priority: optional"
    echo "Description: $synopsis"
    fold -s -w 76 <<<"$description" | sed -e 's/ *$//' -e 's/^/ /'
  } >"$root/DEBIAN/control"
  (cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) \
    >"$root/DEBIAN/md5sums"
  chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${package}_${version}_${arch}.deb" \
    >/dev/null
  echo "$out/${package}_${version}_${arch}.deb"
}

stage runtime target-tracker
package target-tracker video "$(shlib_depends "$work/target-tracker")" \
  "single-target visual tracker for a fixed camera" \
  "target-tracker follows one moving object in the video of a fixed camera or a file: it finds\
 the object by frame differencing, checks that it is plausible and follows it by template\
 matching when motion fails, showing the annotated video in a window. target-tracker-replay\
 runs the same tracking over a video file, a network stream or a camera without a window and\
 writes CSV rows, an annotated video and a summary picture."

stage development libtarget-tracker-dev
package libtarget-tracker-dev libdevel "libopencv-dev, libfftw3-dev" \
  "single-target visual tracker for a fixed camera - development files" \
  "The tracker of target-tracker as a static C++ library on OpenCV: the TargetTracker record\
 with its motion and template stages and the tracking cycle, its headers, a CMake package\
 (find_package(TargetTracker)) and a pkg-config file (target-tracker)."

if stage python python3-target-tracker; then
  python=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  next=$(/usr/bin/python3 -c 'import sys; v = sys.version_info; print("%d.%d" % (v[0], v[1] + 1))')
  depends=$(shlib_depends "$work/python3-target-tracker")
  python_scripts "$work/python3-target-tracker" "python3-target-tracker:$arch"
  package python3-target-tracker python \
    "${depends:+$depends, }python3 (>= $python~), python3 (<< $next), python3-numpy" \
    "single-target visual tracker for a fixed camera - Python module" \
    "The tracker of target-tracker for Python 3: the module target_tracker runs the tracking\
 cycle on numpy images."
fi
