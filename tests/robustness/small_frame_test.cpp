// Frames of 1 x 1, 3 x 3 and 320 x 240 with both stages: nothing throws, and a template
// refresh never reaches beyond the frame, although the template stage maps every match onto a
// 640 x 480 frame.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "app/key_handling.h"
#include "tests/support/image_equality.h"
#include "tracker/target_tracker.h"
#include "tracker/tracking_cycle.h"

namespace {

constexpr int32_t kMotion = TargetTracker::STAGE_MOTION;
constexpr int32_t kBoth = TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH;

cv::Mat uniform(cv::Size size, int value) {
  return cv::Mat(size, CV_8UC3, cv::Scalar::all(value));
}

cv::Mat noise(cv::Size size, uint64_t seed) {
  cv::Mat image(size, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

struct SmallRun {
  const char* name;
  cv::Size size;
  int32_t stages;
};
void PrintTo(const SmallRun& c, std::ostream* os) {
  *os << c.name;
}

std::string runName(const ::testing::TestParamInfo<SmallRun>& info) {
  return std::string(info.param.name);
}

const SmallRun kSmallRuns[] = {
    {"OneByOneMotion", {1, 1}, kMotion},     {"OneByOneBoth", {1, 1}, kBoth},
    {"ThreeByThreeMotion", {3, 3}, kMotion}, {"ThreeByThreeBoth", {3, 3}, kBoth},
    {"QvgaMotion", {320, 240}, kMotion},     {"QvgaBoth", {320, 240}, kBoth},
};

class SmallFrameRunTest : public ::testing::TestWithParam<SmallRun> {
 protected:
  // One cycle on `image`, with the checks that hold after every cycle.
  void cycle(TargetTracker& tracker, const cv::Mat& image) {
    const cv::Mat templBefore = tracker.templ.clone();
    ASSERT_NO_THROW(target_tracker::runTrackingCycle(tracker, image));
    EXPECT_NE(tracker.status, TargetTracker::STATUS_DETECTED | TargetTracker::STATUS_MATCHED);
    EXPECT_EQ(tracker.getTargetRect(), tracker.targetRect);
    if (!test_support::sameBytes(tracker.templ, templBefore)) {
      // Changed in this cycle: a capture or a refresh, both cut from this frame.
      EXPECT_LE(tracker.templ.cols, image.cols);
      EXPECT_LE(tracker.templ.rows, image.rows);
      EXPECT_FALSE(tracker.templ.empty());
    }
  }
};

// From the first frame on at the small size: still, noisy and flashing pictures, with resets.
TEST_P(SmallFrameRunTest, RunFromScratchThrowsNothing) {
  const SmallRun& r = GetParam();
  TargetTracker tracker(r.stages);
  const std::vector<cv::Mat> frames = {uniform(r.size, 0),   uniform(r.size, 0),
                                       uniform(r.size, 255), noise(r.size, 1),
                                       noise(r.size, 2),     uniform(r.size, 100)};
  for (const cv::Mat& f : frames) {
    cycle(tracker, f);
    handleKey(kKeyBackspace, tracker);
    cycle(tracker, f);
  }
}

// A template taken by the motion stage on a 640 x 480 frame, then the source shrinks: the
// template stage searches the small frames for it.
TEST_P(SmallFrameRunTest, TemplateFromLargerFrameThrowsNothing) {
  const SmallRun& r = GetParam();
  TargetTracker tracker(r.stages);
  const cv::Size vga(640, 480);
  target_tracker::runTrackingCycle(tracker, uniform(vga, 128));
  cv::Mat square = uniform(vga, 128);
  cv::rectangle(square, cv::Rect(400, 300, 80, 80), cv::Scalar::all(250), cv::FILLED);
  target_tracker::runTrackingCycle(tracker, square);
  ASSERT_EQ(tracker.status, TargetTracker::STATUS_DETECTED);
  ASSERT_EQ(tracker.templSize, cv::Size(100, 100));

  for (int value : {250, 128, 200, 250}) {
    handleKey(kKeyBackspace, tracker);  // so that the template stage runs in every cycle
    cycle(tracker, uniform(r.size, value));
  }
  cycle(tracker, noise(r.size, 3));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SmallFrameRunTest, ::testing::ValuesIn(kSmallRuns), runName);

// The template stage on its own, with the template and its size set directly: a uniform grey
// template of value 100 against frames of value 200 with an optional block of value 64. The
// block is the best match with a score of (100 - 64)^2 / (100 * 64) = 0.2025: accepted and loose
// enough to refresh the template.
struct Refresh {
  const char* name;
  cv::Size frameSize;
  cv::Size templSize;
  cv::Rect block;          // in frame pixels; empty: the whole frame has value 64
  cv::Rect matchRect;      // expected targetRect: the doubled match, as the stage reports it
  cv::Rect refreshedRect;  // the part of `frame` that becomes the template; empty: no refresh
};
void PrintTo(const Refresh& c, std::ostream* os) {
  *os << c.name;
}

const cv::Size kQuarter(100, 100);  // searched for as 50 x 50
const cv::Size kWhole(640, 480);    // searched for as 320 x 240: the one position (0, 0)

const Refresh kRefreshes[] = {
    // 640 x 480 is the size the stage's mapping is made for: the rectangle lies inside.
    {"VgaInside",
     {640, 480},
     kQuarter,
     {260, 160, 100, 100},
     {260, 160, 100, 100},
     {260, 160, 100, 100}},
    {"QvgaInside",
     {320, 240},
     kQuarter,
     {100, 60, 50, 50},
     {200, 120, 100, 100},
     {200, 120, 100, 100}},
    {"QvgaPastRightAndBottom",
     {320, 240},
     kQuarter,
     {130, 80, 50, 50},
     {260, 160, 100, 100},
     {260, 160, 60, 80}},
    {"QvgaPastRightOnly",
     {320, 240},
     kQuarter,
     {130, 20, 50, 50},
     {260, 40, 100, 100},
     {260, 40, 60, 100}},
    {"QvgaWhollyOutside", {320, 240}, kQuarter, {270, 190, 50, 50}, {540, 380, 100, 100}, {}},
    {"QvgaWholeTemplate", {320, 240}, kWhole, {}, {0, 0, 640, 480}, {0, 0, 320, 240}},
    // Tiny frames are scaled up to 320 x 240 for the search.
    {"OneByOne", {1, 1}, kWhole, {}, {0, 0, 640, 480}, {0, 0, 1, 1}},
    {"ThreeByThree", {3, 3}, kWhole, {}, {0, 0, 640, 480}, {0, 0, 3, 3}},
};

class TemplateRefreshTest : public ::testing::TestWithParam<Refresh> {};

TEST_P(TemplateRefreshTest, RefreshIsClippedToTheFrame) {
  const Refresh& r = GetParam();
  cv::Mat image = uniform(r.frameSize, r.block.empty() ? 64 : 200);
  if (!r.block.empty()) image(r.block).setTo(cv::Scalar::all(64));
  TargetTracker tracker(kBoth);
  tracker.setFrame(image);
  tracker.templ = uniform(r.templSize, 100);
  tracker.templSize = r.templSize;
  const cv::Mat oldTempl = tracker.templ.clone();

  ASSERT_NO_THROW(tracker.trackByTemplate());
  EXPECT_EQ(tracker.status, TargetTracker::STATUS_MATCHED);
  EXPECT_EQ(tracker.matchLevel, 202);
  EXPECT_EQ(tracker.targetRect, r.matchRect);
  EXPECT_EQ(tracker.templSize, r.templSize);
  if (r.refreshedRect.empty()) {
    EXPECT_TRUE(test_support::sameBytes(tracker.templ, oldTempl))
        << "nothing of the match lies in the frame";
  } else {
    EXPECT_TRUE(test_support::sameBytes(tracker.templ, image(r.refreshedRect)))
        << "templ is " << tracker.templ.size() << ", expected " << r.refreshedRect;
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, TemplateRefreshTest, ::testing::ValuesIn(kRefreshes),
                         [](const ::testing::TestParamInfo<Refresh>& info) {
                           return std::string(info.param.name);
                         });

// Template sizes the search cannot use (below 2, or above 641 x 481): a miss, never a failure.
struct BadSize {
  const char* name;
  cv::Size templSize;
};
void PrintTo(const BadSize& c, std::ostream* os) {
  *os << c.name;
}

const BadSize kBadSizes[] = {{"OneByOne", {1, 1}},   {"OneWide", {1, 80}},
                             {"OneHigh", {80, 1}},   {"TooWide", {642, 80}},
                             {"TooHigh", {80, 482}}, {"TooLarge", {800, 600}}};

class UnusableTemplateSizeTest : public ::testing::TestWithParam<BadSize> {};

TEST_P(UnusableTemplateSizeTest, CountsAsAMiss) {
  for (cv::Size frameSize : {cv::Size(1, 1), cv::Size(3, 3), cv::Size(320, 240)}) {
    SCOPED_TRACE(testing::Message() << "frame " << frameSize);
    TargetTracker tracker(kBoth);
    tracker.setFrame(uniform(frameSize, 100));
    tracker.templSize = GetParam().templSize;
    tracker.templ = uniform(GetParam().templSize, 100);  // the very picture of the frame
    tracker.status = TargetTracker::STATUS_MATCHED;
    tracker.targetRect = cv::Rect(4, 6, 8, 10);
    const cv::Mat oldTempl = tracker.templ.clone();

    ASSERT_NO_THROW(tracker.trackByTemplate());
    EXPECT_EQ(tracker.status, 0);
    EXPECT_EQ(tracker.matchLevel, 999);
    EXPECT_EQ(tracker.targetRect, cv::Rect(4, 6, 8, 10));
    EXPECT_TRUE(test_support::sameBytes(tracker.templ, oldTempl));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, UnusableTemplateSizeTest, ::testing::ValuesIn(kBadSizes),
                         [](const ::testing::TestParamInfo<BadSize>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
