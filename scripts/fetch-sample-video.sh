#!/usr/bin/env bash
# Puts vtest.avi (a fixed-camera street scene, 768x576, from Debian's opencv-doc package) into
# the cache folder given as the argument, without installing the package, and prints its path.
# The package's other videos come along beside it: Megamind.avi, its damaged copy
# Megamind_bugy.avi, and tree.avi.
set -euo pipefail

cache=${1:?usage: fetch-sample-video.sh CACHE_DIR}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
video="$cache/vtest.avi"
others=(Megamind.avi Megamind_bugy.avi tree.avi)
missing=0
for name in vtest.avi "${others[@]}"; do
  [ -s "$cache/$name" ] || missing=1
done
if [ "$missing" -eq 1 ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # As root, apt fetches as the unprivileged user _apt, which must be able to write the target
  # folder; otherwise it warns and fetches as root.
  if [ "$(id -u)" -eq 0 ] && id -u _apt >/dev/null 2>&1; then
    chown _apt "$work"
  fi
  if ! (cd "$work" && apt-get download -q opencv-doc </dev/null >&2); then
    as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    "${as_root[@]}" apt-get update -q </dev/null >&2
    (cd "$work" && apt-get download -q opencv-doc </dev/null >&2)
  fi
  dpkg -x "$work"/opencv-doc_*.deb "$work/x"
  for name in vtest.avi "${others[@]}"; do
    found=$(find "$work/x" -name "$name" -print -quit)
    [ -n "$found" ] || { echo "opencv-doc holds no $name" >&2; exit 1; }
    cp "$found" "$cache/$name.part" && mv "$cache/$name.part" "$cache/$name"
  done
fi
echo "$video"
