// The tracker over a real street scene (vtest.avi, 768x576, fixed camera), once per setting of
// the enabled stages: what must hold after every stage of every cycle, and that the result is
// bit for bit the one of the plain-call motion stage.
#include <gtest/gtest.h>

#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>

#include "tests/support/image_equality.h"
#include "tests/support/record_equality.h"
#include "tests/tracker/synthetic_frames.h"
#include "tracker/reference/plain_tracking_cycle.h"
#include "tracker/target_tracker.h"

namespace {

// Runs the tracker over the sample video once per stage setting and checks every cycle against
// fixed rules and a reference. Each cycle sets the frame, runs motion detection, tries the
// template only if motion found nothing, then advances the history. A deep snapshot taken just
// before a stage lets its checker tell what that stage changed from what it had to leave alone. A
// second tracker runs the plain cycle on the same image and must reach the same decisions. Both
// trackers carry state from cycle to cycle, so the order of calls matters.
constexpr int32_t kDetected = TargetTracker::STATUS_DETECTED;
constexpr int32_t kMatched = TargetTracker::STATUS_MATCHED;
constexpr int32_t kMotion = TargetTracker::STAGE_MOTION;
constexpr int32_t kMatch = TargetTracker::STAGE_MATCH;

// What the stages may change, copied deeply before a stage runs.
struct Snapshot {
  int32_t status;
  cv::Rect targetRect, lastRect;
  cv::Mat templ;
  cv::Size templSize;
  int32_t matchLevel;

  // The template is cloned because copying a cv::Mat shares its pixels, and a stage writing into
  // them would change the snapshot too.
  explicit Snapshot(const TargetTracker& t)
      : status(t.status),
        targetRect(t.targetRect),
        lastRect(t.lastRect),
        templ(t.templ.clone()),
        templSize(t.templSize),
        matchLevel(t.matchLevel) {}
};

// Counts outcomes only for stages that ran, so the end of the test can show that both branches of
// the checkers were reached.
struct Tally {
  int cycles = 0;
  int motionAccepted = 0, motionRejected = 0;
  int matchAccepted = 0, matchRejected = 0, refreshed = 0;
};

// A pixel of 128 passes both comparisons and is counted; 0 and 255 each fail one. countNonZero
// takes a single channel, so the mask's type is asserted before this is called.
bool holdsOnly0And255(const cv::Mat& mask) {
  cv::Mat other = (mask != 0) & (mask != 255);
  return cv::countNonZero(other) == 0;
}

// The motion stage's outcome in this cycle, against the state before it.
void checkMotionStage(const TargetTracker& t, const Snapshot& before, bool ran, Tally& tally) {
  if (!ran) {
    EXPECT_EQ(t.status, before.status);
    EXPECT_EQ(t.targetRect, before.targetRect);
    EXPECT_EQ(t.lastRect, before.lastRect);
    EXPECT_EQ(t.templSize, before.templSize);
    EXPECT_TRUE(test_support::sameBytes(t.templ, before.templ));
    return;
  }
  // A failed ASSERT here returns from this helper only; the test loop stops later, through its own
  // failure check.
  ASSERT_EQ(t.motionMask.size(), t.frame.size());
  ASSERT_EQ(t.motionMask.type(), CV_8UC1);
  EXPECT_TRUE(holdsOnly0And255(t.motionMask));
  ASSERT_EQ(t.density.size(), t.frame.size());
  ASSERT_EQ(t.density.type(), CV_8UC1);
  double most = 0;
  cv::minMaxLoc(t.density, nullptr, &most);
  EXPECT_LE(most, 25);

  if (t.status & kDetected) {
    ++tally.motionAccepted;
    EXPECT_FALSE(t.status & kMatched);
    EXPECT_FALSE(t.targetRect.empty());
    // Clipping to the frame leaves the rectangle unchanged only if it lies wholly inside.
    EXPECT_EQ(t.targetRect & cv::Rect(cv::Point(), t.frame.size()), t.targetRect);
    EXPECT_EQ(t.lastRect, t.targetRect);
    EXPECT_EQ(t.templSize, t.targetRect.size());
    ASSERT_EQ(t.templ.size(), t.templSize);
    EXPECT_TRUE(test_support::sameBytes(t.templ, t.frame(t.targetRect)));
    EXPECT_NE(t.templ.data, t.frame.data);
    // Height over width: a target 60 wide may be 41 to 90 high.
    const double ratio = static_cast<double>(t.targetRect.height) / t.targetRect.width;
    EXPECT_GE(ratio, 0.67);
    EXPECT_LE(ratio, 1.5);
    // The limits on movement hold only if a target was held before this stage. With lastRect.x at
    // 100, the new x must lie in 50 to 150.
    if (before.status & (kDetected | kMatched)) {
      EXPECT_LE(std::abs(t.targetRect.x - before.lastRect.x), 50);
      EXPECT_LE(std::abs(t.targetRect.y - before.lastRect.y), 50);
      EXPECT_LE(std::abs(t.targetRect.width - before.lastRect.width), 30);
      EXPECT_LE(std::abs(t.targetRect.height - before.lastRect.height), 30);
    }
  } else {
    ++tally.motionRejected;
    // Rejection leaves an empty rectangle at the last corner: a lastRect of (100, 50, 40, 60)
    // gives (100, 50, 0, 0).
    EXPECT_EQ(t.targetRect, cv::Rect(before.lastRect.x, before.lastRect.y, 0, 0));
    // An earlier match survives a motion rejection, since the template stage has yet to decide
    // this cycle.
    EXPECT_EQ(t.status & kMatched, before.status & kMatched);
    EXPECT_EQ(t.lastRect, before.lastRect);
    EXPECT_EQ(t.templSize, before.templSize);
    EXPECT_TRUE(test_support::sameBytes(t.templ, before.templ));
  }
}

// The template stage's outcome in this cycle, against the state before it.
void checkTemplateStage(const TargetTracker& t, const Snapshot& before, bool ran, Tally& tally) {
  EXPECT_EQ(t.templSize, before.templSize);  // never written here
  if (!ran) {
    EXPECT_EQ(t.status, before.status);
    EXPECT_EQ(t.matchLevel, before.matchLevel);
    EXPECT_EQ(t.targetRect, before.targetRect);
    EXPECT_TRUE(test_support::sameBytes(t.templ, before.templ));
    return;
  }
  // Only the matched bit may change here.
  EXPECT_EQ(t.status & ~kMatched, before.status & ~kMatched);
  if (t.status & kMatched) {
    ++tally.matchAccepted;
    EXPECT_GE(t.matchLevel, 0);
    EXPECT_LE(t.matchLevel, 219);
    // Integer halving drops an odd pixel: a templSize of 81x61 gives a target of 80x60. After a
    // refresh the template is therefore 80x60 while templSize stays 81x61.
    const int w = t.templSize.width / 2, h = t.templSize.height / 2;
    EXPECT_EQ(t.targetRect.size(), cv::Size(2 * w, 2 * h));
    EXPECT_EQ(t.targetRect.x % 2, 0);
    EXPECT_EQ(t.targetRect.y % 2, 0);
    EXPECT_LE(t.targetRect.br().x, 640);
    EXPECT_LE(t.targetRect.br().y, 480);
    // A level of 180 and above comes from a score above 0.18: the template is refreshed.
    if (t.matchLevel >= 180) {
      ++tally.refreshed;
      EXPECT_TRUE(test_support::sameBytes(t.templ, t.frame(t.targetRect)));
    } else {
      EXPECT_TRUE(test_support::sameBytes(t.templ, before.templ));
    }
  } else {
    ++tally.matchRejected;
    // 999 lies outside the accepted range of 0 to 219, so a rejected search can't be taken for a
    // match.
    EXPECT_EQ(t.matchLevel, 999);
    EXPECT_EQ(t.targetRect, before.targetRect);
    EXPECT_TRUE(test_support::sameBytes(t.templ, before.templ));
  }
}

class SampleVideo : public ::testing::TestWithParam<int32_t> {};

TEST_P(SampleVideo, EveryCycleKeepsTheTrackersRules) {
  const int32_t stages = GetParam();
  cv::VideoCapture capture(TARGET_TRACKER_SAMPLE_VIDEO);
  ASSERT_TRUE(capture.isOpened()) << "no sample video at " << TARGET_TRACKER_SAMPLE_VIDEO
                                  << " (scripts/fetch-sample-video.sh fetches it)";
  TargetTracker t(stages);
  TargetTracker plain(stages);
  Tally tally;
  cv::Mat image;
  while (capture.read(image) && image.data != nullptr) {
    SCOPED_TRACE("cycle " + std::to_string(tally.cycles));
    ASSERT_EQ(image.size(), cv::Size(768, 576));
    // Must be read before advanceHistory() fills prevFrame; the first cycle has no history, so the
    // motion stage must change nothing.
    const bool hadHistory = t.prevFrame.data != nullptr;

    t.setFrame(image);
    // Taken after setFrame(), so that any difference comes from the stage alone.
    Snapshot beforeMotion(t);
    t.detectMotion();
    checkMotionStage(t, beforeMotion, (stages & kMotion) && hadHistory, tally);
    if (!(t.status & kDetected)) {
      // A new snapshot is needed because the motion stage may just have emptied targetRect and
      // changed the status.
      Snapshot beforeMatch(t);
      t.trackByTemplate();
      checkTemplateStage(t, beforeMatch, (stages & kMatch) && beforeMatch.templ.data != nullptr,
                         tally);
    }
    t.advanceHistory();
    EXPECT_TRUE(test_support::sameBytes(t.prevFrame, t.frame));
    // The history needs its own pixels, or writing to one image would alter the other.
    EXPECT_NE(t.prevFrame.data, t.frame.data);

    EXPECT_NE(t.status, kDetected | kMatched) << "at most one status bit after a cycle";
    EXPECT_EQ(t.status & ~(kDetected | kMatched), 0);
    if (!(stages & kMatch)) {
      EXPECT_FALSE(t.status & kMatched);
      EXPECT_EQ(t.matchLevel, 0);
    }
    if (!(stages & kMotion)) {  // no stage can ever take a template
      EXPECT_EQ(t.status, 0);
      EXPECT_EQ(t.targetRect, cv::Rect());
      EXPECT_EQ(t.templ.data, nullptr);
    }

    target_tracker::plainTrackingCycle(plain, image);
    EXPECT_TRUE(test_support::sameDecisions(t, plain));

    ++tally.cycles;
    // Also catches an ASSERT that failed inside a checker. Going on would repeat the error, as a
    // wrong decision carries into later cycles.
    if (HasFatalFailure() || testing::Test::HasFailure()) break;  // one cycle's report is enough
  }

  // Keeps a video that ends early from passing on a few frames.
  EXPECT_GT(tally.cycles, 500);
  if (stages & kMotion) {
    EXPECT_GT(tally.motionAccepted, 0);
    EXPECT_GT(tally.motionRejected, 0);
  }
  // Needs both stages, because only the motion stage supplies a first template.
  if ((stages & kMotion) && (stages & kMatch)) {
    EXPECT_GT(tally.matchAccepted, 0);
    EXPECT_GT(tally.matchRejected, 0);
  }
  std::printf(
      "stages %d: %d cycles, motion %d accepted / %d rejected, template %d / %d, %d "
      "refreshes\n",
      stages, tally.cycles, tally.motionAccepted, tally.motionRejected, tally.matchAccepted,
      tally.matchRejected, tally.refreshed);
}

INSTANTIATE_TEST_SUITE_P(Stages, SampleVideo,
                         ::testing::Values(0, kMotion, kMatch, kMotion | kMatch),
                         [](const auto& info) {
                           // Test names must be unique and free of spaces and punctuation, so each
                           // setting gets a word; 0 falls to the default.
                           switch (info.param) {
                             case kMotion:
                               return std::string("MotionOnly");
                             case kMatch:
                               return std::string("TemplateOnly");
                             case kMotion | kMatch:
                               return std::string("Both");
                             default:
                               return std::string("None");
                           }
                         });

}  // namespace
