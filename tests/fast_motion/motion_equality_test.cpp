// The library's motion stage must leave every field exactly as the plain sequence of OpenCV
// calls (tests/oracle) leaves it, on every cycle: on the sample video, on synthetic scenes with
// blobs on every border and corner at every small size, and when callers touch the record's
// open fields between the calls; each with the AVX2 loops on and off.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <random>
#include <string>
#include <vector>

#include "tests/support/avx2_switch.h"
#include "tests/support/image_equality.h"
#include "tests/support/record_equality.h"
#include "tests/support/test_video.h"
#include "tracker/reference/plain_motion.h"
#include "tracker/reference/plain_tracking_cycle.h"
#include "tracker/target_tracker.h"
#include "tracker/tracking_cycle.h"

namespace {

constexpr int32_t kMotion = TargetTracker::STAGE_MOTION;
constexpr int32_t kBoth = TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH;

using test_support::sameDecisions;

void fastCycle(TargetTracker& t, const cv::Mat& image) {
  t.setFrame(image);
  t.detectMotion();
  if (!(t.status & TargetTracker::STATUS_DETECTED)) t.trackByTemplate();
  t.advanceHistory();
}

// The stages one by one with no gray image kept: the motion stage converts both frames itself,
// strip by strip, in its one pass.
void convertingCycle(TargetTracker& t, const cv::Mat& image) {
  t.setFrame(image);
  t.motionWorkspace.forget();
  t.detectMotion();
  if (!(t.status & TargetTracker::STATUS_DETECTED)) t.trackByTemplate();
  t.advanceHistory();
}

// Runs the library's stages one by one, the library's cycle (which fills the history in the
// same pass as the frame) and the plain cycle over `frames`, and stops at the first cycle where
// they differ. With `converting`, also the stages one by one with no gray image kept. Once with
// the AVX2 loops and once with the fallback loops.
void expectSameRun(const std::vector<cv::Mat>& frames, int32_t stages, const std::string& what,
                   bool converting = false) {
  test_support::withAvx2OnAndOff([&] {
    TargetTracker fast(stages), cycle(stages), plain(stages), convert(stages);
    for (size_t i = 0; i < frames.size(); ++i) {
      fastCycle(fast, frames[i]);
      target_tracker::runTrackingCycle(cycle, frames[i]);
      target_tracker::plainTrackingCycle(plain, frames[i]);
      ASSERT_TRUE(sameDecisions(fast, plain)) << what << ", stages one by one, cycle " << i;
      ASSERT_TRUE(sameDecisions(cycle, plain)) << what << ", the library's cycle, cycle " << i;
      if (!converting) continue;
      convertingCycle(convert, frames[i]);
      ASSERT_TRUE(sameDecisions(convert, plain)) << what << ", no gray image kept, cycle " << i;
    }
  });
}

// A scene on `size`: rectangles anchored at the four corners and the middles of the four edges,
// a few anywhere (partly outside too), and scattered single pixels, each present and coloured
// at random. Consecutive scenes differ in which blobs are there and how large they are.
cv::Mat syntheticFrame(const cv::Size& size, std::mt19937& rng) {
  cv::Mat image(size, CV_8UC3, cv::Scalar(60, 70, 80));
  auto coin = [&] { return rng() % 2 == 0; };
  auto upTo = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n + 1)); };
  auto colour = [&] { return cv::Scalar(rng() % 256, rng() % 256, rng() % 256); };
  const int w = size.width, h = size.height;
  const cv::Point anchors[] = {{0, 0},     {w / 2, 0}, {w, 0},     {0, h / 2},
                               {w, h / 2}, {0, h},     {w / 2, h}, {w, h}};
  for (const cv::Point& a : anchors) {
    if (!coin()) continue;
    const int bw = 1 + upTo(w), bh = 1 + upTo(h);
    cv::rectangle(image, cv::Rect(a.x - bw / 2, a.y - bh / 2, bw, bh), colour(), cv::FILLED);
  }
  for (int i = upTo(3); i > 0; --i) {
    const cv::Rect r(upTo(w + 10) - 10, upTo(h + 10) - 10, 1 + upTo(w), 1 + upTo(h));
    cv::rectangle(image, r, colour(), cv::FILLED);
  }
  for (int i = upTo(w * h / 8); i > 0; --i)
    image.at<cv::Vec3b>(upTo(h - 1), upTo(w - 1)) = cv::Vec3b(rng() % 256, rng() % 256, 0);
  return image;
}

std::vector<cv::Mat> syntheticRun(const cv::Size& size, int frames, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<cv::Mat> run;
  for (int i = 0; i < frames; ++i) run.push_back(syntheticFrame(size, rng));
  return run;
}

std::string sizeName(const cv::Size& s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height);
}

class SampleVideo : public ::testing::TestWithParam<int32_t> {};

TEST_P(SampleVideo, EveryFrameGivesThePlainResult) {
  // All of the video with the motion stage alone; the template stage's searches are slow, and
  // the first 400 frames hold acquisitions, losses and matches enough.
  const int limit = GetParam() == kMotion ? 100000 : 400;
  const std::vector<cv::Mat> frames = test_support::sampleFrames(cv::Size(), limit);
  ASSERT_GT(frames.size(), 100u) << "cannot read " << TARGET_TRACKER_SAMPLE_VIDEO;
  expectSameRun(frames, GetParam(), "vtest.avi");
}

TEST_P(SampleVideo, ScaledToOddAndLargeSizesGivesThePlainResult) {
  // Widths around multiples of 64 and odd heights, with the video's real motion.
  for (const cv::Size size : {cv::Size(1001, 563), cv::Size(641, 479), cv::Size(1920, 1080)}) {
    expectSameRun(test_support::sampleFrames(size, 40), GetParam(),
                  "vtest.avi at " + sizeName(size));
    if (HasFatalFailure()) return;
  }
}

TEST(SampleVideoOnOneThread, GivesThePlainResult) {
  // One band of rows with many strips, where the threaded runs above split the image instead.
  cv::setNumThreads(1);
  for (const cv::Size size : {cv::Size(768, 576), cv::Size(1001, 563), cv::Size(1920, 1080)}) {
    expectSameRun(test_support::sampleFrames(size, 30), kMotion,
                  "one thread, vtest.avi at " + sizeName(size));
    if (HasFatalFailure()) break;
  }
  cv::setNumThreads(-1);
}

INSTANTIATE_TEST_SUITE_P(Stages, SampleVideo, ::testing::Values(kMotion, kBoth),
                         [](const auto& info) {
                           return info.param == kMotion ? "Motion" : "Both";
                         });

// The bands of rows depend on the number of threads; the bytes must not, on any of the motion
// pass's sources of gray rows.
TEST(Threads, OneTwoThreeAndAllGiveThePlainResultOnOddSizes) {
  const std::vector<cv::Mat> video = test_support::sampleFrames(cv::Size(), 8);
  ASSERT_GE(video.size(), 2u);
  for (const int threads : {1, 2, 3, -1}) {
    cv::setNumThreads(threads);
    for (const cv::Size size : {cv::Size(1921, 1083), cv::Size(1001, 563), cv::Size(257, 1203)}) {
      std::vector<cv::Mat> frames;
      for (const cv::Mat& image : video) {
        cv::Mat scaled;
        cv::resize(image, scaled, size, 0, 0, cv::INTER_LINEAR);
        frames.push_back(scaled);
      }
      const std::string what = sizeName(size) + " on " + std::to_string(threads) + " threads";
      expectSameRun(frames, kBoth, what, true);
      expectSameRun(syntheticRun(size, 6, size.area() + threads), kMotion, what, true);
      if (HasFatalFailure()) break;
    }
    if (HasFatalFailure()) break;
  }
  cv::setNumThreads(-1);
}

TEST(SyntheticScenes, EverySizeUpTo70x70GivesThePlainResult) {
  for (int h = 1; h <= 70; ++h)
    for (int w = 1; w <= 70; ++w) {
      const cv::Size size(w, h);
      expectSameRun(syntheticRun(size, 4, 1000 * h + w), kMotion, sizeName(size));
      if (HasFatalFailure()) return;
    }
}

TEST(SyntheticScenes, LargerAndThinSizesGiveThePlainResult) {
  const cv::Size sizes[] = {{63, 200},  {64, 200},  {65, 200},  {127, 90},  {128, 90},
                            {129, 90},  {300, 1},   {1, 300},   {2, 257},   {257, 3},
                            {191, 191}, {320, 240}, {640, 480}, {1000, 300}};
  for (const cv::Size& size : sizes) {
    for (const int32_t stages : {kMotion, kBoth}) {
      expectSameRun(syntheticRun(size, 12, size.area()), stages, sizeName(size));
      if (HasFatalFailure()) return;
    }
  }
}

TEST(SyntheticScenes, MovingSquareIsAcquiredAndFollowedAlike) {
  // A solid square walking over the frame and off its edges: acceptances, templates, and the
  // steadiness gates, not only rejections.
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 40; ++i) {
    cv::Mat image(240, 320, CV_8UC3, cv::Scalar(30, 30, 30));
    cv::rectangle(image, cv::Rect(-40 + 11 * i, 20 + 3 * i, 90, 90), cv::Scalar(220, 200, 180),
                  cv::FILLED);
    frames.push_back(image);
  }
  for (const int32_t stages : {kMotion, kBoth}) expectSameRun(frames, stages, "moving square");
}

// Steps that a caller may take on the open record between or instead of the usual calls; each is
// applied to both trackers alike.
struct Interference {
  std::string name;
  std::function<void(TargetTracker&, const cv::Mat& next)> apply;
};

class CallerTouchesTheRecord : public ::testing::TestWithParam<Interference> {};

TEST_P(CallerTouchesTheRecord, ResultsStayThePlainOnes) {
  const Interference& step = GetParam();
  const std::vector<cv::Mat> frames = syntheticRun(cv::Size(150, 110), 30, 7);
  test_support::withAvx2OnAndOff([&] {
    TargetTracker fast(kBoth), plain(kBoth);
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
      fastCycle(fast, frames[i]);
      target_tracker::plainTrackingCycle(plain, frames[i]);
      if (i % 3 == 1) {
        step.apply(fast, frames[i + 1]);
        step.apply(plain, frames[i + 1]);
        // The plain stage on the touched record is what the library's stage must give.
        fast.detectMotion();
        target_tracker::plainDetectMotion(plain);
      }
      ASSERT_TRUE(sameDecisions(fast, plain)) << step.name << ", cycle " << i;
    }
  });
}

const Interference kInterferences[] = {
    {"AssignsPrevFrame", [](TargetTracker& t, const cv::Mat& next) { t.prevFrame = next.clone(); }},
    {"AssignsFrame", [](TargetTracker& t, const cv::Mat& next) { t.frame = next.clone(); }},
    {"AdvancesWithoutDetecting",
     [](TargetTracker& t, const cv::Mat& next) {
       t.setFrame(next);
       t.advanceHistory();
       t.setFrame(next * 0.5);
     }},
    {"SetsANewFrameBetweenDetectingAndAdvancing",
     [](TargetTracker& t, const cv::Mat& next) {
       t.setFrame(next);
       t.detectMotion();
       t.setFrame(next * 0.5);  // same size: written into the frame's storage
       t.advanceHistory();
       t.setFrame(next * 0.8);
     }},
    {"SharesPrevFrameWithFrame", [](TargetTracker& t, const cv::Mat&) { t.prevFrame = t.frame; }},
    {"WritesThroughAHeaderItKeepsOnPrevFrame",
     [](TargetTracker& t, const cv::Mat& next) {
       static std::vector<cv::Mat> kept;  // headers that outlive the call
       kept.push_back(t.prevFrame);
       next.copyTo(kept.back());
     }},
    {"WritesIntoPrevFrameInPlaceAndSaysSo",
     [](TargetTracker& t, const cv::Mat& next) {
       next.copyTo(t.prevFrame);  // same size: the same buffer, new pixels
       t.motionWorkspace.forget();
     }},
    {"DisablesMotionForACycle",
     [](TargetTracker& t, const cv::Mat& next) {
       t.stages &= ~TargetTracker::STAGE_MOTION;
       t.setFrame(next);
       t.detectMotion();
       t.advanceHistory();
       t.stages |= TargetTracker::STAGE_MOTION;
       t.setFrame(next * 0.7);
     }},
    {"ChangesTheFrameSize",
     [](TargetTracker& t, const cv::Mat& next) {
       cv::Mat bigger;
       cv::resize(next, bigger, cv::Size(next.cols + 13, next.rows + 7));
       t.setFrame(bigger);
       t.detectMotion();  // sizes differ: a cycle without a previous frame
       t.advanceHistory();
       t.setFrame(bigger * 0.6);
     }},
    {"CopiesTheTracker",
     [](TargetTracker& t, const cv::Mat&) {
       TargetTracker copy = t;
       copy.frame = t.frame.clone();
       copy.prevFrame = t.prevFrame.clone();
       copy.detectMotion();
       t = copy;
     }},
};

INSTANTIATE_TEST_SUITE_P(Steps, CallerTouchesTheRecord, ::testing::ValuesIn(kInterferences),
                         [](const auto& info) { return info.param.name; });

TEST(ComputeDensity, EqualsThePlainFilterOnEverySmallSizeAndLeavesTheMaskAlone) {
  test_support::withAvx2OnAndOff([&] {
    std::mt19937 rng(42);
    const uint8_t values[] = {0, 10, 11, 255, 0, 0, 200, 1};
    for (int h = 1; h <= 40; ++h)
      for (int w = 1; w <= 40; ++w) {
        cv::Mat mask(h, w, CV_8UC1);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) mask.at<uint8_t>(y, x) = values[rng() % 8];
        const cv::Mat before = mask.clone();
        TargetTracker fast, plain;
        fast.computeDensity(mask);
        target_tracker::plainComputeDensity(plain, mask);
        ASSERT_TRUE(test_support::sameBytes(fast.density, plain.density))
            << sizeName(cv::Size(w, h));
        ASSERT_TRUE(test_support::sameBytes(mask, before)) << sizeName(cv::Size(w, h));
      }
  });
}

}  // namespace
