// target-tracker-bench: milliseconds per tracking cycle, the library's stages beside the
// plain-call versions, at 640x480, 768x576 (the sample video's own size), 1920x1080 and
// 3840x2160, with the motion stage alone and with both stages, on one thread and on all.
//
// Benchmarks are named cycle/<size>/<stages>/<threads>/<version>, e.g.
// cycle/3840x2160/motion/threads:1/fast; the versions prepared and prepared-motion time the
// cycle of frames prepared ahead, the preparing left out. The frames are the first ones of
// vtest.avi, scaled, played forwards and backwards so that every cycle sees real motion of the same
// kind. floor/<size>/<threads> is what no cycle can go below: the frame copied twice and converted
// to gray once, in bands on the same threads. template/768x576/<threads>/<version> is the
// template stage alone, on every search that the plain cycle makes over the sample video's
// first frames: plain, fast, frame-side (only what it takes from the frame alone, which can be
// prepared ahead of the cycle) and prepared (the rest, with that side prepared beforehand).
// convert/<size>/<version> is the annotated video's conversion of one frame to the MJPEG
// encoder's input, on one thread: ours (the AVX2 loop where the CPU has it), portable (our
// portable loop) and swscale (as the converter runs it where ours does not apply).
// The video is the compiled-in path or the one in $TARGET_TRACKER_SAMPLE_VIDEO.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "tools/bgr_to_yuvj420.h"
#include "tools/mjpeg_converter.h"
#include "tracker/frame_preparer.h"
#include "tracker/internal/gray_copy.h"
#include "tracker/internal/stream_copy.h"
#include "tracker/internal/template_frame.h"
#include "tracker/internal/template_search.h"
#include "tracker/internal/template_stage.h"
#include "tracker/reference/plain_motion.h"
#include "tracker/reference/plain_template.h"
#include "tracker/reference/plain_tracking_cycle.h"
#include "tracker/target_tracker.h"
#include "tracker/tracking_cycle.h"

namespace {

constexpr int kFrames = 24;

std::string videoPath() {
  const char* fromEnvironment = std::getenv("TARGET_TRACKER_SAMPLE_VIDEO");
  return fromEnvironment ? fromEnvironment : TARGET_TRACKER_SAMPLE_VIDEO;
}

// The first kFrames frames of the video at `size`; empty when the video cannot be read.
const std::vector<cv::Mat>& framesOfSize(const cv::Size& size) {
  static std::map<std::pair<int, int>, std::vector<cv::Mat>> bySize;
  std::vector<cv::Mat>& frames = bySize[{size.width, size.height}];
  if (!frames.empty()) return frames;
  cv::VideoCapture capture(videoPath());
  cv::Mat image;
  while (static_cast<int>(frames.size()) < kFrames && capture.read(image)) {
    cv::Mat scaled;
    if (image.size() == size)
      scaled = image.clone();
    else
      cv::resize(image, scaled, size, 0, 0, cv::INTER_LINEAR);
    frames.push_back(scaled);
  }
  return frames;
}

using Cycle = void (*)(TargetTracker&, const cv::Mat&);

enum class Conversion { kOurs, kPortable, kSwscale };

void benchmarkConversion(benchmark::State& state, cv::Size size, Conversion conversion) {
  const std::vector<cv::Mat>& frames = framesOfSize(size);
  if (frames.empty()) {
    state.SkipWithError(("cannot read the sample video " + videoPath()).c_str());
    return;
  }
  // Frames in the rows the encoder reads them from.
  std::vector<cv::Mat> rows;
  for (const cv::Mat& frame : frames) {
    rows.push_back(encoderFrame(size));
    frame.copyTo(rows.back());
  }
  MjpegPicture picture = makeMjpegPicture(size);
  MjpegConverter converter;
  BgrToYuvj420 portable(size);
  portable.usePortableLoop();
  if (conversion == Conversion::kSwscale) converter.useSwscaleOnly();
  std::string why;
  if (picture == nullptr || !converter.open(size, &why)) {
    state.SkipWithError(("cannot convert: " + why).c_str());
    return;
  }
  const Yuv420Planes planes{picture->data[0],     picture->linesize[0], picture->data[1],
                            picture->linesize[1], picture->data[2],     picture->linesize[2]};
  size_t i = 0;
  for (auto _ : state) {
    const cv::Mat& frame = rows[i++ % rows.size()];
    if (conversion == Conversion::kPortable)
      portable.convert(frame, planes);
    else
      converter.convert(frame, picture.get());
    benchmark::DoNotOptimize(picture->data[0]);
  }
  state.counters["ns/pixel"] =
      benchmark::Counter(double(size.area()) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The cycle as a library user writes it with the four documented calls.
void stepsCycle(TargetTracker& t, const cv::Mat& image) {
  t.setFrame(image);
  t.detectMotion();
  if (!(t.status & TargetTracker::STATUS_DETECTED)) t.trackByTemplate();
  t.advanceHistory();
}

// What a cycle benchmark sets up: the frames at `size` played forwards then backwards (no jump
// from the last frame to the first), OpenCV on `threads` threads while it lives. ok() is false,
// with the benchmark marked as failed, when the video cannot be read.
class CyclePlayback {
 public:
  CyclePlayback(benchmark::State& state, cv::Size size, int threads)
      : frames_(framesOfSize(size)), period_(2 * static_cast<int>(frames_.size()) - 2) {
    if (frames_.size() < 2) {
      state.SkipWithError(("cannot read the sample video " + videoPath()).c_str());
      return;
    }
    cv::setNumThreads(threads);
    ok_ = true;
  }
  ~CyclePlayback() {
    if (ok_) cv::setNumThreads(-1);
  }
  CyclePlayback(const CyclePlayback&) = delete;
  CyclePlayback& operator=(const CyclePlayback&) = delete;

  bool ok() const { return ok_; }
  const cv::Mat& next() {
    const int i = step_++ % period_;
    return frames_[i < static_cast<int>(frames_.size()) ? i : period_ - i];
  }

 private:
  const std::vector<cv::Mat>& frames_;
  const int period_;
  int step_ = 0;
  bool ok_ = false;
};

void benchmarkCycle(benchmark::State& state, Cycle cycle, cv::Size size, int32_t stages,
                    int threads) {
  CyclePlayback playback(state, size, threads);
  if (!playback.ok()) return;
  TargetTracker tracker(stages);
  cycle(tracker, playback.next());  // the first cycle only fills the history
  for (auto _ : state) {
    cycle(tracker, playback.next());
    benchmark::DoNotOptimize(tracker.status);
  }
}

// The cycle of frames prepared ahead (tracker/frame_preparer.h), as the cycle's thread pays
// for it: the frames are prepared in batches, outside the timing, by a preparer with
// `preparerStages` (without STAGE_MATCH the template stage makes its frame side itself).
void benchmarkPreparedCycle(benchmark::State& state, cv::Size size, int32_t stages,
                            int32_t preparerStages, int threads) {
  CyclePlayback playback(state, size, threads);
  if (!playback.ok()) return;
  TargetTracker tracker(stages);
  target_tracker::FramePreparer preparer(preparerStages);
  constexpr size_t kBatch = 16;
  std::vector<target_tracker::PreparedFrame> batch;
  auto prepareBatch = [&] {
    batch.clear();
    for (size_t k = 0; k < kBatch; ++k) batch.push_back(preparer.prepare(playback.next().clone()));
  };
  prepareBatch();
  target_tracker::runTrackingCycle(tracker, std::move(batch[0]));  // only fills the history
  size_t next = 1;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      prepareBatch();
      next = 0;
      state.ResumeTiming();
    }
    target_tracker::runTrackingCycle(tracker, std::move(batch[next++]));
    benchmark::DoNotOptimize(tracker.status);
  }
}

void benchmarkFloor(benchmark::State& state, cv::Size size, int threads) {
  const std::vector<cv::Mat>& frames = framesOfSize(size);
  if (frames.empty()) {
    state.SkipWithError(("cannot read the sample video " + videoPath()).c_str());
    return;
  }
  cv::setNumThreads(threads);
  cv::Mat frame, gray, prevFrame(size, CV_8UC3);
  size_t i = 0;
  for (auto _ : state) {
    const cv::Mat& image = frames[i++ % frames.size()];
    target_tracker::copyWithGray(image, frame, gray);
    target_tracker::streamCopyInBands(frame, prevFrame);
    benchmark::DoNotOptimize(prevFrame.data);
  }
  cv::setNumThreads(-1);
}

// A template search as the plain cycle made it: its frame, template and template size.
struct Search {
  cv::Mat frame, templ;
  cv::Size templSize;
};

// Every search of the plain cycle with both stages over the first `frames` frames.
const std::vector<Search>& recordedSearches() {
  static std::vector<Search> searches;
  if (!searches.empty()) return searches;
  constexpr int kRecordedFrames = 300;
  cv::VideoCapture capture(videoPath());
  TargetTracker tracker(TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH);
  cv::Mat image;
  for (int n = 0; n < kRecordedFrames && capture.read(image); ++n) {
    tracker.setFrame(image);
    target_tracker::plainDetectMotion(tracker);
    if (!(tracker.status & TargetTracker::STATUS_DETECTED) && tracker.templ.data != nullptr)
      searches.push_back({tracker.frame.clone(), tracker.templ.clone(), tracker.templSize});
    if (!(tracker.status & TargetTracker::STATUS_DETECTED))
      target_tracker::plainTrackByTemplate(tracker);
    tracker.advanceHistory();
  }
  return searches;
}

// The template stage alone: the plain calls, the library's stage, only its frame's side (what
// can be prepared ahead of the cycle) or the stage with that side prepared beforehand, as the
// cycle would find it (prepared in batches, outside the timing).
enum class TemplateVersion { kPlain, kFast, kFrameSide, kPrepared };

void benchmarkTemplateStage(benchmark::State& state, TemplateVersion version, int threads) {
  const std::vector<Search>& searches = recordedSearches();
  if (searches.empty()) {
    state.SkipWithError(("no template search in the sample video " + videoPath()).c_str());
    return;
  }
  cv::setNumThreads(threads);
  TargetTracker tracker(TargetTracker::STAGE_MATCH);
  target_tracker::TemplateSearchStats& stats = target_tracker::templateSearchStats();
  const uint64_t searchesBefore = stats.searches, fallbacksBefore = stats.fallbacks;
  constexpr size_t kBatch = 32;
  std::vector<target_tracker::TemplateFrame> prepared(version == TemplateVersion::kPrepared ? kBatch
                                                                                            : 1);
  size_t i = 0;
  for (auto _ : state) {
    const size_t at = i % searches.size();
    const Search& s = searches[at];
    if (version == TemplateVersion::kFrameSide) {
      prepared[0].prepare(s.frame);
      benchmark::DoNotOptimize(prepared[0].energy());
      ++i;
      continue;
    }
    if (version == TemplateVersion::kPrepared && i % kBatch == 0) {
      state.PauseTiming();
      for (size_t k = 0; k < kBatch; ++k)
        prepared[k].prepare(searches[(at + k) % searches.size()].frame);
      state.ResumeTiming();
    }
    tracker.frame = s.frame;
    tracker.templ = s.templ.clone();  // a refresh writes into it
    tracker.templSize = s.templSize;
    switch (version) {
      case TemplateVersion::kPlain:
        target_tracker::plainTrackByTemplate(tracker);
        break;
      case TemplateVersion::kFast:
        tracker.trackByTemplate();
        break;
      default:
        target_tracker::runTemplateStage(tracker, &prepared[i % kBatch]);
        break;
    }
    benchmark::DoNotOptimize(tracker.matchLevel);
    ++i;
  }
  state.counters["searches"] = static_cast<double>(searches.size());
  if (version == TemplateVersion::kFast || version == TemplateVersion::kPrepared)
    state.counters["fallback"] = static_cast<double>(stats.fallbacks - fallbacksBefore) /
                                 std::max<uint64_t>(1, stats.searches - searchesBefore);
  cv::setNumThreads(-1);
}

// The search's transforms are planned once per process, from the wisdom the build compiled in
// (a fraction of a millisecond); done here, before any timing, with the search's first buffers.
void planTemplateSearch() {
  cv::Mat image(target_tracker::kLittleRows, target_tracker::kLittleCols, CV_8UC3);
  cv::randu(image, 0, 256);
  target_tracker::TemplateFrame frameSide;
  frameSide.prepare(image);
  target_tracker::TemplateSearch search;
  target_tracker::SearchDecision decision;
  search.search(frameSide, image(cv::Rect(10, 10, 8, 8)).clone(), decision);
}

struct SizeCase {
  const char* name;
  cv::Size size;
};

}  // namespace

int main(int argc, char** argv) {
  const SizeCase sizes[] = {{"640x480", {640, 480}},
                            {"768x576", {768, 576}},
                            {"1920x1080", {1920, 1080}},
                            {"3840x2160", {3840, 2160}}};
  const std::pair<const char*, int32_t> stageSets[] = {
      {"motion", TargetTracker::STAGE_MOTION},
      {"both", TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH}};
  // cv::setNumThreads(-1) restores OpenCV's default: every core.
  const std::pair<const char*, int> threadCounts[] = {{"threads:1", 1}, {"threads:all", -1}};
  const std::pair<const char*, Cycle> versions[] = {{"plain", target_tracker::plainTrackingCycle},
                                                    {"fast", target_tracker::runTrackingCycle},
                                                    {"steps", stepsCycle}};

  for (const SizeCase& s : sizes)
    for (const auto& [stagesName, stages] : stageSets)
      for (const auto& [threadsName, threads] : threadCounts)
        for (const auto& [versionName, cycle] : versions) {
          const std::string name = std::string("cycle/") + s.name + "/" + stagesName + "/" +
                                   threadsName + "/" + versionName;
          benchmark::RegisterBenchmark(name.c_str(), benchmarkCycle, cycle, s.size, stages, threads)
              ->Unit(benchmark::kMillisecond)
              ->UseRealTime();
        }
  // prepared: the frames prepared by a preparer of the same stages; prepared-motion: by one
  // with the motion stage alone, the template stage making its frame side on the cycle's thread.
  for (const SizeCase& s : sizes)
    for (const auto& [stagesName, stages] : stageSets)
      for (const auto& [threadsName, threads] : threadCounts)
        for (const bool templateAhead : {true, false}) {
          if (!templateAhead && !(stages & TargetTracker::STAGE_MATCH)) continue;
          const std::string name = std::string("cycle/") + s.name + "/" + stagesName + "/" +
                                   threadsName + (templateAhead ? "/prepared" : "/prepared-motion");
          benchmark::RegisterBenchmark(name.c_str(), benchmarkPreparedCycle, s.size, stages,
                                       templateAhead ? stages : TargetTracker::STAGE_MOTION,
                                       threads)
              ->Unit(benchmark::kMillisecond)
              ->UseRealTime();
        }

  for (const SizeCase& s : sizes)
    for (const auto& [threadsName, threads] : threadCounts) {
      const std::string name = std::string("floor/") + s.name + "/" + threadsName;
      benchmark::RegisterBenchmark(name.c_str(), benchmarkFloor, s.size, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  const std::pair<const char*, TemplateVersion> templateVersions[] = {
      {"plain", TemplateVersion::kPlain},
      {"fast", TemplateVersion::kFast},
      {"frame-side", TemplateVersion::kFrameSide},
      {"prepared", TemplateVersion::kPrepared}};
  for (const auto& [threadsName, threads] : threadCounts)
    for (const auto& [versionName, version] : templateVersions) {
      const std::string name = std::string("template/768x576/") + threadsName + "/" + versionName;
      benchmark::RegisterBenchmark(name.c_str(), benchmarkTemplateStage, version, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }

  const std::pair<const char*, Conversion> conversions[] = {{"ours", Conversion::kOurs},
                                                            {"portable", Conversion::kPortable},
                                                            {"swscale", Conversion::kSwscale}};
  for (const SizeCase& s : sizes) {
    if (s.size.width == 640) continue;  // the three sizes the end-to-end runs time
    for (const auto& [versionName, conversion] : conversions) {
      const std::string name = std::string("convert/") + s.name + "/" + versionName;
      benchmark::RegisterBenchmark(name.c_str(), benchmarkConversion, s.size, conversion)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  planTemplateSearch();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
