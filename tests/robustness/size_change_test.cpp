// A source whose frame size changes mid-stream: the cycle with the new size is one without a
// previous frame (no field changes), and the cycles after it track again as usual.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "app/key_handling.h"
#include "tests/support/image_equality.h"
#include "tests/support/test_video.h"
#include "tracker/target_tracker.h"
#include "tracker/tracking_cycle.h"

namespace {

constexpr int32_t kMotion = TargetTracker::STAGE_MOTION;
constexpr int32_t kBoth = TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH;
const cv::Scalar kGrey(128, 128, 128);
const cv::Scalar kWhite(250, 250, 250);

cv::Mat blank(cv::Size size) {
  return cv::Mat(size, CV_8UC3, kGrey);
}

cv::Mat withSquare(cv::Size size, cv::Rect square) {
  cv::Mat image = blank(size);
  cv::rectangle(image, square, kWhite, cv::FILLED);
  return image;
}

// The fields a cycle may change, deep-copied.
struct Fields {
  explicit Fields(const TargetTracker& t)
      : status(t.status),
        targetRect(t.targetRect),
        lastRect(t.lastRect),
        templSize(t.templSize),
        matchLevel(t.matchLevel),
        templ(t.templ.clone()),
        motionMask(t.motionMask.clone()),
        density(t.density.clone()) {}
  int32_t status;
  cv::Rect targetRect, lastRect;
  cv::Size templSize;
  int32_t matchLevel;
  cv::Mat templ, motionMask, density;
};

void expectUnchanged(const Fields& before, const TargetTracker& t) {
  EXPECT_EQ(t.status, before.status);
  EXPECT_EQ(t.targetRect, before.targetRect);
  EXPECT_EQ(t.getTargetRect(), before.targetRect);
  EXPECT_EQ(t.lastRect, before.lastRect);
  EXPECT_EQ(t.templSize, before.templSize);
  EXPECT_EQ(t.matchLevel, before.matchLevel);
  EXPECT_TRUE(test_support::sameBytes(t.templ, before.templ));
  EXPECT_TRUE(test_support::sameBytes(t.motionMask, before.motionMask));
  EXPECT_TRUE(test_support::sameBytes(t.density, before.density));
}

struct SizeChange {
  const char* name;
  int32_t stages;
  bool resetBeforeChange;  // Backspace just before the new size: the motion stage starts afresh
  cv::Size newSize;
};
void PrintTo(const SizeChange& c, std::ostream* os) {
  *os << c.name;
}

class FrameSizeChangeTest : public ::testing::TestWithParam<SizeChange> {};

// A square appearing on a still background is found as the square grown by 10 pixels per side.
TEST_P(FrameSizeChangeTest, NewSizeCycleChangesNothingAndTrackingGoesOn) {
  const SizeChange& c = GetParam();
  const cv::Size vga(640, 480);
  TargetTracker tracker(c.stages);
  target_tracker::runTrackingCycle(tracker, blank(vga));
  target_tracker::runTrackingCycle(tracker, withSquare(vga, cv::Rect(200, 150, 80, 80)));
  ASSERT_EQ(tracker.status, TargetTracker::STATUS_DETECTED);
  ASSERT_EQ(tracker.targetRect, cv::Rect(190, 140, 100, 100));
  if (c.resetBeforeChange) handleKey(kKeyBackspace, tracker);

  // A picture that would be full of motion against the old frame, were the two compared; a
  // flat band, so that no stage takes it for the target in the cycles after.
  cv::Mat changed = withSquare(c.newSize, cv::Rect(0, 0, c.newSize.width, c.newSize.height / 4));
  const Fields before(tracker);
  ASSERT_NO_THROW(target_tracker::runTrackingCycle(tracker, changed));
  expectUnchanged(before, tracker);
  EXPECT_TRUE(test_support::sameBytes(tracker.prevFrame, changed))
      << "the history moves on to the new size";

  // Back to a still background at the new size, then a square close to the last acceptance.
  target_tracker::runTrackingCycle(tracker, blank(c.newSize));
  EXPECT_EQ(tracker.status & TargetTracker::STATUS_MATCHED, 0);
  const cv::Mat next = withSquare(c.newSize, cv::Rect(200, 130, 80, 80));
  target_tracker::runTrackingCycle(tracker, next);
  EXPECT_EQ(tracker.status, TargetTracker::STATUS_DETECTED);
  EXPECT_EQ(tracker.targetRect, cv::Rect(190, 120, 100, 100));
  EXPECT_EQ(tracker.lastRect, tracker.targetRect);
  EXPECT_EQ(tracker.templSize, cv::Size(100, 100));
  EXPECT_TRUE(test_support::sameBytes(tracker.templ, next(tracker.targetRect)));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FrameSizeChangeTest,
    ::testing::Values(SizeChange{"MotionShrink", kMotion, false, cv::Size(320, 240)},
                      SizeChange{"BothShrink", kBoth, false, cv::Size(320, 240)},
                      SizeChange{"MotionGrowAfterReset", kMotion, true, cv::Size(800, 600)},
                      SizeChange{"BothGrow", kBoth, false, cv::Size(800, 600)},
                      SizeChange{"MotionOneColumnMore", kMotion, false, cv::Size(641, 480)}),
    [](const ::testing::TestParamInfo<SizeChange>& info) { return std::string(info.param.name); });

// The same through the decoder: two MJPG files of different sizes, read one after the other
// into the one frame image, as a source that changes its size would deliver them.
class DecodedSizeChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir();
    if (dir_.empty() || dir_.back() != '/') dir_ += '/';
  }

  std::string write(const std::string& name, const std::vector<cv::Mat>& frames) {
    const std::string path = dir_ + name;
    return test_support::writeMjpgVideo(path, 25, frames) ? path : "";
  }

  std::string dir_;
};

TEST_F(DecodedSizeChangeTest, TrackingGoesOnAcrossTheChange) {
  const cv::Size vga(640, 480), qvga(320, 240);
  const std::string first =
      write("size_change_a.avi", {blank(vga), withSquare(vga, cv::Rect(200, 150, 80, 80))});
  const std::string second =
      write("size_change_b.avi", {blank(qvga), blank(qvga), withSquare(qvga, {200, 130, 80, 80})});
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());

  TargetTracker tracker(kBoth);
  cv::Mat image;
  std::vector<int32_t> statuses;
  std::vector<cv::Rect> rects;
  for (const std::string& path : {first, second}) {
    cv::VideoCapture capture(path);
    ASSERT_TRUE(capture.isOpened()) << path;
    while (capture.read(image) && image.data != nullptr) {
      ASSERT_NO_THROW(target_tracker::runTrackingCycle(tracker, image));
      statuses.push_back(tracker.status);
      rects.push_back(tracker.getTargetRect());
    }
  }
  ASSERT_EQ(statuses.size(), 5u);
  EXPECT_EQ(statuses[1], TargetTracker::STATUS_DETECTED);
  // The first small frame: nothing to compare with, so the detection stands as it was.
  EXPECT_EQ(statuses[2], TargetTracker::STATUS_DETECTED);
  EXPECT_EQ(rects[2], rects[1]);
  // Still small frames: no motion, the target is lost; then the square is found again.
  EXPECT_EQ(statuses[3] & TargetTracker::STATUS_DETECTED, 0);
  EXPECT_EQ(statuses[4], TargetTracker::STATUS_DETECTED);
  // Compression blurs the square's edges by a pixel or two.
  EXPECT_NEAR(rects[4].x, 190, 3);
  EXPECT_NEAR(rects[4].y, 120, 3);
  EXPECT_NEAR(rects[4].width, 100, 6);
  EXPECT_NEAR(rects[4].height, 100, 6);
}

}  // namespace
