#!/usr/bin/env bash
# Installs what building and testing need, builds in build/, and runs every test.
# With --build-only it stops after the first build (packages, sample videos, configure, build).
set -euo pipefail
cd "$(dirname "$0")"
build_only=0
case "${1:-}" in
  "") ;;
  --build-only) build_only=1 ;;
  *) echo "usage: test.sh [--build-only]" >&2; exit 2 ;;
esac

scripts/install-deps.sh build python deb test

video=$(scripts/fetch-sample-video.sh build/cache)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARGET_TRACKER_BUILD_TESTS=ON \
  -DTARGET_TRACKER_BUILD_BENCH=ON -DTARGET_TRACKER_SAMPLE_VIDEO="$video"
cmake --build build -j"$(nproc)"
[ "$build_only" -eq 0 ] || exit 0
(cd build && ctest --output-on-failure -j"$(nproc)")

# The whole suite once more under AddressSanitizer and UBSan. LeakSanitizer stays on; the
# suppressions name only libraries that keep blocks for themselves (see the file).
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARGET_TRACKER_SANITIZE=ON \
  -DTARGET_TRACKER_BUILD_TESTS=ON -DTARGET_TRACKER_BUILD_BENCH=OFF \
  -DTARGET_TRACKER_SAMPLE_VIDEO="$video"
cmake --build build/asan -j"$(nproc)"
(
  cd build/asan
  # Full unwinding: the leak stacks must reach the libraries that the suppressions name.
  export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:fast_unwind_on_malloc=0
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  export LSAN_OPTIONS=suppressions=$PWD/../../tests/sanitizer/lsan.supp:print_suppressions=0
  ctest --output-on-failure -j"$(nproc)"
)

# A bounded, reproducible fuzz run (fixed seed, 60 s) from the committed corpus. libFuzzer adds
# what it finds to a copy in the build folder; a failing input is kept in build/fuzz/artifacts/.
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DTARGET_TRACKER_FUZZ=ON -DTARGET_TRACKER_BUILD_TESTS=OFF -DTARGET_TRACKER_BUILD_BENCH=OFF
cmake --build build/fuzz -j"$(nproc)" --target tracker_fuzz
rm -rf build/fuzz/corpus build/fuzz/artifacts
mkdir -p build/fuzz/artifacts
cp -r tests/fuzz/corpus build/fuzz/corpus
build/fuzz/tests/fuzz/tracker_fuzz -seed=1 -max_total_time=60 -max_len=256 -timeout=60 \
  -rss_limit_mb=3072 -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ \
  build/fuzz/corpus </dev/null
