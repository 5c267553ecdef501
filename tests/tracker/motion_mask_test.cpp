// The first half of the motion stage: from two colour frames to the cleaned mask of moving
// regions (gray difference above 30, density above 10, 20 dilations, 10 erosions).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/tracker/synthetic_frames.h"
#include "tracker/target_tracker.h"

namespace {

using synthetic::grownRect;
using synthetic::kVga;
using synthetic::outerContours;
using synthetic::paintedFrame;
using synthetic::rectMask;
using synthetic::runMotion;
using synthetic::solidFrame;

// Feeds pairs of frames through the motion stage and checks the density map and the mask it
// leaves, usually against a mask built from rectangles. Changed pixels are counted per 5x5 window,
// windows above the cut form the raw mask, and dilation followed by half as many erosions closes
// gaps and leaves each region 10 pixels larger per side. The cases sit on both sides of each
// limit. A first group fills the fields with marker values to show that a stage that does not run
// writes nothing.
const cv::Mat kBlackMask(kVga, CV_8UC1, cv::Scalar(0));

double maxOf(const cv::Mat& m) {
  double v = 0;
  // The null pointer skips the minimum; only the largest value is wanted.
  cv::minMaxLoc(m, nullptr, &v);
  return v;
}

// --- When the stage does not run -----------------------------------------------------------

struct NoRunCase {
  std::string name;
  int32_t stages;
  // Fills prevFrame the normal way, through setFrame and advanceHistory.
  bool withHistory;
  cv::Mat previous;  // replaces prevFrame when not empty
};

class MotionStageDoesNotRun : public ::testing::TestWithParam<NoRunCase> {};

TEST_P(MotionStageDoesNotRun, ChangesNoField) {
  const NoRunCase& c = GetParam();
  TargetTracker t(c.stages);
  const cv::Mat moving = paintedFrame(kVga, {cv::Rect(100, 100, 60, 60)});
  if (c.withHistory) {
    // An empty scene before the painted one: if the stage did run, the square would count as
    // motion and change the fields.
    t.setFrame(solidFrame(kVga));
    t.advanceHistory();
  }
  // Written straight into the field, so the previous frame can have a size or type that differs
  // from the current one.
  if (!c.previous.empty()) c.previous.copyTo(t.prevFrame);
  t.setFrame(moving);
  // Values no run of the stage would leave behind.
  t.status = TargetTracker::STATUS_MATCHED | 8;
  t.targetRect = cv::Rect(1, 2, 3, 4);
  t.lastRect = cv::Rect(5, 6, 7, 8);
  t.templ = solidFrame(cv::Size(3, 4), cv::Scalar(9, 9, 9));
  t.templSize = cv::Size(3, 4);
  t.motionMask = cv::Mat(cv::Size(5, 5), CV_8UC1, cv::Scalar(7));
  t.density = cv::Mat(cv::Size(5, 5), CV_8UC1, cv::Scalar(6));
  // The address shows whether the template was replaced, even by one with equal pixels.
  const uint8_t* templData = t.templ.data;

  t.detectMotion();

  EXPECT_EQ(t.status, TargetTracker::STATUS_MATCHED | 8);
  EXPECT_EQ(t.targetRect, cv::Rect(1, 2, 3, 4));
  EXPECT_EQ(t.lastRect, cv::Rect(5, 6, 7, 8));
  EXPECT_EQ(t.templ.data, templData);
  EXPECT_EQ(t.templSize, cv::Size(3, 4));
  EXPECT_TRUE(
      test_support::sameBytes(t.motionMask, cv::Mat(cv::Size(5, 5), CV_8UC1, cv::Scalar(7))));
  EXPECT_TRUE(test_support::sameBytes(t.density, cv::Mat(cv::Size(5, 5), CV_8UC1, cv::Scalar(6))));
}

// The last two rows leave withHistory false because their own picture fills prevFrame. The first
// row has neither, so prevFrame stays empty.
const NoRunCase kNoRunCases[] = {
    {"NoPreviousFrame", TargetTracker::STAGE_MOTION, false, cv::Mat()},
    {"StageDisabled", TargetTracker::STAGE_MATCH, true, cv::Mat()},
    {"NoStageAtAll", 0, true, cv::Mat()},
    {"PreviousFrameOfAnotherSize", TargetTracker::STAGE_MOTION, false,
     solidFrame(cv::Size(320, 240))},
    {"PreviousFrameOfAnotherType", TargetTracker::STAGE_MOTION, false,
     cv::Mat(kVga, CV_8UC1, cv::Scalar(0))},
};

INSTANTIATE_TEST_SUITE_P(Conditions, MotionStageDoesNotRun, ::testing::ValuesIn(kNoRunCases),
                         [](const auto& info) { return info.param.name; });

TEST(MotionMask, CurrentFrameOfAnotherTypeIsNoComparison) {
  TargetTracker t;
  t.setFrame(solidFrame(kVga));
  t.advanceHistory();
  t.setFrame(cv::Mat(kVga, CV_8UC4, cv::Scalar::all(255)));
  // A run that found no target would set the width and height to 0, so an intact rectangle shows
  // the stage was skipped.
  t.targetRect = cv::Rect(1, 2, 3, 4);
  t.detectMotion();
  EXPECT_EQ(t.motionMask.data, nullptr);
  EXPECT_EQ(t.targetRect, cv::Rect(1, 2, 3, 4));
}

// --- The difference threshold ----------------------------------------------------------------

struct DifferenceCase {
  std::string name;
  // Channels are in blue, green, red order.
  cv::Scalar before, after;  // colour of a 100x100 region in the previous and current frame
  bool moved;
};

class GrayDifference : public ::testing::TestWithParam<DifferenceCase> {};

TEST_P(GrayDifference, CountsAsMotionOnlyAbove30) {
  const DifferenceCase& c = GetParam();
  const cv::Rect region(200, 150, 100, 100);
  TargetTracker t;
  // The background is 90 in both frames, so only the region can differ.
  runMotion(t, paintedFrame(kVga, {region}, c.before, cv::Scalar::all(90)),
            paintedFrame(kVga, {region}, c.after, cv::Scalar::all(90)));
  ASSERT_EQ(t.density.size(), kVga);
  // Row 200, column 250 is deep inside the region, so its window is either all changed or all
  // unchanged.
  EXPECT_EQ(t.density.at<uint8_t>(200, 250), c.moved ? 25 : 0);
  EXPECT_EQ(cv::countNonZero(t.motionMask) > 0, c.moved);
}

// Steps of 30 and 31 in both directions show that the sign of the change does not matter and that
// 30 itself is still quiet.
const DifferenceCase kDifferenceCases[] = {
    {"Brighter30", cv::Scalar::all(100), cv::Scalar::all(130), false},
    {"Brighter31", cv::Scalar::all(100), cv::Scalar::all(131), true},
    {"Darker30", cv::Scalar::all(100), cv::Scalar::all(70), false},
    {"Darker31", cv::Scalar::all(100), cv::Scalar::all(69), true},
    // Gray weighs blue least: a full blue change is 29 gray levels, red is 76.
    {"FullBlueChange", cv::Scalar(0, 0, 0), cv::Scalar(255, 0, 0), false},
    {"FullRedChange", cv::Scalar(0, 0, 0), cv::Scalar(0, 0, 255), true},
};

INSTANTIATE_TEST_SUITE_P(Levels, GrayDifference, ::testing::ValuesIn(kDifferenceCases),
                         [](const auto& info) { return info.param.name; });

TEST(MotionMask, IdenticalFramesLeaveAnEmptyMask) {
  TargetTracker t;
  const cv::Mat scene = paintedFrame(kVga, {cv::Rect(100, 100, 80, 80)});
  runMotion(t, scene, scene);
  EXPECT_TRUE(test_support::sameBytes(t.motionMask, kBlackMask));
  EXPECT_TRUE(test_support::sameBytes(t.density, kBlackMask));
}

// --- The density threshold -----------------------------------------------------------------

TEST(MotionMask, TenMovedNeighboursAreNoiseElevenAreMotion) {
  // Two rows of five moved pixels fill 10 of a 5x5 window; one pixel more fills 11.
  const std::vector<cv::Rect> ten = {cv::Rect(300, 200, 5, 2)};
  std::vector<cv::Rect> eleven = ten;
  eleven.push_back(cv::Rect(302, 202, 1, 1));

  TargetTracker t;
  runMotion(t, kVga, ten);
  EXPECT_EQ(maxOf(t.density), 10);
  EXPECT_TRUE(test_support::sameBytes(t.motionMask, kBlackMask));

  // Uses the same tracker again, so the empty mask of the first run has to be replaced.
  runMotion(t, kVga, eleven);
  EXPECT_EQ(maxOf(t.density), 11);
  // Only the windows centred on column 302, rows 200 to 202, hold all 11; grown by 10.
  EXPECT_TRUE(test_support::sameBytes(t.motionMask, rectMask(kVga, cv::Rect(292, 190, 21, 23), 0)));
}

// --- Squares, bands and gaps -----------------------------------------------------------------

class SolidSquare : public ::testing::TestWithParam<int> {};

TEST_P(SolidSquare, GrowsByTenOnEachSideWithoutItsCorners) {
  const int s = GetParam();
  // Integer halves keep odd sides on whole pixels: 57 starts at 272, 212.
  const cv::Rect painted(300 - s / 2, 240 - s / 2, s, s);
  TargetTracker t;
  runMotion(t, kVga, {painted});
  // A 3x3 square puts at most 9 changed pixels in a window, which is not above 10. With side 4, a
  // window next to a corner already holds 3 x 4 = 12.
  if (s < 4) {
    EXPECT_TRUE(test_support::sameBytes(t.motionMask, kBlackMask));
  } else {
    // A corner pixel of the square sees only 3 x 3 = 9 changed pixels and drops out, while its
    // neighbours along the edge stay. That notch survives dilation and erosion, so the grown
    // rectangle lacks its four corner pixels.
    EXPECT_TRUE(test_support::sameBytes(t.motionMask, rectMask(kVga, grownRect(painted))));
  }
}

INSTANTIATE_TEST_SUITE_P(Sides, SolidSquare, ::testing::Values(1, 2, 3, 4, 5, 10, 57));

struct BandCase {
  int width;
  bool vertical;
};

class StraightBand : public ::testing::TestWithParam<BandCase> {};

TEST_P(StraightBand, SurvivesFromThreePixelsWide) {
  const BandCase& c = GetParam();
  // The band crosses the whole frame, so mirroring keeps it whole up to the edges.
  const cv::Rect band =
      c.vertical ? cv::Rect(300, 0, c.width, kVga.height) : cv::Rect(0, 200, kVga.width, c.width);
  TargetTracker t;
  runMotion(t, kVga, {band});
  // Two lines fill 2 x 5 = 10 of a window and vanish. With three lines the outer ones still see
  // 15, while the line just outside sees 10, so the band keeps its exact width before it grows.
  if (c.width < 3) {
    EXPECT_TRUE(test_support::sameBytes(t.motionMask, kBlackMask));
  } else {
    const cv::Rect grown = c.vertical ? cv::Rect(290, 0, c.width + 20, kVga.height)
                                      : cv::Rect(0, 190, kVga.width, c.width + 20);
    // The band has no ends inside the frame, hence no missing corners.
    EXPECT_TRUE(test_support::sameBytes(t.motionMask, rectMask(kVga, grown, 0)));
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, StraightBand,
                         ::testing::Values(BandCase{1, false}, BandCase{2, false},
                                           BandCase{3, false}, BandCase{1, true}, BandCase{2, true},
                                           BandCase{3, true}, BandCase{6, false}));

struct GapCase {
  int gap;
  size_t blobs;
};

class SquaresSideBySide : public ::testing::TestWithParam<GapCase> {};

TEST_P(SquaresSideBySide, MergeAcrossAtMost40Pixels) {
  const GapCase& c = GetParam();
  const cv::Rect left(100, 200, 30, 30);
  // The left square ends at column 129, so exactly gap columns lie between the two.
  const cv::Rect right(130 + c.gap, 200, 30, 30);
  TargetTracker t;
  runMotion(t, kVga, {left, right});
  const auto contours = outerContours(t.motionMask);
  // Stops on a wrong count, because contours[0] is read below.
  ASSERT_EQ(contours.size(), c.blobs);
  if (c.blobs == 1) {
    // With a gap of 20 the box starts at 90 and is 100 wide, ending at column 189, which is 10
    // past the right square. Only the box is checked, not the shape of the bridge.
    EXPECT_EQ(cv::boundingRect(contours[0]), cv::Rect(90, 190, 60 + c.gap + 20, 50));
  } else {
    cv::Mat expected = rectMask(kVga, grownRect(left)) | rectMask(kVga, grownRect(right));
    EXPECT_TRUE(test_support::sameBytes(t.motionMask, expected));
  }
}

// Dilation reaches 20 pixels from each square. At 40 the two meet, at columns 149 and 150, and
// erosion keeps the bridge; at 41 one column stays free and the regions part again.
INSTANTIATE_TEST_SUITE_P(Gaps, SquaresSideBySide,
                         ::testing::Values(GapCase{20, 1}, GapCase{40, 1}, GapCase{41, 2},
                                           GapCase{60, 2}));

// --- The image border ------------------------------------------------------------------------

struct BorderCase {
  std::string name;
  cv::Rect painted;
  cv::Rect expected;
  int missingCorners;  // as rectMask takes them
};

class BlobAtTheBorder : public ::testing::TestWithParam<BorderCase> {};

TEST_P(BlobAtTheBorder, IsCutOffAtTheEdgeAndNotErodedFromIt) {
  const BorderCase& c = GetParam();
  TargetTracker t;
  runMotion(t, kVga, {c.painted});
  // An erosion that took the outside of the image as black would pull the region 10 pixels back
  // from the edge, and this comparison would fail.
  EXPECT_TRUE(test_support::sameBytes(t.motionMask, rectMask(kVga, c.expected, c.missingCorners)));
}

// For LeftEdge the square covers columns 0 to 39 and can grow only to the right, giving a width of
// 50, while the height grows both ways to 60. Corners cut off by the image edge are not missing
// pixels, so only the two on the right, 0x2 and 0x8, are named.
const BorderCase kBorderCases[] = {
    {"LeftEdge", cv::Rect(0, 200, 40, 40), cv::Rect(0, 190, 50, 60), 0x2 | 0x8},
    {"RightEdge", cv::Rect(600, 200, 40, 40), cv::Rect(590, 190, 50, 60), 0x1 | 0x4},
    {"TopLeftCorner", cv::Rect(0, 0, 40, 40), cv::Rect(0, 0, 50, 50), 0x8},
    {"BottomRightCorner", cv::Rect(600, 440, 40, 40), cv::Rect(590, 430, 50, 50), 0x1},
    {"NearButNotAtTheEdge", cv::Rect(5, 200, 40, 40), cv::Rect(0, 190, 55, 60), 0x2 | 0x8},
};

INSTANTIATE_TEST_SUITE_P(Edges, BlobAtTheBorder, ::testing::ValuesIn(kBorderCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
