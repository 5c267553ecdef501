#!/usr/bin/env bash
# The service unit as installed by the runtime component: clean for systemd-analyze verify
# (Debian's systemd; no running systemd is needed), within an exposure of 2.0 for
# systemd-analyze security, and its command line, built from an instance's .conf as systemd
# builds it, run as an unprivileged user in a state folder of its own.
#
# usage: service_unit_test.sh BUILD_DIR SAMPLE_VIDEO PREFIX BINDIR
# (PREFIX and BINDIR: the build's CMAKE_INSTALL_PREFIX and CMAKE_INSTALL_FULL_BINDIR)
set -euo pipefail

build=$1 sample=$2 prefix=$3 bindir=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
fail() { echo "service_unit_test: $*" >&2; exit 1; }

root=$work/root
# Staged as a package would be: the unit names the program where the build's prefix puts it.
DESTDIR=$root cmake --install "$build" --component runtime >/dev/null
units=$root$prefix/lib/systemd/system
unit=$units/target-tracker-replay@.service
[ -f "$unit" ] || fail "the runtime component installs no $unit"
# The targets and slices that every unit is ordered against, from the host's systemd.
for f in /lib/systemd/system/*.target /lib/systemd/system/*.slice; do cp -P "$f" "$units/"; done

mkdir -p "$root/etc/target-tracker"
cp "$sample" "$work/sample.avi"
chmod 644 "$work/sample.avi"
# Paths relative to the state folder, as a user's .conf would have them.
echo "ARGS=$work/sample.avi --max-frames 150 --csv rows.csv --events events" \
  >"$root/etc/target-tracker/demo.conf"

verify=$(MANPATH="$root$prefix/share/man" systemd-analyze verify --root="$root" \
  target-tracker-replay@demo.service 2>&1) || fail "systemd-analyze verify failed: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify says: $verify"
security=$(systemd-analyze security --offline=yes --threshold=20 --root="$root" \
  target-tracker-replay@demo.service 2>&1) ||
  fail "exposure above 2.0: $(tail -1 <<<"$security")"

# The command line: ExecStart with $ARGS split at spaces, the program from the staged root.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = "$bindir/target-tracker-replay \$ARGS" ] || fail "ExecStart=$exec_start"
# shellcheck disable=SC1091
args=$(sed -n 's/^ARGS=//p' "$root/etc/target-tracker/demo.conf")
read -r -a words <<<"$args"
state=$work/state/target-tracker/demo
mkdir -p "$state"
chown nobody:nogroup "$state"
set +e
(cd "$state" && umask 0077 &&
  setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs \
    "$root$bindir/target-tracker-replay" "${words[@]}" 2>"$work/err")
status=$?
set -e
[ $status -eq 0 ] || fail "the unit's command line ended with $status: $(cat "$work/err")"
[ "$(stat -c %U "$state/rows.csv")" = nobody ] || fail "rows.csv is not the unprivileged user's"
[ "$(wc -l <"$state/rows.csv")" -eq 151 ] || fail "rows.csv lacks rows"
[ "$(wc -l <"$state/events/events.csv")" -ge 2 ] || fail "no event in events/events.csv"
[ "$(stat -c %a "$state/events/events.csv")" = 600 ] || fail "events.csv is readable by others"
echo "service unit verified; its command line ran as nobody: 1 passed, 0 failed"
