#!/usr/bin/env bash
# The main job: builds the live tracker and runs it on a real street-scene video.
# At the prompt answer 2 (the video file) or 1 (the camera); Escape in the "image" window ends it.
set -euo pipefail
cd "$(dirname "$0")"

groups=(build)
[ -n "${DISPLAY:-}" ] || groups+=(display)
scripts/install-deps.sh "${groups[@]}"

# A build folder of its own, so that the test build in build/ keeps its options.
cmake -S . -B build/live -DCMAKE_BUILD_TYPE=Release -DTARGET_TRACKER_BUILD_TESTS=OFF \
  -DTARGET_TRACKER_BUILD_BENCH=OFF >/dev/null
cmake --build build/live --target target-tracker -j"$(nproc)"

video=$(scripts/fetch-sample-video.sh build/cache)
mkdir -p demo
cp -f "$video" demo/Test.avi

cd demo
# Qt wants a private runtime folder; without one it warns on every start.
if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -d "$XDG_RUNTIME_DIR" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d)
  export XDG_RUNTIME_DIR
fi
if [ -n "${DISPLAY:-}" ]; then
  exec ../build/live/app/target-tracker
else
  echo "No DISPLAY is set: running in a virtual display (xvfb-run); the windows stay unseen." >&2
  exec xvfb-run -a ../build/live/app/target-tracker
fi
