#!/usr/bin/env bash
# scripts/fetch-sample-video.sh into a new cache folder: vtest.avi's path on standard output, and
# not one warning or error of apt on standard error; run again, it finds the video in the cache
# and says nothing.
set -euo pipefail

script=${1:?usage: fetch_sample_video_test.sh FETCH_SCRIPT}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  sed 's/^/  stderr: /' "$scratch/err" >&2
  exit 1
}

for run in first second; do
  "$script" "$scratch/cache" >"$scratch/out" 2>"$scratch/err" </dev/null ||
    fail "$run run ended with status $?"
  [ "$(cat "$scratch/out")" = "$scratch/cache/vtest.avi" ] ||
    fail "$run run printed '$(cat "$scratch/out")', not the video's path"
  [ -s "$scratch/cache/vtest.avi" ] || fail "$run run left no video"
  if grep -qE '^(W|E):' "$scratch/err"; then fail "apt warned in the $run run"; fi
done
[ ! -s "$scratch/err" ] || fail "the second run, from the cache, wrote to standard error"
# The videos and nothing else: no download or unpacked package is left behind.
[ "$(ls -A "$scratch/cache" | LC_ALL=C sort | tr '\n' ' ')" = "Megamind.avi Megamind_bugy.avi tree.avi vtest.avi " ] ||
  fail "the cache holds $(ls -A "$scratch/cache" | tr '\n' ' '), not just the four videos"
echo "ok"
