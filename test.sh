#!/usr/bin/env bash
# Installs what building and testing need, builds in build/, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh build-essential cmake pkg-config libopencv-dev libgtest-dev \
  libbenchmark-dev xvfb xauth xdotool imagemagick x11-utils

video=$(scripts/fetch-sample-video.sh build/cache)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARGET_TRACKER_BUILD_TESTS=ON \
  -DTARGET_TRACKER_BUILD_BENCH=ON -DTARGET_TRACKER_SAMPLE_VIDEO="$video"
cmake --build build -j"$(nproc)"
(cd build && ctest --output-on-failure -j"$(nproc)")
