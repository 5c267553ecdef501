#!/usr/bin/env bash
# python3-target-tracker installed with dpkg, imported by root, and purged, in a throwaway copy
# of this system: an overlay on / whose changes go to a tmpfs, in a mount namespace of its own,
# entered with chroot. Nothing reaches the real system (so nothing there needs undoing, whatever
# way the test ends), and the real apt and dpkg, which others may be using, are not in the way.
# Checks that postinst byte-compiled the module, that purge leaves none of the package's files,
# __pycache__ included, and that `import target_tracker` fails afterwards.
#
# usage: python_purge_test.sh PYTHON_DEB
# Exit status 77 when it cannot run here: not root, or no mount namespace or overlayfs.
set -euo pipefail

skip() {
  echo "SKIP: $*" >&2
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if [ "${1:-}" != --inside ]; then
  deb=$(realpath "$1")
  [ "$(id -u)" = 0 ] || skip "installing a package into a throwaway root needs root"
  # The copy starts as the real system is: it must not have the package in any form already.
  for package in python3-target-tracker target-tracker libtarget-tracker-dev; do
    status=$(dpkg-query -W -f '${db:Status-Status}' "$package" 2>/dev/null || true)
    case $status in
      "" | not-installed) ;;
      *) fail "$package is $status on this system; purge it first (this test installs its own)" ;;
    esac
  done
  if (cd / && env -i /usr/bin/python3 -c 'import target_tracker' 2>/dev/null); then
    fail "this system's python3 imports a target_tracker already; remove it first"
  fi
  unshare --mount --propagation private true 2>/dev/null || skip "no mount namespace here"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # The mounts live only in the namespace, and go with it.
  unshare --mount --propagation private bash "$0" --inside "$deb" "$work" \
    "$(readlink /proc/self/ns/mnt)"
  exit
fi

deb=$2
work=$3
[ "$(readlink /proc/self/ns/mnt)" != "$4" ] || fail "not in a mount namespace of its own"
layer="$work/layer"
root="$work/root"
mkdir "$layer" "$root"
mount -t tmpfs -o mode=0700 throwaway "$layer"
mkdir "$layer/upper" "$layer/work"
mount -t overlay -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" throwaway "$root" ||
  skip "no overlayfs here"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
# dpkg's database copied while holding its lock (the fcntl lock that apt and dpkg take), so that
# no transaction of theirs is half-written into the copy; the lower layer itself stays live.
/usr/bin/python3 - "$layer/dpkg" <<'PYTHON'
import fcntl
import shutil
import signal
import sys

def waited_too_long(signum, frame):
    sys.exit("FAIL: dpkg's lock stayed taken for 900 s")

signal.signal(signal.SIGALRM, waited_too_long)
signal.alarm(900)
with open("/var/lib/dpkg/lock-frontend", "a") as lock:
    fcntl.lockf(lock, fcntl.LOCK_EX)
    signal.alarm(0)
    shutil.copytree("/var/lib/dpkg", sys.argv[1], symlinks=True)
PYTHON
mount --bind "$layer/dpkg" "$root/var/lib/dpkg"
mkdir -p "$root/run/target-tracker-debs"
mount --bind -o ro "$(dirname "$deb")" "$root/run/target-tracker-debs"

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    "$@"
}
package_dir=/usr/lib/python3/dist-packages/target_tracker

in_root dpkg -i "/run/target-tracker-debs/$(basename "$deb")" >"$work/install.log" 2>&1 ||
  fail "dpkg -i: $(cat "$work/install.log")"
compiled=$(cd "$root$package_dir" && find . -path './__pycache__/*' | LC_ALL=C sort)
# Root imports and runs it, plainly and optimised (-O writes .opt-1.pyc beside postinst's files).
probe='import numpy, target_tracker
target_tracker.TargetTracker().run_cycle(numpy.zeros((48, 64, 3), numpy.uint8))'
for flags in "" -O; do
  # shellcheck disable=SC2016  # expanded by the inner sh: no flag or one
  in_root sh -c 'cd / && exec python3 $1 -c "$2"' sh "$flags" "$probe" ||
    fail "the installed module does not run (python3 $flags)"
done
[ -n "$(find "$root$package_dir" -name '*.opt-1.pyc')" ] ||
  fail "root's import wrote no __pycache__ file: $(ls -R "$root$package_dir")"

in_root dpkg --purge python3-target-tracker >"$work/purge.log" 2>&1 ||
  fail "dpkg --purge: $(cat "$work/purge.log")"
if [ -e "$root$package_dir" ]; then
  fail "purge left $package_dir:"$'\n'"$(cd "$root$package_dir" && find . | LC_ALL=C sort)"
fi
while read -r path; do
  [ ! -e "$root$path" ] || fail "purge left $path"
done < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print substr($6, 2) }')
[ ! -e "$root/usr/share/doc/python3-target-tracker" ] || fail "purge left the doc folder"
if in_root dpkg-query -W python3-target-tracker >/dev/null 2>&1; then
  fail "dpkg still knows python3-target-tracker after purge"
fi
if in_root sh -c 'cd / && exec python3 -c "import target_tracker"' 2>"$work/import.err"; then
  fail "import target_tracker still succeeds after purge"
fi
grep -q "ModuleNotFoundError: No module named 'target_tracker'" "$work/import.err" ||
  fail "import target_tracker after purge: $(cat "$work/import.err")"
# Checked last, so that a package without postinst shows the leftover above first.
[ -n "$compiled" ] || fail "postinst did not byte-compile the module (no __pycache__ files)"
echo "python3-target-tracker: installed, imported by root and purged in a throwaway root"
