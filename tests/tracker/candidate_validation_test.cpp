// The second half of the motion stage: the length filter, the clutter count, the steadiness and
// shape gates, and what an acceptance or a rejection leaves in the tracker.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/tracker/synthetic_frames.h"
#include "tracker/target_tracker.h"

namespace {

using synthetic::kVga;
using synthetic::outerContours;
using synthetic::paintedFrame;
using synthetic::runMotion;
using synthetic::solidFrame;

constexpr int32_t kDetected = TargetTracker::STATUS_DETECTED;
constexpr int32_t kMatched = TargetTracker::STATUS_MATCHED;
// Set beforehand in the acceptance and rejection tests, to show that the stage changes single bits
// instead of assigning the whole status.
constexpr int32_t kOtherBit = 8;  // no stage owns it; every stage must leave it alone

// The painted rectangle whose cleaned blob has the bounding rectangle `blob`.
cv::Rect paintedFor(const cv::Rect& blob) {
  // Cleaning the mask grows a painted rectangle by 10 pixels on each side. For a blob of (90, 90,
  // 80, 80) the scene therefore paints (100, 100, 60, 60).
  return cv::Rect(blob.x + 10, blob.y + 10, blob.width - 20, blob.height - 20);
}

// Looks at the detected bit alone, so the matched bit or kOtherBit may be set as well.
bool accepted(const TargetTracker& t) {
  return t.status & kDetected;
}

// --- The length filter -----------------------------------------------------------------------

struct LengthCase {
  std::string name;
  std::vector<cv::Rect> painted;  // one blob
  size_t points;                  // of its outer contour
  bool kept;
};

class ContourLength : public ::testing::TestWithParam<LengthCase> {};

// Both bounds are inclusive: 300 and 2000 points are kept, 299 and 2001 are dropped. Each scene
// holds one blob of acceptable shape in a new tracker, so the length alone decides.
TEST_P(ContourLength, KeepsOnly300To2000Points) {
  const LengthCase& c = GetParam();
  TargetTracker t;
  // The frame is larger than 640 x 480 because the 2000-point square, painted 482 high, grows to
  // 502 and would not fit into 480 rows.
  runMotion(t, cv::Size(800, 600), c.painted);
  const auto contours = outerContours(t.motionMask);
  ASSERT_EQ(contours.size(), 1u);
  // Checks the scene before the stage: if cleaning or contour tracing yields another count, the
  // case no longer sits on its bound and its verdict would mean nothing.
  ASSERT_EQ(contours[0].size(), c.points) << "the scene does not give the intended outline";

  EXPECT_EQ(accepted(t), c.kept);
  // A rejection leaves an empty rectangle at the corner of lastRect, which is (0, 0) in a new
  // tracker.
  EXPECT_EQ(t.targetRect, c.kept ? cv::boundingRect(contours[0]) : cv::Rect());
}

// A square painted with side s ends as a (s + 20)-square without corners: 4 (s + 20) - 8 points.
// A short step on its top edge adds an odd number of points.
const LengthCase kLengthCases[] = {
    {"296Points", {cv::Rect(100, 100, 56, 56)}, 296, false},
    {"299Points", {cv::Rect(100, 100, 57, 56), cv::Rect(157, 100, 4, 1)}, 299, false},
    {"300Points", {cv::Rect(100, 100, 57, 57)}, 300, true},
    {"2000Points", {cv::Rect(150, 50, 482, 482)}, 2000, true},
    {"2001Points", {cv::Rect(150, 50, 482, 481), cv::Rect(632, 50, 4, 2)}, 2001, false},
};

INSTANTIATE_TEST_SUITE_P(Bounds, ContourLength, ::testing::ValuesIn(kLengthCases),
                         [](const auto& info) { return info.param.name; });

// --- The clutter count and the choice of the candidate ---------------------------------------

const cv::Size kWide(1280, 720);
// The outline of an 80-pixel square without its corners has 4 * 80 - 8 = 312 points, just inside
// the length filter.
const cv::Rect kGoodBlob(90, 90, 80, 80);  // 312 points, square

// Grows to 30 x 30, hence 4 * 30 - 8 = 112 points. The step of 60 leaves 30 pixels between
// neighbours, so they stay separate contours.
cv::Rect shortBlob(int i) {
  return cv::Rect(300 + 60 * i, 100, 10, 10);
}  // 112 points
// Grows to 1010 x 24, hence 2 * (1010 + 24) - 8 = 2060 points, over the upper bound. Its width is
// the reason for the 1280-pixel frame.
cv::Rect longBlob(int i) {
  return cv::Rect(100, 300 + 100 * i, 990, 4);
}  // 2060 points

struct ClutterCase {
  std::string name;
  int shortBlobs, longBlobs;
  bool secondGoodBlob;
  bool kept;
};

class Clutter : public ::testing::TestWithParam<ClutterCase> {};

// Contours that are too short and too long go into one count, and the candidate survives up to two
// of them: one short and one long pass, one short and two long do not. A second contour of valid
// length is not counted, or the case with two short ones and a second candidate would reach three
// and fail.
TEST_P(Clutter, MoreThanTwoDiscardedContoursRejectTheCandidate) {
  const ClutterCase& c = GetParam();
  std::vector<cv::Rect> painted = {paintedFor(kGoodBlob)};
  for (int i = 0; i < c.shortBlobs; ++i) painted.push_back(shortBlob(i));
  for (int i = 0; i < c.longBlobs; ++i) painted.push_back(longBlob(i));
  if (c.secondGoodBlob) painted.push_back(paintedFor(cv::Rect(700, 500, 90, 90)));
  TargetTracker t;
  runMotion(t, kWide, painted);
  // Blobs that merged or vanished would change the clutter count without notice, so every painted
  // rectangle must come out as its own contour.
  ASSERT_EQ(outerContours(t.motionMask).size(), painted.size());

  EXPECT_EQ(accepted(t), c.kept);
  // With two valid blobs the contour order decides which one is reported, so the rectangle is
  // checked only when there is a single one.
  if (c.kept && !c.secondGoodBlob) {
    EXPECT_EQ(t.targetRect, kGoodBlob);
  }
  if (!c.kept) {
    EXPECT_EQ(t.targetRect, cv::Rect());
  }
}

const ClutterCase kClutterCases[] = {
    {"NothingElse", 0, 0, false, true},
    {"TwoShort", 2, 0, false, true},
    {"ThreeShort", 3, 0, false, false},
    {"OneShortOneLong", 1, 1, false, true},
    {"OneShortTwoLong", 1, 2, false, false},
    {"TwoLong", 0, 2, false, true},
    {"TwoShortAndASecondCandidate", 2, 0, true, true},
};

INSTANTIATE_TEST_SUITE_P(Counts, Clutter, ::testing::ValuesIn(kClutterCases),
                         [](const auto& info) { return info.param.name; });

// The expected verdict is worked out from the mask itself: the contours are listed again, those of
// 300 to 2000 points are kept, and the first of them must settle the outcome. If the flat one
// comes first, the valid square behind it must not be used as a fallback.
TEST(Candidate, OnlyTheFirstRemainingContourIsJudged) {
  // One blob of plausible shape and one too flat; whichever the contour finder lists first
  // (after the short ones it drops) decides alone.
  const cv::Rect square(100, 100, 80, 80);
  // Height over width is 80 / 200 = 0.4, too flat for the shape gate, while its 2 * (200 + 80) - 8
  // = 552 points pass the length filter.
  const cv::Rect flat(100, 300, 200, 80);
  for (bool squareBelow : {false, true}) {
    const cv::Rect a = squareBelow ? flat : square;
    const cv::Rect b = squareBelow ? cv::Rect(400, 300, 80, 80) : flat;
    TargetTracker t;
    runMotion(t, kVga, {paintedFor(a), paintedFor(b), cv::Rect(500, 50, 10, 10)});
    auto contours = outerContours(t.motionMask);
    ASSERT_EQ(contours.size(), 3u);
    std::vector<cv::Rect> kept;
    for (const auto& contour : contours)
      if (contour.size() >= 300 && contour.size() <= 2000)
        kept.push_back(cv::boundingRect(contour));
    ASSERT_EQ(kept.size(), 2u);
    const cv::Rect first = kept[0];
    // Only the square has equal sides, so this tells which of the two blobs comes first.
    const bool firstIsSquare = first.width == first.height;
    EXPECT_EQ(accepted(t), firstIsSquare) << "square below: " << squareBelow;
    if (firstIsSquare) {
      EXPECT_EQ(t.targetRect, first);
    }
  }
}

TEST(Candidate, NoMotionIsARejectionAtTheCornerOfLastRect) {
  TargetTracker t;
  runMotion(t, kVga, {});
  EXPECT_EQ(t.targetRect, cv::Rect(0, 0, 0, 0));
  EXPECT_FALSE(accepted(t));

  // A corner other than (0, 0) shows that the empty result takes its position from lastRect and is
  // not just a default rectangle.
  t.lastRect = cv::Rect(33, 44, 55, 66);
  t.status = kDetected;
  runMotion(t, kVga, {});
  EXPECT_EQ(t.targetRect, cv::Rect(33, 44, 0, 0));
  EXPECT_EQ(t.status, 0);
}

// --- Steadiness and shape gates --------------------------------------------------------------

struct GateCase {
  std::string name;
  cv::Rect lastRect;
  cv::Rect candidate;  // bounding rectangle of the cleaned blob
  // With a status of 0 every case passes, whatever this says.
  bool passes;         // while a target is held
};

class SteadinessGate : public ::testing::TestWithParam<GateCase> {};

// Every candidate in the table satisfies the length filter and the shape gate (the flattest is 80
// / 111 = 0.72, the tallest 111 / 80 = 1.39), so a rejection can only come from the comparison
// with lastRect.
TEST_P(SteadinessGate, AppliesWhileEitherStatusBitIsSet) {
  const GateCase& c = GetParam();
  for (int32_t held : {kDetected, kMatched, kDetected | kMatched, 0}) {
    TargetTracker t;
    t.status = held;
    t.lastRect = c.lastRect;
    runMotion(t, kVga, {paintedFor(c.candidate)});
    const bool expectPass = c.passes || held == 0;  // nothing held: any place and size will do
    EXPECT_EQ(accepted(t), expectPass) << "status at entry " << held;
    EXPECT_EQ(t.targetRect, expectPass ? c.candidate : cv::Rect(c.lastRect.tl(), cv::Size()))
        << "status at entry " << held;
    // lastRect follows accepted candidates only; after a rejection the next frame is still
    // compared with the last good position.
    EXPECT_EQ(t.lastRect, expectPass ? c.candidate : c.lastRect);
  }
}

const cv::Rect kLast(100, 100, 80, 80);

// The corner may move by up to 50 pixels along each axis and each side may change by up to 30,
// both inclusive. The cases for shrinking start from 120 x 120: from 80 x 80, a loss of 30 would
// leave a 50-pixel square with 4 * 50 - 8 = 192 points, which the length filter would drop before
// the gate is reached.
const GateCase kSteadinessCases[] = {
    {"Same", kLast, kLast, true},
    {"Right50", kLast, cv::Rect(150, 100, 80, 80), true},
    {"Right51", kLast, cv::Rect(151, 100, 80, 80), false},
    {"Left50", kLast, cv::Rect(50, 100, 80, 80), true},
    {"Left51", kLast, cv::Rect(49, 100, 80, 80), false},
    {"Down50", kLast, cv::Rect(100, 150, 80, 80), true},
    {"Down51", kLast, cv::Rect(100, 151, 80, 80), false},
    {"Up50", kLast, cv::Rect(100, 50, 80, 80), true},
    {"Up51", kLast, cv::Rect(100, 49, 80, 80), false},
    {"Grown30", kLast, cv::Rect(100, 100, 110, 110), true},
    {"Grown31", kLast, cv::Rect(100, 100, 111, 111), false},
    {"Wider31", kLast, cv::Rect(100, 100, 111, 80), false},
    {"Taller31", kLast, cv::Rect(100, 100, 80, 111), false},
    {"Shrunk30", cv::Rect(100, 100, 120, 120), cv::Rect(100, 100, 90, 90), true},
    {"Shrunk31", cv::Rect(100, 100, 120, 120), cv::Rect(100, 100, 89, 89), false},
    {"FarAway", kLast, cv::Rect(400, 300, 80, 80), false},
};

INSTANTIATE_TEST_SUITE_P(Tolerances, SteadinessGate, ::testing::ValuesIn(kSteadinessCases),
                         [](const auto& info) { return info.param.name; });

struct AspectCase {
  std::string name;
  int32_t status;
  cv::Size blob;
  bool passes;
};

class ShapeGate : public ::testing::TestWithParam<AspectCase> {};

// The gate applies with and without a held target; the two Held cases show that a steady position
// does not excuse a bad shape.
TEST_P(ShapeGate, KeepsHeightOverWidthWithin067To15) {
  const AspectCase& c = GetParam();
  const cv::Rect candidate(cv::Point(200, 150), c.blob);
  TargetTracker t;
  t.status = c.status;
  t.lastRect = candidate;  // steady, so only the shape can reject
  runMotion(t, kVga, {paintedFor(candidate)});
  EXPECT_EQ(accepted(t), c.passes);
  EXPECT_EQ(t.targetRect, c.passes ? candidate : cv::Rect(candidate.tl(), cv::Size()));
}

// The bounds 0.67 and 1.5 are inclusive and the ratio is not rounded: 100 / 150 = 0.667 is
// rejected although it would round to 0.67, and 301 / 200 = 1.505 is rejected although cutting it
// to two decimals would give 1.50.
const AspectCase kAspectCases[] = {
    {"Ratio067", 0, {100, 67}, true},
    {"Ratio066", 0, {100, 66}, false},
    {"Ratio150", 0, {100, 150}, true},
    {"Ratio151", 0, {100, 151}, false},
    {"Ratio0667", 0, {150, 100}, false},
    {"Ratio1505", 0, {200, 301}, false},
    {"Flat", 0, {200, 80}, false},
    {"HeldAndFlat", kDetected, {100, 66}, false},
    {"HeldAndTall", kMatched, {100, 151}, false},
};

INSTANTIATE_TEST_SUITE_P(Ratios, ShapeGate, ::testing::ValuesIn(kAspectCases),
                         [](const auto& info) { return info.param.name; });

// --- Effects of acceptance and rejection -----------------------------------------------------

// A black previous frame and a current frame whose moving region is textured, so that the
// template's pixels say where they were cut from.
cv::Mat texturedFrame(const cv::Rect& painted) {
  // The random values run from 60 to 255, so every pixel of the patch differs from the black
  // around it, and the fixed seed gives the same texture in every run.
  cv::Mat frame = solidFrame(kVga);
  cv::Mat patch(painted.size(), CV_8UC3);
  cv::RNG rng(99);
  rng.fill(patch, cv::RNG::UNIFORM, 60, 256);
  patch.copyTo(frame(painted));
  return frame;
}

// The matched bit is set at entry, so the steadiness gate applies. lastRect is 10 pixels off in
// position and size, well within the tolerances, yet different enough to show that it is updated.
TEST(Acceptance, TakesATemplateOfItsOwnAndFlipsOnlyTheStatusBits) {
  const cv::Rect blob(200, 150, 90, 100);
  const cv::Mat current = texturedFrame(paintedFor(blob));
  TargetTracker t;
  t.status = kMatched | kOtherBit;
  t.lastRect = cv::Rect(210, 160, 80, 90);
  t.templ = solidFrame(cv::Size(10, 10), cv::Scalar::all(1));
  t.templSize = cv::Size(10, 10);
  runMotion(t, solidFrame(kVga), current);

  ASSERT_EQ(t.targetRect, blob);
  EXPECT_EQ(t.status, kDetected | kOtherBit);
  EXPECT_EQ(t.lastRect, blob);
  EXPECT_EQ(t.templSize, blob.size());
  ASSERT_EQ(t.templ.size(), blob.size());
  EXPECT_EQ(t.templ.type(), CV_8UC3);
  // The template is cut from the whole 90 x 100 blob, including the 10-pixel black margin around
  // the painted 70 x 80 patch.
  EXPECT_TRUE(test_support::sameBytes(t.templ, current(blob)));

  // The template keeps its pixels when the frame moves on.
  const cv::Mat kept = t.templ.clone();
  // Replacing the frame and then overwriting its pixels in place must both leave templ alone,
  // which would not hold if it were a view into the frame.
  t.advanceHistory();
  t.setFrame(solidFrame(kVga, cv::Scalar::all(200)));
  t.frame.setTo(cv::Scalar::all(7));
  EXPECT_TRUE(test_support::sameBytes(t.templ, kept));
}

struct RejectionCase {
  std::string name;
  cv::Size size;
  std::vector<cv::Rect> painted;
};

class Rejection : public ::testing::TestWithParam<RejectionCase> {};

// Whatever the reason, a rejection clears the detected bit and empties targetRect at the corner of
// lastRect. The template, its size, lastRect and the other status bits stay as they were, so the
// template stage can go on with the old picture.
TEST_P(Rejection, KeepsTheTemplateAndTheMatchedBit) {
  const RejectionCase& c = GetParam();
  const cv::Rect last(120, 110, 80, 80);
  TargetTracker t;
  t.status = kDetected | kMatched | kOtherBit;
  t.lastRect = last;
  t.templ = solidFrame(cv::Size(80, 80), cv::Scalar(1, 2, 3));
  // Deliberately not the 80 x 80 of templ: a stage that recomputed the size from the picture would
  // be noticed.
  t.templSize = cv::Size(81, 79);
  t.targetRect = cv::Rect(300, 300, 40, 40);
  const uint8_t* templData = t.templ.data;
  runMotion(t, c.size, c.painted);

  EXPECT_EQ(t.status, kMatched | kOtherBit);
  EXPECT_EQ(t.targetRect, cv::Rect(120, 110, 0, 0));
  EXPECT_EQ(t.lastRect, last);
  EXPECT_EQ(t.templSize, cv::Size(81, 79));
  // The same data pointer means that the template was not even replaced by an equal copy.
  EXPECT_EQ(t.templ.data, templData);
  EXPECT_TRUE(test_support::sameBytes(t.templ, solidFrame(cv::Size(80, 80), cv::Scalar(1, 2, 3))));
}

// Each scene is meant to fail for one reason. The flat one, for example, sits exactly at lastRect
// and its sides change by only 20 and 14 pixels, so it is steady, but 66 / 100 lies below 0.67. In
// the cluttered one the candidate equals lastRect, and the three discarded contours alone reject
// it.
const RejectionCase kRejectionCases[] = {
    {"NoMotion", kVga, {}},
    {"OnlyShortContours", kVga, {cv::Rect(200, 200, 10, 10)}},
    {"TooFarFromLastRect", kVga, {paintedFor(cv::Rect(300, 300, 80, 80))}},
    {"TooFlat", kVga, {paintedFor(cv::Rect(120, 110, 100, 66))}},
    {"Cluttered",
     kWide,
     {paintedFor(cv::Rect(120, 110, 80, 80)), shortBlob(0), shortBlob(1), longBlob(0)}},
};

INSTANTIATE_TEST_SUITE_P(Reasons, Rejection, ::testing::ValuesIn(kRejectionCases),
                         [](const auto& info) { return info.param.name; });

TEST(Rejection, FarCandidateIsAcceptedOnceTheStatusIsCleared) {
  // What the driver's reset makes possible: the same candidate, rejected while the target is
  // held, is taken as a fresh acquisition.
  const cv::Rect far(400, 300, 80, 80);
  TargetTracker t;
  t.status = kDetected;
  t.lastRect = kLast;
  runMotion(t, kVga, {paintedFor(far)});
  ASSERT_FALSE(accepted(t));
  // Clearing the status is enough: lastRect still holds the old place, 300 pixels away, but it is
  // not compared while nothing is held.
  t.status = 0;
  runMotion(t, kVga, {paintedFor(far)});
  EXPECT_TRUE(accepted(t));
  EXPECT_EQ(t.targetRect, far);
  EXPECT_EQ(t.lastRect, far);
}

}  // namespace
