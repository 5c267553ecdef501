// One cycle of the live program: which stages run, and what the frame history holds afterwards.
#include "tracker/tracking_cycle.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "tests/support/image_equality.h"

namespace {

// A mid-grey scene with a 100x100 black-and-white checkerboard of 4-pixel cells at x. Moving it
// by 4 pixels inverts every pixel of the overlap, so the whole square counts as motion.
cv::Mat sceneWithSquareAt(int x) {
  cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(128, 128, 128));
  for (int y = 0; y < 100; ++y)
    for (int dx = 0; dx < 100; ++dx) {
      const bool white = ((dx / 4) + (y / 4)) % 2 == 0;
      frame.at<cv::Vec3b>(200 + y, x + dx) = white ? cv::Vec3b(255, 255, 255) : cv::Vec3b(0, 0, 0);
    }
  return frame;
}

TEST(TrackingCycle, FirstCycleOnlyFillsTheHistory) {
  TargetTracker tracker(TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH);
  const cv::Mat image = sceneWithSquareAt(200);
  target_tracker::runTrackingCycle(tracker, image);
  EXPECT_EQ(tracker.status, 0);
  EXPECT_EQ(tracker.getTargetRect(), cv::Rect());
  EXPECT_EQ(tracker.templ.data, nullptr);
  ASSERT_TRUE(test_support::sameBytes(tracker.prevFrame, image));
  EXPECT_NE(tracker.prevFrame.data, image.data);
  EXPECT_NE(tracker.prevFrame.data, tracker.frame.data);
}

TEST(TrackingCycle, TemplateStageRunsOnlyWhenMotionDidNotAcquire) {
  TargetTracker tracker(TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH);
  const cv::Mat first = sceneWithSquareAt(200);
  const cv::Mat moved = sceneWithSquareAt(204);
  target_tracker::runTrackingCycle(tracker, first);

  // Motion acquires: a template search on this same frame would match at once, so a set
  // STATUS_MATCHED or a written matchLevel would show that it ran.
  target_tracker::runTrackingCycle(tracker, moved);
  ASSERT_EQ(tracker.status, TargetTracker::STATUS_DETECTED);
  EXPECT_EQ(tracker.matchLevel, 0);
  ASSERT_NE(tracker.templ.data, nullptr);
  const cv::Rect acquired = tracker.getTargetRect();
  EXPECT_TRUE((acquired & cv::Rect(204, 200, 100, 100)) == cv::Rect(204, 200, 100, 100));
  EXPECT_TRUE(test_support::sameBytes(tracker.prevFrame, moved));

  // The scene stands still: motion rejects, so the template stage takes over.
  target_tracker::runTrackingCycle(tracker, moved);
  EXPECT_EQ(tracker.status, TargetTracker::STATUS_MATCHED);
  EXPECT_GE(tracker.matchLevel, 0);
  EXPECT_LT(tracker.matchLevel, 220);
  const cv::Rect matched = tracker.getTargetRect();
  EXPECT_FALSE(matched.empty());
  EXPECT_LE(std::abs(matched.x - acquired.x), 4);
  EXPECT_LE(std::abs(matched.y - acquired.y), 4);
}

TEST(TrackingCycle, TheCallersFrameIsOnlyRead) {
  TargetTracker tracker;
  cv::Mat image = sceneWithSquareAt(200);
  const cv::Mat original = image.clone();
  target_tracker::runTrackingCycle(tracker, image);
  target_tracker::runTrackingCycle(tracker, sceneWithSquareAt(204));
  EXPECT_TRUE(test_support::sameBytes(image, original));
  // Drawing into the caller's frame afterwards must not reach the history.
  cv::Mat shown = sceneWithSquareAt(204);
  target_tracker::runTrackingCycle(tracker, shown);
  shown.setTo(cv::Scalar(0, 0, 255));
  EXPECT_TRUE(test_support::sameBytes(tracker.prevFrame, sceneWithSquareAt(204)));
  EXPECT_TRUE(test_support::sameBytes(tracker.frame, sceneWithSquareAt(204)));
}

}  // namespace
