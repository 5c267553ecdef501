// The tracker record: its construction state, the frame history and the target rectangle copy.
#include <gtest/gtest.h>

#include "tests/tracker/synthetic_frames.h"
#include "tracker/target_tracker.h"

namespace {

using synthetic::kVga;
using synthetic::solidFrame;

// Drives the tracker's frame handling by hand and reads its fields directly after each step. A
// cycle runs in the order setFrame, the stages, advanceHistory: the stages compare the new frame
// with the one stored by the cycle before. The tests pin down who owns the pixels at each point,
// and that missing frames or a missing template leave the results as they were.
TEST(TrackerConstruction, StartsWithNothingHeldAndTheMotionStageAlone) {
  TargetTracker t;
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.stages, TargetTracker::STAGE_MOTION);
  for (const cv::Mat* image : {&t.frame, &t.prevFrame, &t.motionMask, &t.density, &t.templ})
    EXPECT_EQ(image->data, nullptr);
  EXPECT_EQ(t.templSize, cv::Size(0, 0));
  EXPECT_EQ(t.targetRect, cv::Rect(0, 0, 0, 0));
  EXPECT_EQ(t.getTargetRect(), cv::Rect(0, 0, 0, 0));
  EXPECT_EQ(t.lastRect, cv::Rect(0, 0, 0, 0));
  EXPECT_EQ(t.matchLevel, 0);
}

TEST(TrackerConstruction, TakesTheEnabledStages) {
  const int32_t both = TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH;
  EXPECT_EQ(TargetTracker(both).stages, both);
  // A given mask replaces the default motion stage instead of adding to it.
  EXPECT_EQ(TargetTracker(TargetTracker::STAGE_MATCH).stages, TargetTracker::STAGE_MATCH);
  EXPECT_EQ(TargetTracker(both).status, 0);
}

TEST(FrameHistory, SetFrameKeepsAPrivateCopy) {
  TargetTracker t;
  cv::Mat a = solidFrame(kVga, cv::Scalar(10, 20, 30));
  t.setFrame(a);
  ASSERT_TRUE(test_support::sameBytes(t.frame, a));
  EXPECT_NE(t.frame.data, a.data);
  // setTo writes into the existing buffer, so a tracker that had only shared it would now show
  // 200s.
  a.setTo(cv::Scalar(200, 200, 200));  // the caller draws into its own frame
  EXPECT_TRUE(test_support::sameBytes(t.frame, solidFrame(kVga, cv::Scalar(10, 20, 30))));
}

TEST(FrameHistory, SetFrameReusesStorageOnlyWhileSizeAndTypeHold) {
  TargetTracker t;
  t.setFrame(solidFrame(kVga, cv::Scalar::all(1)));
  // Kept to show that a second frame of the same size and type lands in the same buffer.
  const uint8_t* storage = t.frame.data;
  t.setFrame(solidFrame(kVga, cv::Scalar::all(2)));
  EXPECT_EQ(t.frame.data, storage);
  EXPECT_EQ(t.frame.at<cv::Vec3b>(0, 0), cv::Vec3b(2, 2, 2));
  t.setFrame(solidFrame(cv::Size(320, 240), cv::Scalar::all(3)));
  EXPECT_EQ(t.frame.size(), cv::Size(320, 240));
  // Row 239, column 319 is the last pixel of the smaller frame, so the copy reached its end.
  EXPECT_EQ(t.frame.at<cv::Vec3b>(239, 319), cv::Vec3b(3, 3, 3));
}

TEST(FrameHistory, AdvanceMakesTheCurrentFrameThePreviousOne) {
  TargetTracker t;
  const cv::Mat a = solidFrame(kVga, cv::Scalar(1, 2, 3));
  const cv::Mat b = solidFrame(kVga, cv::Scalar(4, 5, 6));
  t.setFrame(a);
  t.advanceHistory();
  EXPECT_TRUE(test_support::sameBytes(t.prevFrame, a));
  // setFrame reuses the buffer of the current frame, so shared storage would let the next frame
  // overwrite the previous one as well.
  EXPECT_NE(t.prevFrame.data, t.frame.data);  // separate storage until the next frame
  t.setFrame(b);
  EXPECT_TRUE(test_support::sameBytes(t.frame, b));
  EXPECT_TRUE(test_support::sameBytes(t.prevFrame, a));
  t.advanceHistory();
  EXPECT_TRUE(test_support::sameBytes(t.prevFrame, b));
}

TEST(FrameHistory, AdvanceWithoutAFrameKeepsTheHistoryEmpty) {
  TargetTracker t;
  t.advanceHistory();
  EXPECT_EQ(t.prevFrame.data, nullptr);
  // The tracker has the motion stage on by default, so only the missing history holds it back.
  t.detectMotion();  // still no previous frame: nothing may change
  EXPECT_EQ(t.motionMask.data, nullptr);
  EXPECT_EQ(t.density.data, nullptr);
  EXPECT_EQ(t.status, 0);
}

TEST(FrameHistory, HistoryOnceFilledIsNeverEmptiedAgain) {
  TargetTracker t;
  const cv::Mat a = solidFrame(kVga, cv::Scalar(1, 2, 3));
  t.setFrame(a);
  t.advanceHistory();
  t.setFrame(cv::Mat());  // no pixel data: the frame goes, the history stays
  t.advanceHistory();
  // An advance without a current frame must not copy the emptiness over the stored picture.
  EXPECT_TRUE(test_support::sameBytes(t.prevFrame, a));
}

TEST(FrameHistory, FirstCycleChangesNothingButTheHistory) {
  TargetTracker t(TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH);
  t.setFrame(synthetic::paintedFrame(kVga, {cv::Rect(100, 100, 60, 60)}));
  t.detectMotion();
  // The template stage is meant for cycles in which motion found nothing, so the test stops if
  // that is not the case.
  ASSERT_FALSE(t.status & TargetTracker::STATUS_DETECTED);
  t.trackByTemplate();  // no template yet
  t.advanceHistory();
  EXPECT_EQ(t.status, 0);
  // A template search that ran and failed would leave 999 here; 0 shows it did not run.
  EXPECT_EQ(t.matchLevel, 0);
  EXPECT_EQ(t.targetRect, cv::Rect());
  EXPECT_EQ(t.motionMask.data, nullptr);
  EXPECT_EQ(t.templ.data, nullptr);
  EXPECT_TRUE(test_support::sameBytes(t.prevFrame, t.frame));
}

TEST(TargetRectCopy, ChangingTheCopyLeavesTheTrackerAlone) {
  TargetTracker t;
  t.targetRect = cv::Rect(5, 6, 7, 8);
  cv::Rect copy = t.getTargetRect();
  EXPECT_EQ(copy, cv::Rect(5, 6, 7, 8));
  // The getter returns a value, so these writes reach the local rectangle alone.
  copy.x = 100;
  copy.width = 0;
  EXPECT_EQ(t.targetRect, cv::Rect(5, 6, 7, 8));
}

}  // namespace
