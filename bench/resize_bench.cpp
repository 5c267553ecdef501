// target-tracker-resize-bench: --resize's scaling (tools/area_resize.h) beside cv::resize with
// INTER_AREA, one thread, on noise frames of the usual camera sizes to 640x480.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/area_resize.h"

namespace {

cv::Mat noise(cv::Size size) {
  cv::Mat image(size, CV_8UC3);
  // The fixed seed gives both benchmarks the same pixels for a given size. The upper bound 256 is
  // exclusive, so bytes range over 0 to 255.
  cv::RNG rng(1);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

void benchmarkCvResize(benchmark::State& state, cv::Size from) {
  cv::setNumThreads(1);
  const cv::Mat src = noise(from);
  // Declared outside the loop so that cv::resize allocates it once and later iterations reuse the
  // buffer, the size and type being unchanged.
  cv::Mat out;
  for (auto _ : state) {
    cv::resize(src, out, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(out.data);
  }
}

void benchmarkAreaResizer(benchmark::State& state, cv::Size from) {
  cv::setNumThreads(1);
  const cv::Mat src = noise(from);
  // Built before the loop, so its construction stays out of the timing, while cv::resize repeats
  // its own setup in each call.
  const AreaResizer resizer(from, cv::Size(640, 480));
  cv::Mat out;
  for (auto _ : state) {
    resizer.resize(src, &out);
    benchmark::DoNotOptimize(out.data);
  }
}

}  // namespace

// Shrinks by 1.2 both ways (768/640, 576/480).
BENCHMARK_CAPTURE(benchmarkCvResize, 768x576, cv::Size(768, 576))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(benchmarkAreaResizer, 768x576, cv::Size(768, 576))->Unit(benchmark::kMillisecond);
// Shrinks by 3 across but 2.25 down, so some source rows straddle two output rows.
BENCHMARK_CAPTURE(benchmarkCvResize, 1920x1080, cv::Size(1920, 1080))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(benchmarkAreaResizer, 1920x1080, cv::Size(1920, 1080))
    ->Unit(benchmark::kMillisecond);
// Shrinks by 6 across and 4.5 down.
BENCHMARK_CAPTURE(benchmarkCvResize, 3840x2160, cv::Size(3840, 2160))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(benchmarkAreaResizer, 3840x2160, cv::Size(3840, 2160))
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
